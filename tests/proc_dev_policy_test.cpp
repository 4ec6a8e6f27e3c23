// What zarn_proc_dev does with the records it is given: process groups,
// retry policies, health checks, kill_other and dependencies, against the
// real server with timings in milliseconds.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "support/cases.hpp"
#include "support/eventually.hpp"
#include "support/proc_dev_fixture.hpp"
#include "support/unix_listener.hpp"

namespace {

using zarn_test::eventually;
using zarn_test::PrintTo;

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using Clock = std::chrono::steady_clock;
namespace sdk = zarn_test::sdk;

// The numbers of a placeholder's record (pids, or start times in milliseconds
// of a monotonic clock, which pass 2^31 after 25 days up).
std::vector<std::int64_t> numbers(const std::string& text, char separator) {
  // Splits at the separator and converts each part. With ',' the text "12,34" gives {12, 34}, and
  // an empty text gives an empty vector, so callers check the size before they index.
  std::vector<std::int64_t> values;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, separator);) {
    // A trailing separator or a blank line leaves an empty item, for which std::stoll would throw.
    // Text that does not begin with a number still throws std::invalid_argument.
    if (!item.empty()) values.push_back(std::stoll(item));
  }
  return values;
}

// The monotonic clock in milliseconds, as the placeholder records its starts.
std::int64_t monotonic_ms() {
  // Read from steady_clock, so that a change of the wall clock between two readings cannot bend
  // the difference. The cast cuts to whole milliseconds.
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// Signal 0 is not delivered, it only asks whether the negated id names a group with a process in
// it. An error other than ESRCH, such as EPERM, means that somebody is there, so the group is not
// empty. A zombie counts as a member too. The id must be above 1: kill takes 0 as the caller's own
// group and -1 as every process it may signal.
bool group_is_empty(int group) { return kill(-group, 0) != 0 && errno == ESRCH; }

// Polls until the group is empty.
bool group_empties(int group) {
  return eventually([group] { return group_is_empty(group); });
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  // The search goes on behind each match, so matches do not overlap: "aa" is counted twice in
  // "aaaa". The part must not be empty, or the position would not move on and the loop would not
  // end.
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// A TCP port that nothing listens on right now.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address leaves sin_port at 0, which asks the kernel to choose an unused port in
  // bind.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  // Reads back the port that bind chose, until now the struct holds 0. It comes in network byte
  // order, hence the ntohs at the end.
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  // Given back before the number is returned, so that the placeholder can bind it, and so that a
  // connection is refused where a case starts no listener.
  close(fd);
  return ntohs(address.sin_port);
}

// A socket file that nobody listens on, as a killed program leaves it.
void make_stale_socket(const fs::path& path) {
  const int fd = zarn_test::bind_unix(path);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  // Closing the descriptor does not unlink the path that bind created. The file stays, and
  // connecting to it fails because no socket is behind it.
  close(fd);
}

// An HTTP server on 127.0.0.1, on a thread of its own, that answers the
// n-th request with the n-th of `answers` (raw bytes), round and round.
class CannedHttp {
 public:
  // The list must hold at least one answer, since accept() takes the request count modulo its
  // size. Port 0 lets the kernel pick the port, which port() then reports.
  explicit CannedHttp(std::vector<std::string> answers)
      : answers_(std::move(answers)), acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
    // Queued before the thread starts: run() returns as soon as it has no work, so a thread
    // started first could end before the first accept.
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~CannedHttp() {
    // An accept is normally still pending here, so run() would not return by itself. The thread
    // has to be joined before the members it uses go away, and destroying a joinable std::thread
    // would end the test program.
    io_.stop();
    thread_.join();
  }
  // The coroutine and the thread both hold the address of this object, so it can be neither copied
  // nor moved.
  CannedHttp(const CannedHttp&) = delete;
  CannedHttp& operator=(const CannedHttp&) = delete;

  [[nodiscard]] int port() const { return port_; }
  // Read by the test's thread while the server's thread counts, which is why the counter is
  // atomic.
  [[nodiscard]] std::size_t served() const { return served_; }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      boost::system::error_code ec;
      auto socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      // A failed accept ends the coroutine, and with it the only work of io_, so the thread ends
      // as well.
      if (ec) co_return;
      // One at a time: each probe has a timeout of its own.
      beast::flat_buffer buffer;
      http::request<http::string_body> request;
      // The request is read to its end before the answer goes out. Its content is not looked at:
      // the order of the requests alone picks the answer.
      co_await http::async_read(socket, buffer, request, asio::redirect_error(asio::use_awaitable, ec));
      // A client that connects and leaves without a full request is not counted, so it does not
      // use up an answer. The socket closes as it goes out of scope.
      if (ec) continue;
      // With two answers the requests 0, 1, 2, 3 get the answers 0, 1, 0, 1.
      // FailuresBetweenPassesAreNotInARow relies on this alternation.
      const std::string& bytes = answers_[served_ % answers_.size()];
      co_await asio::async_write(socket, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
      socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
      // Counted after the write, so a test that sees n here knows that n answers were written or
      // tried. The result of the write is not checked.
      ++served_;
    }
  }

  std::vector<std::string> answers_;
  // Members are initialised in the order of their declaration: acceptor_ is built from io_, and
  // port_ asks acceptor_, so these three must stay in this order.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  // Taken once the acceptor is bound, when the port 0 of the constructor has become a real number.
  int port_ = acceptor_.local_endpoint().port();
  std::atomic<std::size_t> served_{0};
  std::thread thread_;
};

std::string http_answer(const std::string& status_line, const std::string& body = "",
                        const std::string& type = "text/plain") {
  // The length is taken from the body, so the two cannot disagree: "up" is announced as 2 bytes
  // and an empty body as 0. The status line is passed without its line end, which is added here.
  return fmt::format("{}\r\ncontent-type: {}\r\ncontent-length: {}\r\nconnection: close\r\n\r\n{}", status_line, type,
                     body.size(), body);
}

// The shared fixture of these tests. A test describes actions with placeholder_spec, registers and
// restarts a service, waits for a state, and then reads what happened from the action's log, the
// server's output and the files the placeholder records.
class Policies : public zarn_test::ProcDev {
 protected:
  // The default grace for the tests here. An action without a health check has to wait it out
  // before its service is running, as the LargestStartupGrace case shows, so a small value keeps
  // the tests short. ExtremeDurations overrides it.
  std::vector<std::string> server_arguments() const override { return {"--startup-grace", "50"}; }
  // The start times the placeholder `name` recorded, once there are `count`
  // of them: a status may say running before a loaded machine let the
  // program write its record.
  std::vector<std::int64_t> await_starts(const std::string& name, std::size_t count) const {
    // After this limit the loop gives up and returns what there is, which may be fewer than count.
    // Callers therefore assert the size before they index.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto starts = numbers(zarn_test::read_file(record_of(name, ".starts")), '\n');
    while (starts.size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      starts = numbers(zarn_test::read_file(record_of(name, ".starts")), '\n');
    }
    return starts;
  }
  // Fills in nothing but the dependencies; the tests hand the result to register_service beside
  // the actions.
  static sdk::ServiceSpec depending(sdk::ServiceDependencies dependencies) {
    sdk::ServiceSpec spec;
    spec.dependencies = std::move(dependencies);
    return spec;
  }
  static sdk::ServiceSpec requiring(std::vector<std::string> services) {
    // The shorthand for the most common kind of dependency here; the other kinds go through
    // depending() with their field named.
    return depending({.requires_ = std::move(services)});
  }
  // Starts service "svc" of one action "owner" that clears `path` first, and
  // checks that it fails, leaving the holder of uid 65534 and its socket alone.
  void expect_owner_leaves_the_holder_of_another_user(const std::string& path) {
    auto owner = placeholder_spec("owner");
    owner.kill_other = sdk::KillOther{.socket = {{path}}};
    register_service("svc", {owner});
    restart("svc");
    // Waits for either outcome, so that a service that wrongly gets running fails the check below
    // at once instead of using up the wait for "failed".
    const auto settled =
        await_status("svc", [](const Status& seen) { return seen.state == "failed" || seen.state == "running"; });
    EXPECT_EQ(settled.state, std::string("failed"));
    EXPECT_TRUE(fs::exists(path));
    // The uid is written out in the expected text, so a caller must provide a holder that has
    // 65534 as its real, effective or saved uid.
    EXPECT_THAT(zarn_test::read_file(log_of("owner")), HasSubstr("uid 65534, another user; leaving it alone"));
    // The placeholder writes its record when it runs, so a missing file shows that the program was
    // not started, which the failed state alone would not.
    EXPECT_FALSE(fs::exists(record_of("owner"))) << "the action was started anyway";
  }
};

// ---- Process groups ----

enum class Ending { stop, by_itself, shutdown };

// One way for a group to end. The arguments must ask for two members, because the test asserts
// that the leader recorded exactly two.
struct GroupCase {
  const char* name;
  std::string arguments;
  Ending ending;
};

class ProcessGroups : public Policies, public testing::WithParamInterface<GroupCase> {};

TEST_P(ProcessGroups, LeaveNoProcessBehind) {
  auto leader_spec = placeholder_spec("leader", GetParam().arguments);
  // Most rows have a process that ignores SIGTERM. The short timeout brings the forced end within
  // 300 ms of the stop.
  leader_spec.stop_timeout_ms = 300;
  register_service("svc", {leader_spec});
  restart("svc");
  // The leader's pid doubles as the id of its process group, which is how it is used in the group
  // checks below.
  const int leader = pid_of(await_state("svc", "running"));
  ASSERT_GT(leader, 0);
  auto record = await_record("leader", leader);
  const auto members = numbers(record["members"], ',');
  ASSERT_EQ(members.size(), 2u) << record["members"];
  // Checked while the service runs: without it, members that never started would pass the last
  // check of the test as well.
  for (const auto member : members) ASSERT_TRUE(zarn_test::process_alive(static_cast<int>(member)));

  switch (GetParam().ending) {
    case Ending::stop:
      stop("svc");
      EXPECT_EQ(await_state("svc", "exited").state, "exited");
      // Ended means that nothing of the group is left.
      EXPECT_TRUE(group_is_empty(leader));
      break;
    case Ending::by_itself:
      // The leader leaves without having been asked to and has no retry policy, so the service
      // ends as failed, not as exited.
      EXPECT_EQ(await_state("svc", "failed").state, "failed");
      EXPECT_TRUE(group_is_empty(leader));
      break;
    case Ending::shutdown:
      // Once the server has exited nobody is left to end the members, so the group must be empty
      // by the time stop() returns.
      EXPECT_EQ(server_->stop(SIGTERM), 0);
      EXPECT_TRUE(group_is_empty(leader));
      break;
  }
  EXPECT_TRUE(group_empties(leader)) << "the group was still there";
  // Asks for each member by its pid as well, since a member that had moved to another group would
  // not show up in the group check.
  for (const auto member : members) EXPECT_FALSE(zarn_test::process_alive(static_cast<int>(member))) << member;
}

// The rows differ in who ignores SIGTERM. In the first the leader obeys and only its members hold
// out, so the end of the leader must not be taken for the end of the group. In LeaderEndsByItself
// the leader lives 300 ms, longer than the startup grace of 50 ms, so that the running state can
// be seen first.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessGroups,
    testing::Values(GroupCase{"LeaderEndsOnTermMembersIgnoreIt", "--members 2 --members-ignore-term", Ending::stop},
                    GroupCase{"AllIgnoreTerm", "--ignore-term --members 2 --members-ignore-term", Ending::stop},
                    GroupCase{"MembersEndOnTerm", "--ignore-term --members 2", Ending::stop},
                    GroupCase{"LeaderEndsByItself", "--members 2 --members-ignore-term --exit-after 300",
                              Ending::by_itself},
                    GroupCase{"Shutdown", "--ignore-term --members 2 --members-ignore-term", Ending::shutdown}),
    zarn_test::case_name);

// A helper of the action leaves the session and never reaps a child that
// stays in the group: once the stop has ended that child, a zombie that
// only the helper could reap is all that is left of the group. It counts
// as gone, whether the stop, the shutdown or the second signal ends it.
enum class ZombieEnding { stop, shutdown, second_signal };

class ZombiesInTheGroup : public Policies, public testing::WithParamInterface<ZombieEnding> {};

TEST_P(ZombiesInTheGroup, DoNotHoldUpTheEnd) {
  // For the second signal the leader ignores SIGTERM and has a minute to stop. The test allows
  // only 20 s, so a timely end can come from nothing but that signal.
  const bool patient = GetParam() == ZombieEnding::second_signal;
  auto keeper = placeholder_spec("keeper", patient ? "--zombie-in-group --ignore-term" : "--zombie-in-group");
  keeper.stop_timeout_ms = patient ? 60000 : 300;
  register_service("svc", {keeper});
  restart("svc");
  const int leader = await_serving("svc", "keeper");
  ASSERT_GT(leader, 0);
  const auto record = await_record("keeper", leader);
  // Checked first because record.at() below throws if the key is missing; the action's log then
  // tells why.
  ASSERT_TRUE(record.contains("helper")) << zarn_test::read_file(log_of("keeper"));
  // The helper has left the group, so nothing ends it but the test.
  struct Reap {
    int pid;
    // Runs on each way out of the test, a failed assertion included. There is no waitpid because
    // the helper descends from the server's action and is no child of this process.
    ~Reap() { kill(pid, SIGKILL); }
  } reap{std::stoi(record.at("helper"))};
  ASSERT_GT(reap.pid, 0);

  switch (GetParam()) {
    case ZombieEnding::stop:
      stop("svc");
      EXPECT_EQ(await_state("svc", "exited").state, "exited") << zarn_test::read_file(log_of("keeper"));
      break;
    case ZombieEnding::shutdown: EXPECT_EQ(server_->stop(SIGTERM, 20s), 0) << zarn_test::read_file(output()); break;
    case ZombieEnding::second_signal:
      // Sent with a plain kill, because the test has to go on while the server is still waiting
      // for the keeper to stop.
      kill(server_->pid(), SIGTERM);
      // The second signal may only go out once the server has noted the first. Sent too early, it
      // could arrive as the first one and the case would test an ordinary shutdown.
      ASSERT_TRUE(eventually([&] { return zarn_test::read_file(output()).find("got TERM") != std::string::npos; }));
      // Its stop timeout is a minute; the second signal does not wait for it.
      EXPECT_EQ(server_->stop(SIGINT, 20s), 0) << zarn_test::read_file(output());
      break;
  }
  EXPECT_FALSE(zarn_test::process_alive(leader));
  // The zombie was really there, and still is: only its helper may reap it.
  EXPECT_EQ(kill(-leader, 0), 0) << "the group held no zombie";
}

INSTANTIATE_TEST_SUITE_P(Cases, ZombiesInTheGroup,
                         testing::Values(ZombieEnding::stop, ZombieEnding::shutdown, ZombieEnding::second_signal),
                         [](const auto& info) {
                           // The parameter is a bare enum without a name field, so the names are
                           // spelled out. They have to be distinct, as each becomes part of a
                           // test's name.
                           switch (info.param) {
                             case ZombieEnding::stop: return "Stop";
                             case ZombieEnding::shutdown: return "Shutdown";
                             case ZombieEnding::second_signal: return "SecondSignal";
                           }
                           // Not reached for the three values above; it gives the function a
                           // return value after the switch.
                           return "";
                         });

// A leader that moved to another process group is sent the stop signal
// itself, besides the members it left in its own.
TEST_F(Policies, ALeaderThatLeftItsGroupIsStoppedWithIt) {
  auto mover = placeholder_spec("mover", "--members 1 --leave-group");
  // Far longer than an obedient program needs. Were the leader missed by SIGTERM, the full 5 s
  // would pass and the log would say that it did not stop in time, which the last check rules out.
  mover.stop_timeout_ms = 5000;
  register_service("svc", {mover});
  restart("svc");
  const int leader = await_serving("svc", "mover");
  ASSERT_GT(leader, 0);
  const auto members = numbers(await_record("mover", leader)["members"], ',');
  ASSERT_EQ(members.size(), 1u);
  // The precondition of the test: a leader still in its own group would get the signal through the
  // group, and the test would pass without proving anything.
  ASSERT_NE(getpgid(leader), leader) << "it did not leave its group";
  stop("svc");
  EXPECT_EQ(await_state("svc", "exited").state, "exited");
  EXPECT_FALSE(zarn_test::process_alive(leader));
  EXPECT_FALSE(zarn_test::process_alive(static_cast<int>(members[0])));
  const auto log = zarn_test::read_file(log_of("mover"));
  // Written by the program itself on SIGTERM, so the signal reached the leader and it was not
  // simply killed.
  EXPECT_THAT(log, HasSubstr("mover: got SIGTERM, exiting"));
  EXPECT_THAT(log, Not(HasSubstr("did not stop in time")));
}

TEST_F(Policies, ShutdownStopsEveryServiceAtOnce) {
  for (const std::string name : {"one", "two", "three"}) {
    // Each program ignores SIGTERM and so uses up its whole stop timeout, which makes the length
    // of the shutdown tell whether the stops overlap.
    auto spec = placeholder_spec(name, "--ignore-term");
    spec.stop_timeout_ms = 1500;
    register_service(name, {spec});
    restart(name);
  }
  // Waits until all three are up before the clock starts. A program stopped while it is still
  // starting might not ignore SIGTERM yet and would end too soon.
  for (const std::string name : {"one", "two", "three"}) ASSERT_GT(await_serving(name, name), 0) << name;
  const auto begin = Clock::now();
  EXPECT_EQ(server_->stop(SIGTERM), 0);
  const auto elapsed = Clock::now() - begin;
  // Side by side, three timeouts of 1.5 s take about 1.5 s in all. The lower bound shows that the
  // programs were given their full time before being killed.
  EXPECT_GE(elapsed, 1500ms);
  // One after another they would take 4.5 s.
  EXPECT_LT(elapsed, 4000ms);
}

// ---- Restarts ----

TEST_F(Policies, ACrashIsHealed) {
  auto server = placeholder_spec("server");
  server.retry_policy = sdk::RetryPolicy{.delay_ms = 100, .max_attempts = 3};
  register_service("svc", {server, placeholder_spec("helper")});
  restart("svc");
  const auto before = await_state("svc", "running");
  // The pid in the status is that of the first action: the log line expected below names the same
  // pid for server, not for helper.
  const int pid = pid_of(before);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(before.restarts, 0);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  const auto after = await_restarts("svc", 1);
  // A healed crash counts as a restart but stays in the same run. A restart that was asked for
  // opens a new one, as AnUnregisteredRequirementIsReportedOnceAndDoesNotBlock expects.
  EXPECT_EQ(after.current_run_id, 1);
  const int new_pid = pid_of(after);
  EXPECT_GT(new_pid, 0);
  EXPECT_NE(new_pid, pid);
  EXPECT_TRUE(zarn_test::process_alive(new_pid));
  const auto log = zarn_test::read_file(log_of("server"));
  EXPECT_THAT(log, HasSubstr(fmt::format("server (pid {}) killed by signal 9 (Killed) on its own", pid)));
  EXPECT_THAT(log, HasSubstr("starting server again in 100 ms (restart 1 of at most 3 in a row)"));
}

TEST_F(Policies, ACrashLoopEndsInFailure) {
  auto quitter = placeholder_spec("quitter", "--exit-after 0");
  quitter.retry_policy = sdk::RetryPolicy{.delay_ms = 20, .max_attempts = 3};
  register_service("svc", {quitter});
  restart("svc");
  const auto failed = await_state("svc", "failed");
  EXPECT_EQ(failed.restarts, 3);
  EXPECT_EQ(failed.state, "failed");
  const auto log = zarn_test::read_file(log_of("quitter"));
  // The first start does not count as a restart: 1 start and 3 restarts make 4.
  EXPECT_EQ(count_of(log, "zarn_proc_dev: started quitter"), 4u) << log;
  EXPECT_THAT(log, HasSubstr("giving up on quitter after 3 restarts in a row"));
  EXPECT_THAT(zarn_test::read_file(output()), HasSubstr("gave up after 3 restarts in a row"));
}

// Each wait is twice the one before, cut to max_delay_ms. From 100 with a limit of 400 that gives
// 100, 200, 400, then 800 and 1600 both cut to 400.
struct BackoffCase {
  const char* name;
  std::int64_t delay_ms;
  std::int64_t max_delay_ms;
  std::vector<int> announced;  // one wait for each restart, the last one before giving up
  int last_wait_below;         // what the last wait stays under, well below its uncapped value
};

class Backoff : public Policies, public testing::WithParamInterface<BackoffCase> {};

TEST_P(Backoff, GrowsUpToItsLimit) {
  const auto& row = GetParam();
  // One announced wait for each allowed restart, so the list runs from the first restart to the
  // one before the server gives up.
  const auto attempts = static_cast<std::int64_t>(row.announced.size());
  auto quitter = placeholder_spec("quitter", "--exit-after 0");
  quitter.retry_policy = sdk::RetryPolicy{
      .backoff = true, .delay_ms = row.delay_ms, .max_attempts = attempts, .max_delay_ms = row.max_delay_ms};
  register_service("svc", {quitter});
  restart("svc");
  ASSERT_EQ(await_state("svc", "failed").state, "failed");
  const auto log = zarn_test::read_file(log_of("quitter"));
  std::size_t at = 0;
  for (std::size_t i = 0; i < row.announced.size(); ++i) {
    const auto line = fmt::format("starting quitter again in {} ms (restart {} of at most {} in a row)",
                                  row.announced[i], i + 1, attempts);
    // Each search begins where the last line was found, so the lines must appear in this order.
    // The restart number differs from line to line, so one line cannot match twice.
    at = log.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << " not found in order in\n" << log;
  }
  const auto starts = numbers(zarn_test::read_file(record_of("quitter", ".starts")), '\n');
  // Each start adds a line, the first one included: five waits lie between six starts.
  ASSERT_EQ(starts.size(), row.announced.size() + 1);
  for (std::size_t i = 0; i < row.announced.size(); ++i) {
    // The gap runs from start to start and so contains the short life of the program and any delay
    // of the machine. It can be longer than the announced wait, hence only a lower bound for each.
    const auto gap = starts[i + 1] - starts[i];
    EXPECT_GE(gap, row.announced[i]) << "restart " << i + 1;
  }
  // The upper bound is checked for the last gap only, where a missing limit shows most. In the
  // first row the wait is 400 ms and the bound 1200, which leaves 800 ms for a slow machine and
  // still catches an uncapped 1600.
  EXPECT_LT(starts.back() - starts[starts.size() - 2], row.last_wait_below);
}

INSTANTIATE_TEST_SUITE_P(Cases, Backoff,
                         testing::Values(
                             // Doubling lands on the limit (uncapped, the last wait would be 1600 ms).
                             BackoffCase{"DoublingReachesTheLimit", 100, 400, {100, 200, 400, 400, 400}, 1200},
                             // Doubling steps over it: 600 ms is cut to 400 (uncapped, the last wait would be 2400 ms).
                             BackoffCase{"DoublingStepsOverTheLimit", 300, 400, {300, 400, 400, 400}, 1600}),
                         zarn_test::case_name);

// A process that stayed up for the stability period starts a new row of
// restarts: crashes far apart never use up max_attempts.
TEST_F(Policies, CrashesFarApartAreEachTheFirstRestart) {
  // A life of 600 ms is twice the stability period of 300 ms, so each crash comes after the
  // process has counted as stable.
  auto server = placeholder_spec("server", "--exit-after 600");
  server.retry_policy = sdk::RetryPolicy{.delay_ms = 20, .max_attempts = 1, .stability_period_ms = 300};
  register_service("svc", {server});
  restart("svc");
  // Three crashes, each after 600 ms up: with one restart allowed in a row, a
  // count that never started again would give up at the second.
  const auto third =
      await_status("svc", [](const Status& seen) { return seen.restarts >= 3 || seen.state == "failed"; });
  // The total in the status keeps growing although the count in a row starts again each time:
  // after three crashes it is 3, while the log says "restart 1 of at most 1" each time.
  EXPECT_GE(third.restarts, 3);
  EXPECT_NE(third.state, "failed");
  const auto log = zarn_test::read_file(log_of("server"));
  EXPECT_GE(count_of(log, "starting server again in 20 ms (restart 1 of at most 1 in a row)"), 3u) << log;
  EXPECT_THAT(log, Not(HasSubstr("restart 2 of")));
  EXPECT_THAT(log, Not(HasSubstr("giving up")));
}

TEST_F(Policies, AStartTimeoutIsAFailedTry) {
  auto mute = placeholder_spec("mute");
  // Nothing in this test listens on that path, so the check cannot pass and only the start timeout
  // can end the wait.
  mute.health_checks = {{sdk::HealthCheck{.openrpc_socket = sock("nowhere")}}};
  // With no restart allowed, the first failed try is final and the service goes straight to
  // failed.
  mute.retry_policy = sdk::RetryPolicy{.max_attempts = 0, .start_timeout_ms = 300};
  register_service("svc", {mute});
  // Taken before the restart is asked for, so the measured time can only be longer than the real
  // wait and the lower bound holds on a slow machine.
  const auto begin = Clock::now();
  restart("svc");
  EXPECT_EQ(await_state("svc", "failed").state, "failed");
  EXPECT_GE(Clock::now() - begin, 300ms);
  EXPECT_THAT(zarn_test::read_file(log_of("mute")), HasSubstr("was not healthy within its start_timeout_ms (300 ms)"));
}

// ---- Health checks ----

// Until its first pass a check is tried again soon, whatever its interval:
// the program is running within seconds of binding, not a minute later.
TEST_F(Policies, StartingUntilTheSocketAnswers) {
  const auto path = sock("late");
  // For its first 700 ms the program runs without its socket, so the early probes fail. The start
  // period of 5000 ms covers them, and the interval of 60000 ms would make the test time out if it
  // applied before the first pass.
  auto late = placeholder_spec("late", "--listen " + path + " --listen-after 700");
  late.health_checks = {
      {sdk::HealthCheck{.health_check_policy = sdk::HealthCheckPolicy{.interval_ms = 60000, .start_period_ms = 5000},
                        .openrpc_socket = path}}};
  register_service("svc", {late});
  const auto begin = Clock::now();
  restart("svc");
  EXPECT_EQ(status("svc").state, "starting");
  EXPECT_EQ(await_state("svc", "running").state, "running");
  // Being running sooner would mean that the service was called healthy before its socket could
  // have answered.
  EXPECT_GE(Clock::now() - begin, 700ms);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_THAT(zarn_test::read_file(log_of("late")), HasSubstr("health check openrpc_socket " + path + " passed"));
}

TEST_F(Policies, AProcessThatNoLongerAnswersIsReplaced) {
  const auto path = sock("frozen");
  auto frozen = placeholder_spec("frozen", "--listen " + path);
  frozen.health_checks = {{sdk::HealthCheck{
      .health_check_policy = sdk::HealthCheckPolicy{.interval_ms = 100, .retries = 2, .timeout_ms = 200},
      .openrpc_socket = path}}};
  frozen.retry_policy = sdk::RetryPolicy{.delay_ms = 50};
  frozen.stop_timeout_ms = 300;
  register_service("svc", {frozen});
  restart("svc");
  const int pid = pid_of(await_state("svc", "running"));
  ASSERT_GT(pid, 0);
  // A stopped process keeps its listening socket, and the kernel still completes connections to
  // it. What is missing is the answer, so the probes fail by their timeout of 200 ms. SIGTERM has
  // no effect on it while it is stopped either; SIGKILL does, after the stop timeout of 300 ms.
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  const auto after = await_restarts("svc", 1);
  // A new pid, together with the old one being gone, shows that the process was replaced and not
  // just continued.
  EXPECT_NE(pid_of(after), pid);
  EXPECT_GT(pid_of(after), 0);
  EXPECT_FALSE(zarn_test::process_alive(pid));
  const auto log = zarn_test::read_file(log_of("frozen"));
  EXPECT_THAT(log, HasSubstr("failed 2 times in a row"));
  EXPECT_THAT(log, HasSubstr("is unhealthy"));
}

// The arguments and the check are functions because the path and the port are known only inside
// the running test. Both get the same pair, so the program and its check agree on the place.
struct ProbeCase {
  const char* name;
  // The placeholder's arguments and the check, given a socket path and a TCP port.
  std::function<std::string(const std::string&, int)> arguments;
  std::function<sdk::HealthCheck(const std::string&, int)> check;
  bool answers;
  // How the notes name the check, with {path} and {port} filled in.
  const char* named;
};

class ProbeKinds : public Policies, public testing::WithParamInterface<ProbeCase> {};

TEST_P(ProbeKinds, DecideWhetherTheActionIsHealthy) {
  const auto path = sock("probed");
  const int port = free_port();
  auto probed = placeholder_spec("probed", GetParam().arguments(path, port));
  auto check = GetParam().check(path, port);
  // Failures count after a start period that leaves a loaded machine time to start the program.
  check.health_check_policy = sdk::HealthCheckPolicy{.interval_ms = 50, .start_period_ms = 3000, .timeout_ms = 500};
  probed.health_checks = {{check}};
  // No restart, so a failed check settles the state. The start timeout of 20 s lies far beyond the
  // start period of 3 s, so a silent case fails through its check and not through the timeout.
  probed.retry_policy = sdk::RetryPolicy{.max_attempts = 0, .start_timeout_ms = 20000};
  register_service("svc", {probed});
  restart("svc");
  const std::string expected = GetParam().answers ? "running" : "failed";
  EXPECT_EQ(await_state("svc", expected).state, expected) << zarn_test::read_file(log_of("probed"));
  if (GetParam().answers) return;
  // The pattern comes from the row, so fmt cannot check it at compile time and needs fmt::runtime.
  // Both names are passed although a pattern uses just one of them; fmt ignores the other.
  const auto named = fmt::format(fmt::runtime(GetParam().named), fmt::arg("path", path), fmt::arg("port", port));
  // Nothing listens there.
  const std::string why = check.openrpc_socket ? "No such file or directory" : "Connection refused";
  // The check leaves retries unset, so the 3 in this text is the number the server takes by
  // default.
  EXPECT_THAT(zarn_test::read_file(log_of("probed")),
              HasSubstr("health check " + named + " failed (1 of 3 in a row): cannot connect: " + why));
}

// These helpers share one signature, also where they ignore a parameter, so that a row can combine
// any program with any check. A silent row pairs a check with no_arguments.
const auto no_arguments = [](const std::string&, int) { return std::string(); };
const auto listen_unix = [](const std::string& path, int) { return "--listen " + path; };
const auto listen_tcp = [](const std::string&, int port) { return fmt::format("--listen-tcp {}", port); };
const auto openrpc_socket = [](const std::string& path, int) { return sdk::HealthCheck{.openrpc_socket = path}; };
const auto openrpc_http_url = [](const std::string&, int port) {
  return sdk::HealthCheck{.openrpc_http_url = fmt::format("http://127.0.0.1:{}/rpc", port)};
};
const auto http_url = [](const std::string&, int port) {
  return sdk::HealthCheck{.http_url = fmt::format("http://localhost:{}/health", port)};
};
const auto tcp_port = [](const std::string&, int port) { return sdk::HealthCheck{.tcp_port = port}; };

INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeKinds,
    testing::Values(
        ProbeCase{"OpenRpcSocket", listen_unix, openrpc_socket, true, "openrpc_socket {path}"},
        ProbeCase{"OpenRpcSocketSilent", no_arguments, openrpc_socket, false, "openrpc_socket {path}"},
        ProbeCase{"OpenRpcHttpUrl", listen_tcp, openrpc_http_url, true, "openrpc_http_url http://127.0.0.1:{port}/rpc"},
        ProbeCase{"OpenRpcHttpUrlSilent", no_arguments, openrpc_http_url, false,
                  "openrpc_http_url http://127.0.0.1:{port}/rpc"},
        ProbeCase{"HttpUrl", listen_tcp, http_url, true, "http_url http://localhost:{port}/health"},
        ProbeCase{"HttpUrlSilent", no_arguments, http_url, false, "http_url http://localhost:{port}/health"},
        ProbeCase{"TcpPort", listen_tcp, tcp_port, true, "tcp_port {port}"},
        ProbeCase{"TcpPortSilent", no_arguments, tcp_port, false, "tcp_port {port}"}),
    zarn_test::case_name);

// What an HTTP server answers decides whether the action counts as healthy:
// only a 2xx status, and for openrpc_http_url only a JSON-RPC 2.0 answer.
struct AnswerCase {
  const char* name;
  bool json_rpc;  // an openrpc_http_url check, else http_url
  std::string answer;
  bool healthy;
};

class HttpAnswers : public Policies, public testing::WithParamInterface<AnswerCase> {};

TEST_P(HttpAnswers, DecideWhetherTheActionIsHealthy) {
  // Running before the service starts, and with a single answer, so each probe gets the same bytes
  // however often the server asks.
  const CannedHttp server({GetParam().answer});
  // The placeholder does not listen at all. The canned server answers in its place, so the state
  // depends only on the answer of the row.
  auto probed = placeholder_spec("probed");
  sdk::HealthCheck check{.health_check_policy = sdk::HealthCheckPolicy{.interval_ms = 50, .timeout_ms = 1000}};
  const auto url = fmt::format("http://127.0.0.1:{}/health", server.port());
  (GetParam().json_rpc ? check.openrpc_http_url : check.http_url) = url;
  probed.health_checks = {{check}};
  probed.retry_policy = sdk::RetryPolicy{.max_attempts = 0, .start_timeout_ms = 2000};
  register_service("svc", {probed});
  restart("svc");
  const auto settled =
      await_status("svc", [](const Status& seen) { return seen.state == "running" || seen.state == "failed"; });
  EXPECT_EQ(settled.state, std::string(GetParam().healthy ? "running" : "failed"))
      << zarn_test::read_file(log_of("probed"));
  // A service can also fail without a probe, for example when its program does not start. This
  // makes sure that an unhealthy result rests on an answer.
  EXPECT_GT(server.served(), 0u) << "never probed";
}

// Shared by the rows JsonRpcResult and JsonRpcWithErrorStatus, which therefore differ in their
// status line only.
const std::string json_rpc_result = R"({"jsonrpc":"2.0","result":{"methods":[]},"id":1})";

// A JSON-RPC error is healthy as long as the status is 2xx: the program did answer in the
// protocol. The opposite mix, a good result under a 500, is not. The last three rows have a 200
// but no JSON-RPC 2.0 body.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpAnswers,
    testing::Values(
        AnswerCase{"Ok", false, http_answer("HTTP/1.1 200 OK", "up"), true},
        AnswerCase{"NoContent", false, http_answer("HTTP/1.1 204 No Content"), true},
        AnswerCase{"Redirect", false, http_answer("HTTP/1.1 301 Moved Permanently"), false},
        AnswerCase{"NotFound", false, http_answer("HTTP/1.1 404 Not Found", "no"), false},
        AnswerCase{"ServerError", false, http_answer("HTTP/1.1 500 Internal Server Error", "down"), false},
        AnswerCase{"JsonRpcResult", true, http_answer("HTTP/1.1 200 OK", json_rpc_result, "application/json"), true},
        AnswerCase{"JsonRpcError", true,
                   http_answer("HTTP/1.1 200 OK", R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"no"},"id":1})",
                               "application/json"),
                   true},
        AnswerCase{"JsonRpcWithErrorStatus", true,
                   http_answer("HTTP/1.1 500 Internal Server Error", json_rpc_result, "application/json"), false},
        AnswerCase{"PageWithOkStatus", true, http_answer("HTTP/1.1 200 OK", "<html>up</html>", "text/html"), false},
        AnswerCase{"OtherJsonWithOkStatus", true,
                   http_answer("HTTP/1.1 200 OK", R"({"status":"ok"})", "application/json"), false},
        AnswerCase{"OldJsonRpcWithOkStatus", true,
                   http_answer("HTTP/1.1 200 OK", R"({"jsonrpc":"1.0","result":{},"id":1})", "application/json"),
                   false}),
    zarn_test::case_name);

// Failures count in a row: a pass in between starts the count again.
TEST_F(Policies, FailuresBetweenPassesAreNotInARow) {
  // Passes and failures alternate, beginning with a pass. With retries at 2, a count that did not
  // start again would reach its limit at the second failure.
  const CannedHttp server({http_answer("HTTP/1.1 200 OK", "up"), http_answer("HTTP/1.1 500 Internal Server Error")});
  auto flaky = placeholder_spec("flaky");
  flaky.health_checks = {{sdk::HealthCheck{
      .health_check_policy = sdk::HealthCheckPolicy{.interval_ms = 50, .retries = 2, .timeout_ms = 1000},
      .http_url = fmt::format("http://127.0.0.1:{}/health", server.port())}}};
  register_service("svc", {flaky});
  restart("svc");
  const auto running = await_state("svc", "running");
  ASSERT_EQ(running.state, "running") << zarn_test::read_file(log_of("flaky"));
  // Five failures, each after a pass.
  const auto deadline = Clock::now() + 20s;
  // Eleven answers are numbers 0 to 10: six passes on the even ones and five failures on the odd
  // ones. The loop also ends as soon as the status differs from the first one, so a failure shows
  // without waiting for the deadline.
  while (server.served() < 11 && status("svc") == running && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status("svc"), running) << zarn_test::read_file(log_of("flaky"));
  // Tells a quiet service from a slow one: if the deadline ended the loop, too few failures were
  // seen for the check above to mean anything.
  EXPECT_GE(server.served(), 11u);
}

// The service is running only once every action is healthy.
TEST_F(Policies, StartingWhileOneActionIsNotHealthyYet) {
  const auto path = sock("late");
  // The 2 s give the test time to see quick healthy while late has not bound its socket yet; the
  // start period of 10 s keeps the failing probes from counting.
  auto late = placeholder_spec("late", "--listen " + path + " --listen-after 2000");
  late.health_checks = {
      {sdk::HealthCheck{.health_check_policy = sdk::HealthCheckPolicy{.interval_ms = 50, .start_period_ms = 10000},
                        .openrpc_socket = path}}};
  register_service("svc", {placeholder_spec("quick"), late});
  restart("svc");
  const auto deadline = Clock::now() + 20s;
  // The wait is on the log of the one action, since the state of the service cannot show that a
  // single action is healthy.
  while (zarn_test::read_file(log_of("quick")).find("is healthy") == std::string::npos && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_THAT(zarn_test::read_file(log_of("quick")), HasSubstr("is healthy"));
  EXPECT_EQ(status("svc").state, "starting");
  EXPECT_EQ(await_state("svc", "running").state, "running");
}

// ---- kill_other ----

TEST_F(Policies, KillOtherRemovesAStaleSocket) {
  const auto path = sock("owned");
  make_stale_socket(path);
  // The program does not clear the way itself: what removes the socket is kill_other.
  auto owner = placeholder_spec("owner");
  owner.kill_other = sdk::KillOther{.socket = {{path}}};
  register_service("svc", {owner});
  restart("svc");
  // The owner has no health check, so it gets running by staying up and does not need the socket
  // that was removed.
  EXPECT_EQ(await_state("svc", "running").state, "running");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_THAT(zarn_test::read_file(log_of("owner")), HasSubstr("kill_other: removed the stale socket " + path));
}

// In the steps, {} stands for the holder's pid, which is known only once the holder runs.
struct HolderCase {
  const char* name;
  std::string arguments;
  bool owner_listens;              // the action's program clears the path itself
  std::vector<std::string> steps;  // in the action's log, in this order
};

class LiveHolders : public Policies, public testing::WithParamInterface<HolderCase> {};

TEST_P(LiveHolders, OfOurUserAreStoppedFirst) {
  const auto path = sock("taken");
  // Started by the test itself and not by the server, so it is a stranger to the service but runs
  // as the same user.
  zarn_test::Background holder(placeholder("holder"), {"--listen", path, GetParam().arguments}, {},
                               (dir_.path() / "holder.out").string());
  // The holder must be listening before the service starts, or kill_other would find the path free
  // and there would be nothing to stop.
  ASSERT_TRUE(zarn_test::wait_for_socket(path));
  auto owner = placeholder_spec("owner", GetParam().owner_listens ? "--listen " + path : "");
  if (GetParam().owner_listens) owner.health_checks = {{sdk::HealthCheck{.openrpc_socket = path}}};
  owner.kill_other = sdk::KillOther{.socket = {{path}}};
  owner.stop_timeout_ms = 300;
  register_service("svc", {owner});
  restart("svc");
  EXPECT_EQ(await_state("svc", "running").state, "running");
  // wait() gives -1 while the process still runs; any other value means that it ended within the 5
  // s.
  EXPECT_NE(holder.wait(5s), -1) << "the holder still runs";
  const auto log = zarn_test::read_file(log_of("owner"));
  std::size_t at = 0;
  for (const auto& step : GetParam().steps) {
    // A step without {} is fine, as fmt ignores an argument that is not used. The search goes on
    // from the last match, which checks the order: SIGTERM, then SIGKILL where it was needed, then
    // the end.
    at = log.find(fmt::format(fmt::runtime(step), holder.pid()), at);
    ASSERT_NE(at, std::string::npos) << step << " not found in order in\n" << log;
  }
  // Killed, the holder could not remove its socket, and the action did not either.
  if (!GetParam().owner_listens) {
    EXPECT_FALSE(fs::exists(path)) << "the killed holder's socket is still there";
  }
}

// The arguments reach the holder as a single argument, so the row that needs no option passes
// --members=0 instead of an empty string. The last two rows have the same holder and differ in
// whether the owner listens: only where it does not can the test see that kill_other removed the
// socket.
INSTANTIATE_TEST_SUITE_P(
    Cases, LiveHolders,
    testing::Values(
        HolderCase{
            "EndsOnTerm", "--members=0", true, {"is held by pid {} of our user; sending it SIGTERM", "pid {} ended"}},
        HolderCase{"IgnoresTerm",
                   "--ignore-term",
                   true,
                   {"is held by pid {} of our user; sending it SIGTERM",
                    "pid {} did not end in time; sending it SIGKILL", "pid {} ended"}},
        HolderCase{"KilledLeavingItsSocket",
                   "--ignore-term",
                   false,
                   {"is held by pid {} of our user; sending it SIGTERM",
                    "pid {} did not end in time; sending it SIGKILL", "pid {} ended", "removed the stale socket"}}),
    zarn_test::case_name);

// Both rows run the holder as uid 65534. OurGroup gives it group 0, so only the uid tells it apart
// from us and a shared group must not be enough.
struct OtherUserCase {
  const char* name;
  std::string regid;  // the holder's group
};

class KillOtherOfAnotherUser : public Policies, public testing::WithParamInterface<OtherUserCase> {};

TEST_P(KillOtherOfAnotherUser, LeavesTheirSocketAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a holder as another user";
  // Uid 65534 has to pass through this folder to reach both its program and its socket.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  // The build tree may lie where that user cannot go (a checkout in a 0700 folder).
  const fs::path reachable = dir_.path() / "reachable";
  ASSERT_EQ(mkdir(reachable.c_str(), 0755), 0);
  const fs::path program = reachable / "placeholder";
  fs::copy_file(PLACEHOLDER, program);
  // Sets the mode outright, so the copy can be run by the other user whatever mode the original
  // had.
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  // A folder that everyone may write to, as /tmp.
  const fs::path shared = dir_.path() / "shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  // Done in a second step because mkdir cuts its mode by the umask and chmod does not. The leading
  // 1 is the sticky bit, as on /tmp.
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  const auto path = (shared / "theirs.sock").string();
  // setpriv changes the ids and then becomes the placeholder through exec, so holder is the
  // process that has the socket and not a parent of it.
  zarn_test::Background holder(
      "/usr/bin/setpriv",
      {"--reuid=65534", "--regid=" + GetParam().regid, "--clear-groups", program.string(), "--listen", path},
      {.env = zarn_test::other_user_env(reachable)}, (dir_.path() / "holder.out").string());
  ASSERT_TRUE(zarn_test::wait_for_socket(path)) << zarn_test::read_file(dir_.path() / "holder.out");
  expect_owner_leaves_the_holder_of_another_user(path);
  // Here -1 is the wanted result: after another 200 ms the holder is still running.
  EXPECT_EQ(holder.wait(200ms), -1) << "the other user's process was stopped";
}

INSTANTIATE_TEST_SUITE_P(Cases, KillOtherOfAnotherUser,
                         testing::Values(OtherUserCase{"OtherGroup", "65534"}, OtherUserCase{"OurGroup", "0"}),
                         zarn_test::case_name);

// A process that runs as us but keeps another user's uid as its saved one can
// become that user again at will: it counts as that user's.
TEST_F(Policies, KillOtherLeavesAHolderThatCanBecomeAnotherUserAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to keep another saved uid";
  const auto path = sock("kept");
  const pid_t holder = fork();
  if (holder == 0) {
    // The child leaves with _exit, so that it does not run the exit handlers and flush the buffers
    // it copied from the test program.
    if (zarn_test::listen_unix(path) < 0) _exit(2);
    // Without an exec, which would make the saved uid the effective one.
    if (setresuid(0, 0, 65534) != 0) _exit(3);
    // pause() returns after a signal that was handled, so it is called again and again; the child
    // stays until it is killed.
    for (;;) pause();
  }
  ASSERT_GT(holder, 0);
  struct Reap {
    pid_t pid;
    // Unlike the helper in ZombiesInTheGroup this is a child of the test, so it has to be waited
    // for or it would stay as a zombie.
    ~Reap() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reap{holder};
  ASSERT_TRUE(zarn_test::wait_for_socket(path));
  expect_owner_leaves_the_holder_of_another_user(path);
  // With WNOHANG, 0 means that the child exists and has not ended. Had it been killed, the call
  // would return its pid.
  EXPECT_EQ(waitpid(holder, nullptr, WNOHANG), 0) << "the holder was ended";
}

// ---- Dependencies ----

TEST_F(Policies, ARegisteredRequirementStartsFirst) {
  const auto path = sock("base");
  auto base = placeholder_spec("base", "--listen " + path + " --listen-after 300");
  base.health_checks = {
      {sdk::HealthCheck{.health_check_policy = sdk::HealthCheckPolicy{.interval_ms = 50, .start_period_ms = 5000},
                        .openrpc_socket = path}}};
  register_service("base", {base});
  register_service("app", {placeholder_spec("app")}, requiring({"base"}));
  // Only app is asked for; base has to be started by the requirement.
  restart("app");
  EXPECT_EQ(await_state("app", "running").state, "running");
  // Read once, without waiting: when app is running, base must have got there before it.
  EXPECT_EQ(status("base").state, "running");
  const auto base_start = await_starts("base", 1);
  const auto app_start = await_starts("app", 1);
  ASSERT_EQ(base_start.size(), 1u);
  ASSERT_EQ(app_start.size(), 1u);
  // The app waited until base answered, 300 ms after it started.
  EXPECT_GE(app_start[0] - base_start[0], 300);
}

TEST_F(Policies, AnUnregisteredRequirementIsReportedOnceAndDoesNotBlock) {
  register_service("app", {placeholder_spec("app")}, requiring({"ghost"}));
  restart("app");
  EXPECT_EQ(await_state("app", "running").state, "running");
  restart("app");
  // A restart that was asked for counts in restarts and opens run 2. Waiting for it makes sure
  // that the requirement has been looked at twice before the reports are counted.
  EXPECT_EQ(await_restarts("app", 1).current_run_id, 2);
  EXPECT_EQ(count_of(zarn_test::read_file(output()), "app requires ghost, which is not registered"), 1u);
}

// A rival that is slow to stop is gone before the service starts.
TEST_F(Policies, ConflictsAreStoppedAndWantsStarted) {
  auto rival = placeholder_spec("rival", "--ignore-term");
  rival.stop_timeout_ms = 1000;
  register_service("rival", {rival});
  register_service("friend", {placeholder_spec("friend")});
  restart("rival");
  // Waits until the program serves, so that it already ignores SIGTERM when the conflict stops it.
  // Otherwise it could end early and the 1000 ms below would not hold.
  const int rival_pid = await_serving("rival", "rival");
  ASSERT_GT(rival_pid, 0);
  register_service("app", {placeholder_spec("app")}, depending({.conflicts = {{"rival"}}, .wants = {{"friend"}}}));
  // Read before the restart is asked for and from the clock the placeholder records its start
  // with, so the two can be subtracted.
  const auto asked = monotonic_ms();
  restart("app");
  EXPECT_EQ(await_state("app", "running").state, "running");
  EXPECT_EQ(status("rival").state, "exited");
  EXPECT_FALSE(zarn_test::process_alive(rival_pid));
  const auto app_start = await_starts("app", 1);
  ASSERT_EQ(app_start.size(), 1u);
  // The rival ignores SIGTERM: it went at its stop timeout, and only then did the app start.
  EXPECT_GE(app_start[0] - asked, 1000);
  EXPECT_THAT(zarn_test::read_file(log_of("rival")), HasSubstr("did not stop in time"));
  // Waited for, not read once: this test does not claim that a wanted service is running before
  // app is.
  EXPECT_EQ(await_state("friend", "running").state, "running");
}

TEST_F(Policies, AFailedRequirementFailsTheService) {
  // /bin/false exits at once with an error, and without a retry policy that makes base fail for
  // good.
  register_service("base", {action("broken", "/bin/false")});
  register_service("app", {placeholder_spec("app")}, requiring({"base"}));
  restart("app");
  const auto settled =
      await_status("app", [](const Status& seen) { return seen.state == "failed" || seen.state == "running"; });
  EXPECT_EQ(settled.state, std::string("failed"));
  EXPECT_EQ(status("base").state, "failed");
  EXPECT_THAT(zarn_test::read_file(output()), HasSubstr("app failed: required service base is failed"));
  EXPECT_FALSE(fs::exists(record_of("app"))) << "the app was started anyway";
}

// "after" starts nothing, but waits while the other service is starting.
TEST_F(Policies, AfterWaitsWhileTheOtherIsStarting) {
  const auto path = sock("base");
  auto base = placeholder_spec("base", "--listen " + path + " --listen-after 700");
  base.health_checks = {
      {sdk::HealthCheck{.health_check_policy = sdk::HealthCheckPolicy{.interval_ms = 50, .start_period_ms = 5000},
                        .openrpc_socket = path}}};
  register_service("base", {base});
  register_service("app", {placeholder_spec("app")}, depending({.after = {{"base"}}}));
  // Started by hand, because "after" would not start it.
  restart("base");
  // The precondition: if base were running already, app would have nothing to wait for and the
  // order would prove nothing.
  ASSERT_EQ(status("base").state, "starting");
  restart("app");
  EXPECT_EQ(await_state("app", "running").state, "running");
  EXPECT_EQ(status("base").state, "running");
  const auto base_start = await_starts("base", 1);
  const auto app_start = await_starts("app", 1);
  ASSERT_EQ(base_start.size(), 1u);
  ASSERT_EQ(app_start.size(), 1u);
  // base opens its socket 700 ms into its life and is starting until then, so an app that waited
  // cannot have started sooner.
  EXPECT_GE(app_start[0] - base_start[0], 700);
}

TEST_F(Policies, ADependencyCycleFails) {
  // The cycle is made of two kinds of dependency: a requires b, and b comes after a. Neither kind
  // alone forms a ring here.
  register_service("a", {placeholder_spec("a")}, requiring({"b"}));
  register_service("b", {placeholder_spec("b")}, depending({.after = {{"a"}}}));
  restart("a");
  EXPECT_EQ(await_state("a", "failed").state, "failed");
  EXPECT_THAT(zarn_test::read_file(output()), HasSubstr("dependency cycle: a -> b -> a"));
}

// ---- Durations at their extremes (the asan suite runs the server under UBSan) ----

enum class Then { stop_leaves_it_running, stays_starting, waits_to_restart, runs };

// 9223372036854775807. Adding to it, or turning it into a finer unit, overflows a signed 64-bit
// number, so the server has to limit such a value before it calculates with it.
constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();

struct ExtremeCase {
  const char* name;
  std::string startup_grace;
  std::string arguments;  // "@SOCK@" is a socket path of the test's own
  // Changes the finished spec in place just before it is registered; the socket is the same path
  // that replaces "@SOCK@".
  std::function<void(sdk::ActionSpec&, const std::string& socket)> arrange;
  Then then;
};

class ExtremeDurations : public Policies, public testing::WithParamInterface<ExtremeCase> {
 protected:
  // Takes the grace from the row, so that one row can test an extreme value of the server's own
  // option.
  std::vector<std::string> server_arguments() const override { return {"--startup-grace", GetParam().startup_grace}; }
};

TEST_P(ExtremeDurations, AreTakenAsVeryLongWaits) {
  std::string arguments = GetParam().arguments;
  // 6 is the length of "@SOCK@". Only the first occurrence is replaced, and a row without it stays
  // as it is.
  if (const auto at = arguments.find("@SOCK@"); at != std::string::npos) arguments.replace(at, 6, sock("patient"));
  auto patient = placeholder_spec("patient", arguments);
  GetParam().arrange(patient, sock("patient"));
  register_service("svc", {patient});
  restart("svc");
  switch (GetParam().then) {
    case Then::stop_leaves_it_running: {
      const int pid = await_serving("svc", "patient");
      ASSERT_GT(pid, 0);
      stop("svc");
      // A timeout that overflowed would be over at once. Half a second gives the server time to
      // kill the process, if it were going to.
      std::this_thread::sleep_for(500ms);
      EXPECT_TRUE(zarn_test::process_alive(pid)) << "killed at once";
      EXPECT_EQ(status("svc").state, "stopping");
      break;
    }
    case Then::stays_starting: {
      // This row does not get to running, so the test waits for a pid to appear instead.
      const int pid = pid_of(await_status("svc", [](const Status& seen) { return seen.pid.has_value(); }));
      ASSERT_GT(pid, 0);
      std::this_thread::sleep_for(500ms);
      EXPECT_TRUE(zarn_test::process_alive(pid));
      EXPECT_EQ(status("svc").state, "starting");
      break;
    }
    case Then::waits_to_restart: {
      const auto deadline = Clock::now() + 20s;
      // The delay asked for is the largest number there is, and the log announces 3155760000000
      // ms: the server limits the wait to that.
      while (Clock::now() < deadline &&
             zarn_test::read_file(log_of("patient")).find("again in 3155760000000 ms") == std::string::npos) {
        std::this_thread::sleep_for(20ms);
      }
      EXPECT_THAT(zarn_test::read_file(log_of("patient")), HasSubstr("starting patient again in 3155760000000 ms"));
      const auto seen = status("svc");
      // A restart counts when it happens, not when it is announced, so the total is still 0 during
      // the wait.
      EXPECT_EQ(seen.restarts, 0);
      EXPECT_EQ(seen.state, "starting");
      break;
    }
    case Then::runs: EXPECT_EQ(await_state("svc", "running").state, "running"); break;
  }
  // Holds for every row: the extreme value must not have brought down the server itself.
  EXPECT_TRUE(zarn_test::process_alive(server_->pid()));
}

// Ten trillion fits into 64 bits with ease but lies above the 3155760000000 ms that the log shows
// as the longest wait, so it tests a value that is too long without being the largest. The grace
// is a string because it goes on the server's command line.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExtremeDurations,
    testing::Values(
        ExtremeCase{"LargestStopTimeout", "50", "--ignore-term",
                    [](sdk::ActionSpec& spec, const std::string&) { spec.stop_timeout_ms = most; },
                    Then::stop_leaves_it_running},
        ExtremeCase{"StopTimeoutOfTenTrillion", "50", "--ignore-term",
                    [](sdk::ActionSpec& spec, const std::string&) { spec.stop_timeout_ms = 10000000000000; },
                    Then::stop_leaves_it_running},
        ExtremeCase{"LargestStartupGrace", "9223372036854775807", "", [](sdk::ActionSpec&, const std::string&) {},
                    Then::stays_starting},
        ExtremeCase{"LargestRetryDelays", "50", "--exit-after 0",
                    [](sdk::ActionSpec& spec, const std::string&) {
                      // Each duration and the number of attempts are at their largest together,
                      // with backoff on, so the doubling also starts from the largest value.
                      spec.retry_policy = sdk::RetryPolicy{.backoff = true,
                                                           .delay_ms = most,
                                                           .max_attempts = most,
                                                           .max_delay_ms = most,
                                                           .stability_period_ms = most,
                                                           .start_timeout_ms = most};
                    },
                    Then::waits_to_restart},
        ExtremeCase{"LargestProbePolicy", "50", "--listen @SOCK@",
                    [](sdk::ActionSpec& spec, const std::string& socket) {
                      // The socket answers, so the first pass makes the service running, and none
                      // of these long times has to go by.
                      spec.health_checks = {{sdk::HealthCheck{
                          .health_check_policy =
                              sdk::HealthCheckPolicy{
                                  .interval_ms = most, .retries = most, .start_period_ms = most, .timeout_ms = most},
                          .openrpc_socket = socket}}};
                    },
                    Then::runs}),
    zarn_test::case_name);

}  // namespace
