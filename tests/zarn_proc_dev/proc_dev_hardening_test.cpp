// zarn_proc_dev under what a crashing program, a flood of requests and
// processes it may not signal do to it: crash loops, piled-up restarts, deep
// dependency chains, registration limits, holders that do not go and group
// members of another user.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

#include "support/cases.hpp"
#include "support/eventually.hpp"
#include "support/proc_dev_fixture.hpp"
#include "support/unix_listener.hpp"

namespace {

using zarn_test::eventually;
using zarn_test::PrintTo;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using Clock = std::chrono::steady_clock;
namespace sdk = zarn_proc_sdk;

// The shortest time between two tries of one action that the manual promises.
constexpr auto retry_floor = 100ms;

// A child of the test that runs `body` and then waits to be killed; killed
// and reaped when the object goes.
class Helper {
 public:
  explicit Helper(const std::function<void()>& body) : pid_(zarn_test::fork_waiting_child(body)) {}
  ~Helper() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  [[nodiscard]] int pid() const { return pid_; }
  [[nodiscard]] bool ready() const { return pid_ > 0; }
  [[nodiscard]] bool alive() const { return zarn_test::child_running(pid_); }

 private:
  pid_t pid_;
};

class Hardening : public zarn_test::ProcDev {
 public:
  using ProcDev::action;
  using ProcDev::placeholder_spec;

  std::string set_action_error(const sdk::ActionSpec& spec) {
    const auto answer = call(sdk::methods::action_set, sdk::ActionSetInput{.spec = spec});
    return answer ? std::string() : answer.error();
  }
  std::string set_service_error(const std::string& name, sdk::ServiceSpec service = {}) {
    service.name = name;
    const sdk::ServiceSetInput input{.config = {.context_name = "core", .service = service}};
    const auto answer = call(sdk::methods::service_set, input);
    return answer ? std::string() : answer.error();
  }

 protected:
  std::vector<std::string> server_arguments() const override { return {"--startup-grace", "50"}; }
};

// ---- Crash loops ----

struct CrashCase {
  const char* name;
  // Makes the spec of action "looper" fail at each start, given the test's folder.
  std::function<void(sdk::ActionSpec&, const fs::path&)> break_it;
  std::string reason;  // why each start fails, as standard error says
};

class CrashLoops : public Hardening, public testing::WithParamInterface<CrashCase> {};

TEST_P(CrashLoops, LeaveTheManagerAnswering) {
  auto looper = placeholder_spec("looper");
  GetParam().break_it(looper, dir_.path());
  looper.retry_policy = sdk::RetryPolicy{.delay_ms = 0, .max_attempts = 1000000000};
  ASSERT_NO_FATAL_FAILURE(register_service("svc", {looper}));
  const auto begin = Clock::now();
  const auto restarted = call(sdk::methods::service_restart, sdk::ServiceRestartInput{.name = "svc"});
  ASSERT_TRUE(restarted) << "the restart was not answered: " << restarted.error();

  // Requests are served between the tries, and the tries go on.
  ASSERT_TRUE(eventually([&] { return status_answer("svc").value_or(Status{}).restarts >= 5; }))
      << zarn_test::read_file(output());
  const auto during = status_answer("svc");
  ASSERT_TRUE(during) << during.error();
  EXPECT_EQ(during->state, "starting");

  stop("svc");
  const auto stopped = await_state("svc", "exited");
  const auto elapsed = Clock::now() - begin;
  EXPECT_EQ(stopped.state, "exited");
  // The tries are a floor apart, whatever delay_ms says.
  EXPECT_LE(stopped.restarts, elapsed / retry_floor + 1) << "tries came closer together than the floor";
  EXPECT_THAT(zarn_test::read_file(output()), HasSubstr(GetParam().reason));
  // And a signal still ends the manager.
  EXPECT_EQ(server_->stop(SIGTERM, 20s), 0) << zarn_test::read_file(output());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CrashLoops,
    testing::Values(
        CrashCase{"MissingProgram",
                  [](sdk::ActionSpec& spec, const fs::path& dir) { spec.script = (dir / "no-such-program").string(); },
                  "cannot execute"},
        CrashCase{"MissingDir",
                  [](sdk::ActionSpec& spec, const fs::path& dir) { spec.dir = (dir / "no-such-dir").string(); },
                  "no-such-dir: No such file or directory"},
        CrashCase{"KillOtherRefusal",
                  [](sdk::ActionSpec& spec, const fs::path& dir) {
                    std::ofstream(dir / "not-a-socket") << "x";
                    spec.kill_other = sdk::KillOther{.socket = {{(dir / "not-a-socket").string()}}};
                  },
                  "is not a socket; leaving it alone"},
        CrashCase{"LogCannotBeOpened",
                  [](sdk::ActionSpec&, const fs::path& dir) {
                    fs::create_directories(dir / "run" / "zarn_proc" / "state" / "looper.log");
                  },
                  "cannot open its log"},
        CrashCase{"ExitsAtOnce", [](sdk::ActionSpec& spec, const fs::path&) { spec.script += " --exit-after 0"; },
                  "exited with status 3 on its own"}),
    zarn_test::case_name);

// Starting a program does not hold up the event loop, and tries take
// turns: with as many crash loops as may be registered, each failing at
// once and tried again without delay, every request is still answered
// within the client's bound, and the tries go on.
TEST_F(Hardening, AsManyCrashLoopsAsMayBeRegisteredLeaveRequestsAnswered) {
  constexpr int loops = 4096;
  std::vector<sdk::ActionSpec> specs;
  for (int i = 0; i < loops; ++i) {
    auto spec = action(fmt::format("loop{}", i), (dir_.path() / "no-such-program").string());
    spec.retry_policy = sdk::RetryPolicy{.delay_ms = 0, .max_attempts = 1000000000};
    specs.push_back(std::move(spec));
  }
  ASSERT_NO_FATAL_FAILURE(register_service("svc", specs));
  restart("svc");
  // Every action has been tried again: each of them loops.
  ASSERT_TRUE(eventually([&] { return status_answer("svc").value_or(Status{}).restarts.value_or(0) >= loops; }, 120s))
      << status_error("svc");
  for (int i = 0; i < 20; ++i) {
    const auto answer = status_answer("svc");
    ASSERT_TRUE(answer) << "request " << i << ": " << answer.error();
    EXPECT_EQ(answer->state, "starting");
  }
  const std::int64_t before = status("svc").restarts.value_or(0);
  // And they go on.
  ASSERT_TRUE(eventually([&] { return status_answer("svc").value_or(Status{}).restarts.value_or(0) > before + 100; }));
  stop("svc");
  EXPECT_EQ(await_state("svc", "exited", 60s).state, "exited");
}

// A child of the manager that has not executed its program yet (it still
// runs the manager's own file), or -1.
int starting_child(int manager) {
  std::error_code ec;
  const auto own = fs::read_symlink(fmt::format("/proc/{}/exe", manager), ec);
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto stat = zarn_test::read_file(entry.path() / "stat");
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos) continue;
    std::istringstream fields(stat.substr(name_end + 2));
    char state = 0;
    int parent = 0;
    fields >> state >> parent;
    if (parent == manager && state != 'Z' && fs::read_symlink(entry.path() / "exe", ec) == own) return std::stoi(name);
  }
  return -1;
}

// A start that hangs before its program runs (its folder is on a file
// system that does not answer) holds up neither requests nor the end: the
// event loop goes on while the child waits, and the second signal kills it.
TEST_F(Hardening, AStartThatHangsHoldsUpNeitherRequestsNorTheSecondSignal) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a file system";
  EXPECT_EQ(server_->stop(SIGTERM), 0);
  const auto hung = dir_.path() / "hung";
  fs::create_directory(hung);
  server_ = std::make_unique<zarn_test::Background>(
      HUNG_FOLDER_DRIVER,
      std::vector<std::string>{hung.string(), ZARN_PROC_DEV, "--socket", socket(), "--startup-grace", "50"},
      zarn_test::ProcessOptions{}, output().string());
  ASSERT_TRUE(zarn_test::wait_for_socket(socket())) << zarn_test::read_file(output());
  auto stuck = placeholder_spec("stuck");
  stuck.dir = (hung / "inside").string();
  ASSERT_NO_FATAL_FAILURE(register_service("svc", {stuck}));
  restart("svc");
  int child = -1;
  ASSERT_TRUE(eventually([&] { return (child = starting_child(server_->pid())) > 0; }))
      << zarn_test::read_file(output());
  for (int i = 0; i < 20; ++i) {
    const auto answer = status_answer("svc");
    ASSERT_TRUE(answer) << "request " << i << ": " << answer.error();
    EXPECT_EQ(answer->state, "starting");
  }
  EXPECT_TRUE(zarn_test::process_alive(child)) << "the start did not hang";
  kill(server_->pid(), SIGTERM);
  ASSERT_TRUE(eventually([&] { return zarn_test::read_file(output()).find("got TERM") != std::string::npos; }));
  EXPECT_EQ(server_->stop(SIGINT, 20s), 0) << zarn_test::read_file(output());
  EXPECT_FALSE(zarn_test::process_alive(child));
  EXPECT_FALSE(fs::exists(record_of("stuck"))) << "the program ran";
}

// The lines of `text` that hold `part`.
std::size_t lines_with(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) count += line.find(part) != std::string::npos ? 1 : 0;
  return count;
}

struct HeldBackCase {
  const char* name;
  // The action "looper", given the test's folder.
  std::function<sdk::ActionSpec(const Hardening&, const fs::path&)> spec;
  bool stop_it;        // stopped after 30 tries; else it fails by itself
  std::string note;    // a part of the note that repeats
  std::string on_err;  // the same note on standard error, "" when it is not said there
};

class HeldBack : public Hardening, public testing::WithParamInterface<HeldBackCase> {};

TEST_P(HeldBack, NotesRepeatedInARowAreHeldBackAndCounted) {
  ASSERT_NO_FATAL_FAILURE(register_service("svc", {GetParam().spec(*this, dir_.path())}));
  restart("svc");
  if (GetParam().stop_it) {
    ASSERT_TRUE(eventually([&] { return status_answer("svc").value_or(Status{}).restarts >= 30; }));
    stop("svc");
    ASSERT_EQ(await_state("svc", "exited").state, "exited");
  } else {
    ASSERT_EQ(await_state("svc", "failed").state, "failed");
  }
  // Ten of the thirty and more in full, then the last with the count of the others.
  const std::string counted = "more like it)";
  const auto log = zarn_test::read_file(log_of("looper"));
  EXPECT_EQ(lines_with(log, GetParam().note), 11u) << log;
  EXPECT_THAT(log, testing::ContainsRegex(GetParam().note + ".* \\(and [0-9]+ " + counted));
  if (GetParam().on_err.empty()) return;
  const auto err = zarn_test::read_file(output());
  EXPECT_EQ(lines_with(err, GetParam().on_err), 11u) << err;
  EXPECT_THAT(err, testing::ContainsRegex(GetParam().on_err + ".* \\(and [0-9]+ " + counted));
}

sdk::ActionSpec missing_program(const fs::path& dir, std::int64_t max_attempts) {
  auto looper = Hardening::action("looper", (dir / "no-such-program").string());
  looper.retry_policy = sdk::RetryPolicy{.delay_ms = 0, .max_attempts = max_attempts};
  return looper;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeldBack,
    testing::Values(HeldBackCase{"CrashLoopStopped",
                                 [](const Hardening&, const fs::path& dir) { return missing_program(dir, 1000000000); },
                                 true, "looper: cannot execute", "zarn_proc_dev: looper: cannot execute"},
                    // Stopped while a try runs, not while it waits for the next.
                    HeldBackCase{"CrashLoopStoppedWhileRunning",
                                 [](const Hardening& test, const fs::path&) {
                                   auto looper = test.placeholder_spec("looper", "--exit-after 150");
                                   looper.retry_policy = sdk::RetryPolicy{.delay_ms = 0, .max_attempts = 1000000000};
                                   return looper;
                                 },
                                 true, "exited with status 3 on its own", ""},
                    HeldBackCase{"CrashLoopGivingUp",
                                 [](const Hardening&, const fs::path& dir) { return missing_program(dir, 30); }, false,
                                 "looper: cannot execute", "zarn_proc_dev: looper: cannot execute"},
                    HeldBackCase{"HealthCheckFailingWithoutRetry",
                                 [](const Hardening& test, const fs::path& dir) {
                                   auto looper = test.placeholder_spec("looper");
                                   looper.health_checks = std::vector<sdk::HealthCheck>{
                                       {.health_check_policy = sdk::HealthCheckPolicy{.interval_ms = 20, .retries = 30},
                                        .openrpc_socket = (dir / "nobody-listens.sock").string()}};
                                   return looper;
                                 },
                                 false, " of 30 in a row): ", ""}),
    zarn_test::case_name);

// Thirteen tries end by thirteen signals, each a kind of note of its own,
// and fill the table of kinds (with the start, the restart and, on a loaded
// machine, the healthy notes); all the others end alike, in a kind beyond it.
TEST_F(Hardening, TheRepeatLimitHoldsForKindsBeyondTheTable) {
  const auto script = dir_.path() / "ends.sh";
  std::ofstream(script) << fmt::format(
      "read n < {0} || n=0\n"
      "echo $((n + 1)) > {0}\n"
      "set -- HUP INT USR1 PIPE ALRM TERM 16 VTALRM PROF IO PWR KILL 34\n"
      "if [ \"$n\" -lt $# ]; then shift \"$n\"; kill -s \"$1\" $$; fi\n"
      "exit 7\n",
      (dir_.path() / "tries").string());
  auto looper = action("looper", "/bin/sh " + script.string());
  looper.retry_policy = sdk::RetryPolicy{.delay_ms = 0, .max_attempts = 30};
  ASSERT_NO_FATAL_FAILURE(register_service("svc", {looper}));
  restart("svc");
  ASSERT_EQ(await_state("svc", "failed").state, "failed");
  // Eighteen ends alike: at most ten in full, then the last with the count of the others.
  const auto log = zarn_test::read_file(log_of("looper"));
  EXPECT_LE(lines_with(log, "exited with status 7 on its own"), 11u) << log;
  EXPECT_THAT(log, testing::ContainsRegex("exited with status 7 on its own \\(and [0-9]+ more like it\\)")) << log;
}

// ---- Restarts ----

TEST_F(Hardening, ARestartRequestedWhileOneIsPendingJoinsIt) {
  // Room enough for the requests below on a loaded machine: the pending
  // restart waits for the SIGKILL at the stop timeout.
  auto slow = placeholder_spec("slow", "--ignore-term");
  slow.stop_timeout_ms = 5000;
  ASSERT_NO_FATAL_FAILURE(register_service("svc", {slow}));
  restart("svc");
  ASSERT_GT(await_serving("svc", "slow"), 0);

  const auto first = restart("svc");
  for (int i = 0; i < 20; ++i) EXPECT_EQ(restart("svc").job_id, first.job_id) << "restart " << i;
  ASSERT_EQ(status("svc").state, "stopping") << "the first restart ended before the others were asked for";
  const auto after = await_status("svc", [](const Status& s) { return s.state == "running" && s.current_run_id == 2; });
  EXPECT_EQ(after.current_run_id, 2);
  // Only one restart happened.
  EXPECT_EQ(after.restarts, 1);
}

TEST_F(Hardening, AStopDropsTheRestartThatWaits) {
  auto slow = placeholder_spec("slow", "--ignore-term");
  slow.stop_timeout_ms = 1000;
  ASSERT_NO_FATAL_FAILURE(register_service("svc", {slow}));
  restart("svc");
  ASSERT_GT(await_serving("svc", "slow"), 0);
  restart("svc");
  ASSERT_EQ(status("svc").state, "stopping");
  stop("svc");
  const auto stopped = await_state("svc", "exited");
  EXPECT_EQ(stopped.state, "exited");
  EXPECT_EQ(stopped.current_run_id, 1) << "the dropped restart began a run";
  EXPECT_EQ(stopped.restarts, 0);
}

// ---- Dependencies and limits ----

TEST_F(Hardening, ALongChainOfDependenciesIsWalkedWithoutRecursion) {
  // The server runs with a small stack, so that a walk that recursed once
  // per service would overflow it.
  server_->stop(SIGKILL);
  std::error_code ignored;
  fs::remove(socket(), ignored);
  server_ = std::make_unique<zarn_test::Background>(
      "/bin/sh",
      std::vector<std::string>{"-c", "ulimit -s 256 && exec \"$0\" \"$@\"", ZARN_PROC_DEV, "--socket", socket()},
      zarn_test::ProcessOptions{}, output().string());
  ASSERT_TRUE(zarn_test::wait_for_socket(socket())) << zarn_test::read_file(output());

  constexpr int chain = 4000;
  for (int i = 0; i < chain; ++i) {
    sdk::ServiceSpec service;
    if (i + 1 < chain) service.dependencies = sdk::ServiceDependencies{.after = {{fmt::format("s{}", i + 1)}}};
    ASSERT_EQ(set_service_error(fmt::format("s{}", i), service), "") << i;
  }
  restart("s0");
  EXPECT_EQ(await_state("s0", "running").state, "running") << zarn_test::read_file(output());
  EXPECT_TRUE(zarn_test::process_alive(server_->pid()));
}

struct LimitCase {
  const char* name;
  int most;  // registrations tried
  // Registration number `i`: its error, "" when it was taken.
  std::function<std::string(Hardening&, int)> one;
  std::string refusal;
};

class Limits : public Hardening, public testing::WithParamInterface<LimitCase> {};

TEST_P(Limits, AreNamedWhenReached) {
  std::string refused = "never refused";
  int taken = 0;
  for (; taken < GetParam().most; ++taken) {
    if (auto error = GetParam().one(*this, taken); !error.empty()) {
      refused = error;
      break;
    }
  }
  EXPECT_EQ(refused, GetParam().refusal) << "after " << taken;
  // What is registered already may still be set again.
  EXPECT_EQ(GetParam().one(*this, 0), "");
}

sdk::ActionSpec big_action(int i) {
  auto spec = Hardening::action(fmt::format("big{}", i), "/bin/true");
  spec.description = std::string(900 * 1024, 'x');
  return spec;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Limits,
    testing::Values(LimitCase{"Actions", 5000,
                              [](Hardening& test, int i) {
                                return test.set_action_error(Hardening::action(fmt::format("a{}", i), "/bin/true"));
                              },
                              "Invalid params: at most 4096 actions may be registered"},
                    LimitCase{"Services", 5000,
                              [](Hardening& test, int i) { return test.set_service_error(fmt::format("s{}", i)); },
                              "Invalid params: at most 4096 services may be registered"},
                    LimitCase{"TotalSize", 100,
                              [](Hardening& test, int i) { return test.set_action_error(big_action(i)); },
                              "Invalid params: what is registered would take more than 16 MiB of JSON"}),
    zarn_test::case_name);

TEST_F(Hardening, AReplacedSpecCountsOnceTowardsTheLimits) {
  // Twenty times the same action, or the same service, comes to 18 MiB in
  // all, but only 900 KiB of each is held.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(set_action_error(big_action(0)), "") << i;
  sdk::ServiceSpec big_service;
  big_service.description = std::string(900 * 1024, 'x');
  for (int i = 0; i < 20; ++i) ASSERT_EQ(set_service_error("big", big_service), "") << i;
  for (int i = 1; i < 10; ++i) ASSERT_EQ(set_action_error(big_action(i)), "") << i;
}

// ---- kill_other ----

TEST_F(Hardening, KillOtherChecksTheUserOfTheHolderAsItIsNow) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change users";
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  const auto path = sock("dropped");
  // Listens as root, then becomes another user: the credentials of the
  // socket still say root.
  Helper holder([&] {
    if (zarn_test::listen_unix(path) < 0) _exit(1);
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(1);
  });
  ASSERT_TRUE(holder.ready());
  auto owner = placeholder_spec("owner");
  owner.kill_other = sdk::KillOther{.socket = {{path}}};
  owner.stop_timeout_ms = 300;
  ASSERT_NO_FATAL_FAILURE(register_service("svc", {owner}));
  restart("svc");
  EXPECT_EQ(await_state("svc", "failed").state, "failed");
  EXPECT_TRUE(holder.alive()) << "the other user's process was signalled";
  EXPECT_THAT(
      zarn_test::read_file(log_of("owner")),
      HasSubstr(fmt::format("{} is held by pid {} of uid 65534, another user; leaving it alone", path, holder.pid())));
}

// A holder that kill_other must leave alone, and its socket with it.
struct LeftAloneCase {
  const char* name;
  std::function<void(const fs::path& dir)> arrange;  // folders and links in the test's folder
  const char* listens_at;                            // where the holder listens, under the test's folder
  const char* cleared;                               // the path that the action clears, under it
  bool in_child_pid_namespace = false;
  bool socket_of_another_user = false;  // its file is given to uid 65534 once it listens
  std::vector<const char*> reasons{};   // in the log; {dir} and {path} stand for the test's folder and `cleared`
};

class KillOtherLeavesAlone : public Hardening, public testing::WithParamInterface<LeftAloneCase> {};

TEST_P(KillOtherLeavesAlone, TheHolderAndItsSocket) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for files of another user and for a pid namespace";
  const LeftAloneCase& c = GetParam();
  const fs::path& dir = dir_.path();
  c.arrange(dir);
  const std::string listens_at = (dir / c.listens_at).string();
  std::string program = placeholder("holder");
  std::vector<std::string> arguments{"--listen", listens_at};
  if (c.in_child_pid_namespace) {
    arguments.insert(arguments.begin(), {"--pid", "--fork", "--kill-child", program});
    program = "/usr/bin/unshare";
  }
  zarn_test::Background holder(program, arguments, {}, (dir / "holder.out").string());
  ASSERT_TRUE(zarn_test::wait_for_socket(listens_at)) << zarn_test::read_file(dir / "holder.out");
  if (c.socket_of_another_user) {
    ASSERT_EQ(lchown(listens_at.c_str(), 65534, 65534), 0);
  }
  const std::string cleared = (dir / c.cleared).string();
  auto owner = placeholder_spec("owner");
  owner.kill_other = sdk::KillOther{.socket = {{cleared}}};
  owner.stop_timeout_ms = 300;
  ASSERT_NO_FATAL_FAILURE(register_service("svc", {owner}));
  restart("svc");
  const auto settled =
      await_status("svc", [](const Status& seen) { return seen.state == "failed" || seen.state == "running"; });
  EXPECT_EQ(settled.state, std::string("failed"));
  const auto log = zarn_test::read_file(log_of("owner"));
  for (const char* reason : c.reasons) {
    EXPECT_THAT(log,
                HasSubstr(fmt::format(fmt::runtime(reason), fmt::arg("dir", dir.string()), fmt::arg("path", cleared))));
  }
  EXPECT_THAT(log, Not(HasSubstr("SIGTERM")));
  EXPECT_EQ(holder.wait(200ms), -1) << "the holder was ended";
  EXPECT_TRUE(fs::exists(listens_at)) << "its socket was removed";
  EXPECT_FALSE(fs::exists(record_of("owner"))) << "the action was started anyway";
}

void make_folder(const fs::path& path, mode_t mode, uid_t owner = 0) {
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
  ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
}

void make_link(const fs::path& target, const fs::path& at, uid_t owner = 0) {
  ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0);
  ASSERT_EQ(lchown(at.c_str(), owner, owner), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KillOtherLeavesAlone,
    testing::Values(
        LeftAloneCase{.name = "ListenerInAChildPidNamespace",
                      .arrange = [](const fs::path&) {},
                      .listens_at = "taken.sock",
                      .cleared = "taken.sock",
                      .in_child_pid_namespace = true,
                      .reasons = {"{path} is held by pid ", ", which runs in another pid namespace; leaving it alone"}},
        LeftAloneCase{.name = "SocketOfAnotherUserWithOurListener",
                      .arrange = [](const fs::path&) {},
                      .listens_at = "taken.sock",
                      .cleared = "taken.sock",
                      .socket_of_another_user = true,
                      .reasons = {"{path} belongs to uid 65534, another user; leaving it alone"}},
        LeftAloneCase{.name = "ThroughAFolderOfAnotherUser",
                      .arrange =
                          [](const fs::path& dir) {
                            make_folder(dir / "roots", 0755);
                            make_folder(dir / "theirs", 0755, 65534);
                            make_link(dir / "roots", dir / "theirs" / "run", 65534);
                          },
                      .listens_at = "roots/taken.sock",
                      .cleared = "theirs/run/taken.sock",
                      .reasons = {"refusing to use {dir}/theirs: a folder on its way, owned by uid 65534, could be "
                                  "swapped by that user"}},
        LeftAloneCase{.name = "ThroughASymlinkOfAnotherUserInAStickyFolder",
                      .arrange =
                          [](const fs::path& dir) {
                            make_folder(dir / "roots", 0755);
                            make_folder(dir / "shared", 01777);
                            make_link(dir / "roots", dir / "shared" / "run", 65534);
                          },
                      .listens_at = "roots/taken.sock",
                      .cleared = "shared/run/taken.sock",
                      .reasons = {"refusing to use {dir}/shared/run: it is a symbolic link of uid 65534, who could "
                                  "point it elsewhere"}}),
    zarn_test::case_name);

// Our own symlinks on the way are followed, and the socket is removed where
// the walk found it.
TEST_F(Hardening, KillOtherFollowsOurOwnSymlinks) {
  const fs::path& dir = dir_.path();
  ASSERT_EQ(mkdir((dir / "real").c_str(), 0700), 0);
  ASSERT_EQ(symlink("real", (dir / "ours").c_str()), 0);
  const auto listens_at = (dir / "real" / "taken.sock").string();
  zarn_test::Background holder(placeholder("holder"), {"--listen", listens_at, "--ignore-term"}, {},
                               (dir / "holder.out").string());
  ASSERT_TRUE(zarn_test::wait_for_socket(listens_at));
  auto owner = placeholder_spec("owner");
  owner.kill_other = sdk::KillOther{.socket = {{(dir / "ours" / "taken.sock").string()}}};
  owner.stop_timeout_ms = 300;
  ASSERT_NO_FATAL_FAILURE(register_service("svc", {owner}));
  restart("svc");
  EXPECT_EQ(await_state("svc", "running").state, "running") << zarn_test::read_file(log_of("owner"));
  EXPECT_NE(holder.wait(5s), -1) << "the holder still runs";
  EXPECT_FALSE(fs::exists(listens_at));
  EXPECT_THAT(zarn_test::read_file(log_of("owner")), HasSubstr("kill_other: removed the stale socket"));
}

// ---- Waits that end on stop and shutdown ----

enum class Ending { stop, shutdown };

class KillOtherWaits : public Hardening, public testing::WithParamInterface<Ending> {};

TEST_P(KillOtherWaits, EndOnStopAndShutdown) {
  const auto path = sock("taken");
  zarn_test::Background holder(placeholder("holder"), {"--listen", path, "--ignore-term"}, {},
                               (dir_.path() / "holder.out").string());
  ASSERT_TRUE(zarn_test::wait_for_socket(path));
  auto owner = placeholder_spec("owner");
  owner.kill_other = sdk::KillOther{.socket = {{path}}};
  owner.stop_timeout_ms = 60000;
  ASSERT_NO_FATAL_FAILURE(register_service("svc", {owner}));
  restart("svc");
  ASSERT_TRUE(eventually(
      [&] { return zarn_test::read_file(log_of("owner")).find("sending it SIGTERM") != std::string::npos; }));
  // The holder's 60 s are not waited for.
  if (GetParam() == Ending::stop) {
    stop("svc");
    EXPECT_EQ(await_state("svc", "exited", 20s).state, "exited");
  } else {
    EXPECT_EQ(server_->stop(SIGTERM, 20s), 0);
  }
  EXPECT_FALSE(fs::exists(record_of("owner"))) << "the action was started anyway";
}

INSTANTIATE_TEST_SUITE_P(Cases, KillOtherWaits, testing::Values(Ending::stop, Ending::shutdown),
                         [](const auto& info) { return info.param == Ending::stop ? "Stop" : "Shutdown"; });

// A zarn_proc_dev of uid 65534, so that a process of root in one of its
// groups is one it may not signal.
class UnprivilegedServer : public Hardening {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the server as another user";
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    const auto bin = dir_.path() / "nobody-bin";
    fs::create_directories(bin);
    ASSERT_EQ(chmod(bin.c_str(), 0755), 0);
    fs::copy_file(ZARN_PROC_DEV, bin / "zarn_proc_dev");
    fs::copy_file(PLACEHOLDER, bin / "leader");
    const auto run = dir_.path() / "run";
    fs::create_directories(run);
    ASSERT_EQ(chown(run.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(run.c_str(), 0700), 0);
    server_ = std::make_unique<zarn_test::Background>(
        "/usr/bin/setpriv",
        std::vector<std::string>{"--reuid=65534", "--regid=65534", "--clear-groups", (bin / "zarn_proc_dev").string(),
                                 "--socket", socket(), "--startup-grace", "50"},
        zarn_test::ProcessOptions{.env = zarn_test::other_user_env(bin)}, output().string());
    ASSERT_TRUE(zarn_test::wait_for_socket(socket())) << zarn_test::read_file(output());
    leader_path_ = (bin / "leader").string();
  }

  // Starts service "svc" with one action whose group root then joins: the leader, pid and group.
  int start_with_root_member(std::int64_t stop_timeout_ms) {
    auto leader = action("leader", leader_path_ + " serve");
    leader.stop_timeout_ms = stop_timeout_ms;
    register_service("svc", {leader});
    restart("svc");
    const int group = pid_of(await_state("svc", "running"));
    if (group <= 0) return -1;
    member_ = std::make_unique<Helper>([group] {
      if (setpgid(0, group) != 0) _exit(1);
    });
    return member_->ready() && getpgid(member_->pid()) == group ? group : -1;
  }

  std::string leader_path_;
  std::unique_ptr<Helper> member_;
};

enum class Then { stop, shutdown, second_signal };

class MembersWeMayNotSignal : public UnprivilegedServer, public testing::WithParamInterface<Then> {};

TEST_P(MembersWeMayNotSignal, EndTheStopAtItsTimeout) {
  const bool quick = GetParam() != Then::second_signal;
  const int group = start_with_root_member(quick ? 500 : 60000);
  ASSERT_GT(group, 0) << zarn_test::read_file(output());
  switch (GetParam()) {
    case Then::stop: {
      stop("svc");
      EXPECT_EQ(await_state("svc", "failed").state, "failed") << zarn_test::read_file(log_of("leader"));
      // While the member is there, another stop leaves the service failed.
      stop("svc");
      EXPECT_EQ(status("svc").state, "failed");
      break;
    }
    case Then::shutdown: EXPECT_EQ(server_->stop(SIGTERM, 20s), 0) << zarn_test::read_file(output()); break;
    case Then::second_signal: {
      kill(server_->pid(), SIGTERM);
      ASSERT_TRUE(eventually([&] { return zarn_test::read_file(output()).find("got TERM") != std::string::npos; }));
      // Its stop timeout is a minute; the second signal does not wait for it.
      EXPECT_EQ(server_->stop(SIGINT, 20s), 0) << zarn_test::read_file(output());
      break;
    }
  }
  EXPECT_TRUE(member_->alive());
  const auto log = zarn_test::read_file(log_of("leader"));
  EXPECT_THAT(log, HasSubstr(fmt::format("leader (pid {}): a process of its group may not be signalled", group)));
  EXPECT_THAT(log, HasSubstr(fmt::format("left behind: pid {}\n", member_->pid()))) << log;
}

INSTANTIATE_TEST_SUITE_P(Cases, MembersWeMayNotSignal, testing::Values(Then::stop, Then::shutdown, Then::second_signal),
                         [](const auto& info) {
                           switch (info.param) {
                             case Then::stop: return "Stop";
                             case Then::shutdown: return "Shutdown";
                             case Then::second_signal: return "SecondSignal";
                           }
                           return "";
                         });

// A crash loop whose last try leaves a process that may not be signalled
// still tells, at the end of its run, the notes it held back.
TEST_F(UnprivilegedServer, ACrashLoopEndingWithProcessesLeftTellsWhatItHeldBack) {
  auto leader = action("leader", leader_path_ + " serve --exit-after 300");
  leader.retry_policy = sdk::RetryPolicy{.delay_ms = 0, .max_attempts = 1000000};
  leader.stop_timeout_ms = 500;
  ASSERT_NO_FATAL_FAILURE(register_service("svc", {leader}));
  restart("svc");
  ASSERT_TRUE(eventually([&] { return status_answer("svc").value_or(Status{}).restarts >= 15; }, 60s));
  // Root joins the group of a try that still runs; a try may end first.
  for (int tries = 0; tries < 50 && !(member_ && member_->ready()); ++tries) {
    const int group = pid_of(status("svc"));
    if (group <= 0) continue;
    member_ = std::make_unique<Helper>([group] {
      if (setpgid(0, group) != 0) _exit(1);
    });
  }
  ASSERT_TRUE(member_ && member_->ready());
  ASSERT_EQ(await_state("svc", "failed", 20s).state, "failed") << zarn_test::read_file(output());
  const auto log = zarn_test::read_file(log_of("leader"));
  EXPECT_THAT(log, HasSubstr("a process of its group may not be signalled"));
  EXPECT_THAT(log, testing::ContainsRegex("exited with status 3 on its own \\(and [0-9]+ more like it\\)")) << log;
}

// ---- Pid numbers taken again (in a pid namespace of the test's own) ----

struct ReuseCase {
  const char* scenario;
  std::vector<std::string> expected;  // lines the driver prints
  std::string in_log;                 // in the log of its action "owner", when it has one
};

void PrintTo(const ReuseCase& c, std::ostream* out) { *out << c.scenario; }

class PidReuse : public testing::TestWithParam<ReuseCase> {};

TEST_P(PidReuse, NothingIsSignalledByAStaleNumber) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a pid namespace";
  zarn_test::TempDir dir;
  const auto result = zarn_test::run_process(
      PID_REUSE_DRIVER, {GetParam().scenario, dir.path().string(), ZARN_PROC_DEV, PLACEHOLDER}, {.timeout = 60s});
  ASSERT_EQ(result.exit_status, 0) << result.out << result.err
                                   << zarn_test::read_file(dir.path() / "zarn_proc_dev.out");
  for (const auto& line : GetParam().expected) {
    EXPECT_THAT(result.out, HasSubstr(line + "\n")) << zarn_test::read_file(dir.path() / "zarn_proc_dev.out");
  }
  if (!GetParam().in_log.empty()) {
    EXPECT_THAT(zarn_test::read_file(dir.path() / "run" / "state" / "owner.log"), HasSubstr(GetParam().in_log));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PidReuse,
    testing::Values(ReuseCase{"listener-gone",
                              {"state=failed", "stranger_alive=1", "holder_alive=1"},
                              "has ended and left it to another, which cannot be told; leaving it alone"},
                    ReuseCase{"listener-gone-other-user",
                              {"state=failed", "stranger_alive=1", "holder_alive=1"},
                              "has ended and left it to another, which cannot be told; leaving it alone"},
                    ReuseCase{"listener-outside",
                              {"state=failed", "outside_alive=1"},
                              "it runs in another pid namespace; leaving it alone"},
                    ReuseCase{"group-reused", {"state=exited", "stranger_alive=1"}, ""}),
    [](const auto& info) {
      std::string name = info.param.scenario;
      std::erase(name, '-');
      return name;
    });

}  // namespace
