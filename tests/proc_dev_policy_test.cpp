// What zarn_proc_dev does with the records it is given: process groups,
// retry policies, health checks, kill_other and dependencies, against the
// real server with timings in milliseconds.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/proc_dev_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using Clock = std::chrono::steady_clock;

std::vector<int> numbers(const std::string& text, char separator) {
  std::vector<int> values;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, separator);) {
    if (!item.empty()) values.push_back(std::stoi(item));
  }
  return values;
}

bool group_is_empty(int group) { return kill(-group, 0) != 0 && errno == ESRCH; }

// Polls until the group is empty.
bool group_empties(int group, std::chrono::milliseconds within = 20s) {
  const auto deadline = Clock::now() + within;
  while (!group_is_empty(group)) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// A TCP port that nothing listens on right now.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// A socket file that nobody listens on, as a killed program leaves it.
void make_stale_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  close(fd);
}

class Policies : public zarn_test::ProcDev {
 protected:
  std::vector<std::string> server_arguments() const override { return {"--startup-grace", "50"}; }
  std::string sock(const std::string& name) const { return (dir_.path() / (name + ".sock")).string(); }
};

// ---- Process groups ----

enum class Ending { stop, by_itself, shutdown };

struct GroupCase {
  const char* name;
  std::string arguments;
  Ending ending;
};

void PrintTo(const GroupCase& c, std::ostream* out) { *out << c.name; }

class ProcessGroups : public Policies, public testing::WithParamInterface<GroupCase> {};

TEST_P(ProcessGroups, LeaveNoProcessBehind) {
  register_service("svc", {placeholder_spec("leader", GetParam().arguments, R"("stop_timeout_ms":300,)")});
  rpc("service.restart", R"({"name":"svc"})");
  const int leader = pid_in(await_state("svc", "running"));
  ASSERT_GT(leader, 0);
  auto record = zarn_test::read_record(record_of("leader"));
  const auto members = numbers(record["members"], ',');
  ASSERT_EQ(members.size(), 2u) << record["members"];
  for (const int member : members) ASSERT_TRUE(zarn_test::process_alive(member));

  switch (GetParam().ending) {
    case Ending::stop:
      rpc("service.stop", R"({"name":"svc"})");
      EXPECT_THAT(await_state("svc", "exited"), HasSubstr(R"("state":"exited")"));
      // Ended means that nothing of the group is left.
      EXPECT_TRUE(group_is_empty(leader));
      break;
    case Ending::by_itself:
      EXPECT_THAT(await_state("svc", "failed"), HasSubstr(R"("state":"failed")"));
      EXPECT_TRUE(group_is_empty(leader));
      break;
    case Ending::shutdown:
      EXPECT_EQ(server_->stop(SIGTERM), 0);
      EXPECT_TRUE(group_is_empty(leader));
      break;
  }
  EXPECT_TRUE(group_empties(leader)) << "the group was still there";
  for (const int member : members) EXPECT_FALSE(zarn_test::process_alive(member)) << member;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessGroups,
    testing::Values(GroupCase{"LeaderEndsOnTermMembersIgnoreIt", "--members 2 --members-ignore-term", Ending::stop},
                    GroupCase{"AllIgnoreTerm", "--ignore-term --members 2 --members-ignore-term", Ending::stop},
                    GroupCase{"MembersEndOnTerm", "--ignore-term --members 2", Ending::stop},
                    GroupCase{"LeaderEndsByItself", "--members 2 --members-ignore-term --exit-after 300",
                              Ending::by_itself},
                    GroupCase{"Shutdown", "--ignore-term --members 2 --members-ignore-term", Ending::shutdown}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Policies, ShutdownStopsEveryServiceAtOnce) {
  for (const std::string name : {"one", "two", "three"}) {
    register_service(name, {placeholder_spec(name, "--ignore-term", R"("stop_timeout_ms":1500,)")});
    rpc("service.restart", fmt::format(R"({{"name":"{}"}})", name));
  }
  for (const std::string name : {"one", "two", "three"})
    ASSERT_THAT(await_state(name, "running"), HasSubstr("running"));
  const auto begin = Clock::now();
  EXPECT_EQ(server_->stop(SIGTERM), 0);
  const auto elapsed = Clock::now() - begin;
  EXPECT_GE(elapsed, 1500ms);
  // One after another they would take 4.5 s.
  EXPECT_LT(elapsed, 4000ms);
}

// ---- Restarts ----

TEST_F(Policies, ACrashIsHealed) {
  register_service("svc", {placeholder_spec("server", "", R"("retry_policy":{"delay_ms":100,"max_attempts":3},)"),
                           placeholder_spec("helper")});
  rpc("service.restart", R"({"name":"svc"})");
  const auto before = await_state("svc", "running");
  const int pid = pid_in(before);
  ASSERT_GT(pid, 0);
  EXPECT_THAT(before, HasSubstr(R"("restarts":0,)"));
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  const auto after = await_status("svc", R"("restarts":1,"state":"running")");
  EXPECT_THAT(after, HasSubstr(R"("current_run_id":1,)"));
  const int new_pid = pid_in(after);
  EXPECT_GT(new_pid, 0);
  EXPECT_NE(new_pid, pid);
  EXPECT_TRUE(zarn_test::process_alive(new_pid));
  const auto log = zarn_test::read_file(log_of("server"));
  EXPECT_THAT(log, HasSubstr(fmt::format("server (pid {}) killed by signal 9 (Killed) on its own", pid)));
  EXPECT_THAT(log, HasSubstr("starting server again in 100 ms (restart 1 of at most 3 in a row)"));
}

TEST_F(Policies, ACrashLoopEndsInFailure) {
  register_service(
      "svc", {placeholder_spec("quitter", "--exit-after 0", R"("retry_policy":{"delay_ms":20,"max_attempts":3},)")});
  rpc("service.restart", R"({"name":"svc"})");
  const auto failed = await_state("svc", "failed");
  EXPECT_THAT(failed, HasSubstr(R"("restarts":3,"state":"failed")"));
  const auto log = zarn_test::read_file(log_of("quitter"));
  EXPECT_EQ(count_of(log, "zarn_proc_dev: started quitter"), 4u) << log;
  EXPECT_THAT(log, HasSubstr("giving up on quitter after 3 restarts in a row"));
  EXPECT_THAT(zarn_test::read_file(output()), HasSubstr("gave up after 3 restarts in a row"));
}

TEST_F(Policies, BackoffGrowsUpToItsLimit) {
  register_service("svc", {placeholder_spec("quitter", "--exit-after 0",
                                            R"("retry_policy":{"backoff":true,"delay_ms":100,"max_attempts":5,)"
                                            R"("max_delay_ms":400},)")});
  rpc("service.restart", R"({"name":"svc"})");
  await_state("svc", "failed");
  const auto log = zarn_test::read_file(log_of("quitter"));
  const std::vector<int> announced{100, 200, 400, 400, 400};
  std::size_t at = 0;
  for (std::size_t i = 0; i < announced.size(); ++i) {
    const auto line =
        fmt::format("starting quitter again in {} ms (restart {} of at most 5 in a row)", announced[i], i + 1);
    at = log.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << " not found in order in\n" << log;
  }
  const auto starts = numbers(zarn_test::read_file(record_of("quitter", ".starts")), '\n');
  ASSERT_EQ(starts.size(), 6u);
  for (std::size_t i = 0; i < announced.size(); ++i) {
    const int gap = starts[i + 1] - starts[i];
    EXPECT_GE(gap, announced[i]) << "restart " << i + 1;
  }
  // Without the limit the last wait would be 1600 ms.
  EXPECT_LT(starts[5] - starts[4], 1200);
}

TEST_F(Policies, AStartTimeoutIsAFailedTry) {
  register_service("svc",
                   {placeholder_spec("mute", "",
                                     fmt::format(R"("health_checks":[{{"openrpc_socket":"{}"}}],)"
                                                 R"("retry_policy":{{"max_attempts":0,"start_timeout_ms":300}},)",
                                                 sock("nowhere")))});
  const auto begin = Clock::now();
  rpc("service.restart", R"({"name":"svc"})");
  EXPECT_THAT(await_state("svc", "failed"), HasSubstr("failed"));
  EXPECT_GE(Clock::now() - begin, 300ms);
  EXPECT_THAT(zarn_test::read_file(log_of("mute")), HasSubstr("was not healthy within its start_timeout_ms (300 ms)"));
}

// ---- Health checks ----

// Until its first pass a check is tried again soon, whatever its interval:
// the program is running within seconds of binding, not a minute later.
TEST_F(Policies, StartingUntilTheSocketAnswers) {
  const auto path = sock("late");
  register_service("svc",
                   {placeholder_spec("late", "--listen " + path + " --listen-after 700",
                                     fmt::format(R"("health_checks":[{{"health_check_policy":{{"interval_ms":60000,)"
                                                 R"("start_period_ms":5000}},"openrpc_socket":"{}"}}],)",
                                                 path))});
  const auto begin = Clock::now();
  rpc("service.restart", R"({"name":"svc"})");
  EXPECT_THAT(status("svc"), HasSubstr(R"("state":"starting")"));
  EXPECT_THAT(await_state("svc", "running"), HasSubstr("running"));
  EXPECT_GE(Clock::now() - begin, 700ms);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_THAT(zarn_test::read_file(log_of("late")), HasSubstr("health check openrpc_socket " + path + " passed"));
}

TEST_F(Policies, AProcessThatNoLongerAnswersIsReplaced) {
  const auto path = sock("frozen");
  register_service("svc", {placeholder_spec(
                              "frozen", "--listen " + path,
                              fmt::format(R"("health_checks":[{{"health_check_policy":{{"interval_ms":100,"retries":2,)"
                                          R"("timeout_ms":200}},"openrpc_socket":"{}"}}],)"
                                          R"("retry_policy":{{"delay_ms":50}},"stop_timeout_ms":300,)",
                                          path))});
  rpc("service.restart", R"({"name":"svc"})");
  const int pid = pid_in(await_state("svc", "running"));
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  const auto after = await_status("svc", R"("restarts":1,"state":"running")");
  EXPECT_NE(pid_in(after), pid);
  EXPECT_GT(pid_in(after), 0);
  EXPECT_FALSE(zarn_test::process_alive(pid));
  const auto log = zarn_test::read_file(log_of("frozen"));
  EXPECT_THAT(log, HasSubstr("failed 2 times in a row"));
  EXPECT_THAT(log, HasSubstr("is unhealthy"));
}

struct ProbeCase {
  const char* name;
  // The placeholder's arguments and the check, given a socket path and a TCP port.
  std::function<std::string(const std::string&, int)> arguments;
  std::function<std::string(const std::string&, int)> check;
  bool answers;
};

void PrintTo(const ProbeCase& c, std::ostream* out) { *out << c.name; }

class ProbeKinds : public Policies, public testing::WithParamInterface<ProbeCase> {};

TEST_P(ProbeKinds, DecideWhetherTheActionIsHealthy) {
  const auto path = sock("probed");
  const int port = free_port();
  register_service("svc",
                   {placeholder_spec("probed", GetParam().arguments(path, port),
                                     fmt::format(R"("health_checks":[{{"health_check_policy":{{"interval_ms":50,)"
                                                 R"("timeout_ms":500}},{}}}],)"
                                                 R"("retry_policy":{{"max_attempts":0,"start_timeout_ms":3000}},)",
                                                 GetParam().check(path, port)))});
  rpc("service.restart", R"({"name":"svc"})");
  const std::string expected = GetParam().answers ? "running" : "failed";
  EXPECT_THAT(await_state("svc", expected), HasSubstr(fmt::format(R"("state":"{}")", expected)))
      << zarn_test::read_file(log_of("probed"));
}

const auto no_arguments = [](const std::string&, int) { return std::string(); };
const auto listen_unix = [](const std::string& path, int) { return "--listen " + path; };
const auto listen_tcp = [](const std::string&, int port) { return fmt::format("--listen-tcp {}", port); };

INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeKinds,
    testing::Values(
        ProbeCase{"OpenRpcSocket", listen_unix,
                  [](const std::string& path, int) { return fmt::format(R"("openrpc_socket":"{}")", path); }, true},
        ProbeCase{"OpenRpcSocketSilent", no_arguments,
                  [](const std::string& path, int) { return fmt::format(R"("openrpc_socket":"{}")", path); }, false},
        ProbeCase{"OpenRpcHttpUrl", listen_tcp,
                  [](const std::string&, int port) {
                    return fmt::format(R"("openrpc_http_url":"http://127.0.0.1:{}/rpc")", port);
                  },
                  true},
        ProbeCase{"OpenRpcHttpUrlSilent", no_arguments,
                  [](const std::string&, int port) {
                    return fmt::format(R"("openrpc_http_url":"http://127.0.0.1:{}/rpc")", port);
                  },
                  false},
        ProbeCase{"HttpUrl", listen_tcp,
                  [](const std::string&, int port) {
                    return fmt::format(R"("http_url":"http://localhost:{}/health")", port);
                  },
                  true},
        ProbeCase{"HttpUrlSilent", no_arguments,
                  [](const std::string&, int port) {
                    return fmt::format(R"("http_url":"http://localhost:{}/health")", port);
                  },
                  false},
        ProbeCase{"TcpPort", listen_tcp,
                  [](const std::string&, int port) { return fmt::format(R"("tcp_port":{})", port); }, true},
        ProbeCase{"TcpPortSilent", no_arguments,
                  [](const std::string&, int port) { return fmt::format(R"("tcp_port":{})", port); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- kill_other ----

TEST_F(Policies, KillOtherRemovesAStaleSocket) {
  const auto path = sock("owned");
  make_stale_socket(path);
  // The program does not clear the way itself: what removes the socket is kill_other.
  register_service("svc", {placeholder_spec("owner", "", fmt::format(R"("kill_other":{{"socket":["{}"]}},)", path))});
  rpc("service.restart", R"({"name":"svc"})");
  EXPECT_THAT(await_state("svc", "running"), HasSubstr("running"));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_THAT(zarn_test::read_file(log_of("owner")), HasSubstr("kill_other: removed the stale socket " + path));
}

struct HolderCase {
  const char* name;
  std::string arguments;
  std::vector<std::string> steps;  // in the action's log, in this order
};

void PrintTo(const HolderCase& c, std::ostream* out) { *out << c.name; }

class LiveHolders : public Policies, public testing::WithParamInterface<HolderCase> {};

TEST_P(LiveHolders, OfOurUserAreStoppedFirst) {
  const auto path = sock("taken");
  zarn_test::Background holder(placeholder("holder"), {"--listen", path, GetParam().arguments}, {},
                               (dir_.path() / "holder.out").string());
  ASSERT_TRUE(zarn_test::wait_for_socket(path));
  register_service("svc", {placeholder_spec("owner", "--listen " + path,
                                            fmt::format(R"("health_checks":[{{"openrpc_socket":"{}"}}],)"
                                                        R"("kill_other":{{"socket":["{}"]}},"stop_timeout_ms":300,)",
                                                        path, path))});
  rpc("service.restart", R"({"name":"svc"})");
  EXPECT_THAT(await_state("svc", "running"), HasSubstr("running"));
  EXPECT_NE(holder.wait(5s), -1) << "the holder still runs";
  const auto log = zarn_test::read_file(log_of("owner"));
  std::size_t at = 0;
  for (const auto& step : GetParam().steps) {
    at = log.find(fmt::format(fmt::runtime(step), holder.pid()), at);
    ASSERT_NE(at, std::string::npos) << step << " not found in order in\n" << log;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LiveHolders,
    testing::Values(
        HolderCase{"EndsOnTerm", "--members=0", {"is held by pid {} of our user; sending it SIGTERM", "pid {} ended"}},
        HolderCase{"IgnoresTerm",
                   "--ignore-term",
                   {"is held by pid {} of our user; sending it SIGTERM",
                    "pid {} did not end in time; sending it SIGKILL", "pid {} ended"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Policies, KillOtherLeavesAnotherUsersSocketAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a holder as another user";
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  const fs::path shared = dir_.path() / "shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(chown(shared.c_str(), 65534, 65534), 0);
  const auto path = (shared / "theirs.sock").string();
  zarn_test::Background holder("/usr/bin/setpriv",
                               {"--reuid=65534", "--regid=65534", "--clear-groups", PLACEHOLDER, "--listen", path}, {},
                               (dir_.path() / "holder.out").string());
  ASSERT_TRUE(zarn_test::wait_for_socket(path)) << zarn_test::read_file(dir_.path() / "holder.out");
  register_service("svc", {placeholder_spec("owner", "", fmt::format(R"("kill_other":{{"socket":["{}"]}},)", path))});
  rpc("service.restart", R"({"name":"svc"})");
  EXPECT_THAT(await_state("svc", "failed"), HasSubstr("failed"));
  EXPECT_EQ(holder.wait(200ms), -1) << "the other user's process was stopped";
  EXPECT_THAT(zarn_test::read_file(log_of("owner")), HasSubstr("of uid 65534, another user; leaving it alone"));
  EXPECT_FALSE(fs::exists(record_of("owner"))) << "the action was started anyway";
}

// ---- Dependencies ----

TEST_F(Policies, ARegisteredRequirementStartsFirst) {
  const auto path = sock("base");
  register_service("base",
                   {placeholder_spec("base", "--listen " + path + " --listen-after 300",
                                     fmt::format(R"("health_checks":[{{"health_check_policy":{{"interval_ms":50,)"
                                                 R"("start_period_ms":5000}},"openrpc_socket":"{}"}}],)",
                                                 path))});
  register_service("app", {placeholder_spec("app")}, R"("dependencies":{"requires":["base"]},)");
  rpc("service.restart", R"({"name":"app"})");
  EXPECT_THAT(await_state("app", "running"), HasSubstr("running"));
  EXPECT_THAT(status("base"), HasSubstr(R"("state":"running")"));
  const auto base_start = numbers(zarn_test::read_file(record_of("base", ".starts")), '\n');
  const auto app_start = numbers(zarn_test::read_file(record_of("app", ".starts")), '\n');
  ASSERT_EQ(base_start.size(), 1u);
  ASSERT_EQ(app_start.size(), 1u);
  // The app waited until base answered, 300 ms after it started.
  EXPECT_GE(app_start[0] - base_start[0], 300);
}

TEST_F(Policies, AnUnregisteredRequirementIsReportedOnceAndDoesNotBlock) {
  register_service("app", {placeholder_spec("app")}, R"("dependencies":{"requires":["ghost"]},)");
  rpc("service.restart", R"({"name":"app"})");
  EXPECT_THAT(await_state("app", "running"), HasSubstr("running"));
  rpc("service.restart", R"({"name":"app"})");
  EXPECT_THAT(await_status("app", R"("restarts":1,"state":"running")"), HasSubstr(R"("current_run_id":2,)"));
  EXPECT_EQ(count_of(zarn_test::read_file(output()), "app requires ghost, which is not registered"), 1u);
}

TEST_F(Policies, ConflictsAreStoppedAndWantsStarted) {
  register_service("rival", {placeholder_spec("rival")});
  register_service("friend", {placeholder_spec("friend")});
  rpc("service.restart", R"({"name":"rival"})");
  ASSERT_THAT(await_state("rival", "running"), HasSubstr("running"));
  register_service("app", {placeholder_spec("app")}, R"("dependencies":{"conflicts":["rival"],"wants":["friend"]},)");
  rpc("service.restart", R"({"name":"app"})");
  EXPECT_THAT(await_state("app", "running"), HasSubstr("running"));
  EXPECT_THAT(status("rival"), HasSubstr(R"("state":"exited")"));
  EXPECT_THAT(await_state("friend", "running"), HasSubstr("running"));
}

TEST_F(Policies, ADependencyCycleFails) {
  register_service("a", {placeholder_spec("a")}, R"("dependencies":{"requires":["b"]},)");
  register_service("b", {placeholder_spec("b")}, R"("dependencies":{"after":["a"]},)");
  rpc("service.restart", R"({"name":"a"})");
  EXPECT_THAT(await_state("a", "failed"), HasSubstr("failed"));
  EXPECT_THAT(zarn_test::read_file(output()), HasSubstr("dependency cycle: a -> b -> a"));
}

// ---- Durations at their extremes (the asan suite runs the server under UBSan) ----

enum class Then { stop_leaves_it_running, stays_starting, waits_to_restart, runs };

struct ExtremeCase {
  const char* name;
  std::string startup_grace;
  std::string arguments;
  std::string extra;  // members of the action's spec; @SOCK@ is a socket path of the test's own
  Then then;
};

void PrintTo(const ExtremeCase& c, std::ostream* out) { *out << c.name; }

class ExtremeDurations : public Policies, public testing::WithParamInterface<ExtremeCase> {
 protected:
  std::vector<std::string> server_arguments() const override { return {"--startup-grace", GetParam().startup_grace}; }
};

TEST_P(ExtremeDurations, AreTakenAsVeryLongWaits) {
  const auto with_socket = [this](std::string text) {
    for (auto at = text.find("@SOCK@"); at != std::string::npos; at = text.find("@SOCK@")) {
      text.replace(at, 6, sock("patient"));
    }
    return text;
  };
  register_service("svc",
                   {placeholder_spec("patient", with_socket(GetParam().arguments), with_socket(GetParam().extra))});
  rpc("service.restart", R"({"name":"svc"})");
  switch (GetParam().then) {
    case Then::stop_leaves_it_running: {
      const int pid = pid_in(await_state("svc", "running"));
      ASSERT_GT(pid, 0);
      rpc("service.stop", R"({"name":"svc"})");
      std::this_thread::sleep_for(500ms);
      EXPECT_TRUE(zarn_test::process_alive(pid)) << "killed at once";
      EXPECT_THAT(status("svc"), HasSubstr(R"("state":"stopping")"));
      break;
    }
    case Then::stays_starting: {
      const int pid = pid_in(await_status("svc", R"("pid":)"));
      std::this_thread::sleep_for(500ms);
      EXPECT_TRUE(zarn_test::process_alive(pid));
      EXPECT_THAT(status("svc"), HasSubstr(R"("state":"starting")"));
      break;
    }
    case Then::waits_to_restart: {
      const auto deadline = Clock::now() + 20s;
      while (Clock::now() < deadline &&
             zarn_test::read_file(log_of("patient")).find("again in 3155760000000 ms") == std::string::npos) {
        std::this_thread::sleep_for(20ms);
      }
      EXPECT_THAT(zarn_test::read_file(log_of("patient")), HasSubstr("starting patient again in 3155760000000 ms"));
      EXPECT_THAT(status("svc"), HasSubstr(R"("restarts":0,"state":"starting")"));
      break;
    }
    case Then::runs: EXPECT_THAT(await_state("svc", "running"), HasSubstr("running")); break;
  }
  EXPECT_TRUE(zarn_test::process_alive(server_->pid()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExtremeDurations,
    testing::Values(
        ExtremeCase{"LargestStopTimeout", "50", "--ignore-term", R"("stop_timeout_ms":9223372036854775807,)",
                    Then::stop_leaves_it_running},
        ExtremeCase{"StopTimeoutOfTenTrillion", "50", "--ignore-term", R"("stop_timeout_ms":10000000000000,)",
                    Then::stop_leaves_it_running},
        ExtremeCase{"LargestStartupGrace", "9223372036854775807", "", "", Then::stays_starting},
        ExtremeCase{
            "LargestRetryDelays", "50", "--exit-after 0",
            R"("retry_policy":{"backoff":true,"delay_ms":9223372036854775807,"max_attempts":9223372036854775807,)"
            R"("max_delay_ms":9223372036854775807,"stability_period_ms":9223372036854775807,)"
            R"("start_timeout_ms":9223372036854775807},)",
            Then::waits_to_restart},
        ExtremeCase{"LargestProbePolicy", "50", "--listen @SOCK@",
                    R"("health_checks":[{"health_check_policy":{"interval_ms":9223372036854775807,)"
                    R"("retries":9223372036854775807,"start_period_ms":9223372036854775807,)"
                    R"("timeout_ms":9223372036854775807},"openrpc_socket":"@SOCK@"}],)",
                    Then::runs}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
