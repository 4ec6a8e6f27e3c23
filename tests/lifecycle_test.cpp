/*
 * Drives start_and_wait and stop_and_wait against a scripted fake process manager, then checks the
 * calls that reached it, the texts handed to the reporter and the final result. The fixture puts
 * the fake's socket path into the environment before each test body, and a test builds its fake on
 * that path before it runs an operation, because connect_default is given no path. A script maps a
 * method to its replies in order, and the last one repeats for as long as polling goes on. Each
 * operation connects a client of its own, so request ids begin at 1 again.
 */
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_process_manager.hpp"
#include "support/run_sync.hpp"
#include "zarn_proc_sdk/factory.hpp"
#include "zarn_proc_sdk/lifecycle.hpp"

namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using zarn_proc_sdk::Clock;
using zarn_proc_sdk::RpcClientError;
using zarn_test::by_method;
using zarn_test::FakeProcessManager;
using zarn_test::Reply;
using zarn_test::rpc_request;
using zarn_test::rpc_result;

// Keeps what the operations report, in order, so that a test can compare whole sequences. It is
// never cleared: a test that runs several operations sees their texts together.
class RecordingReporter final : public zarn_proc_sdk::Reporter {
 public:
  // The view is turned into an owned string, so the record does not depend on the caller's buffer
  // living on.
  void line(std::string_view text) override { lines.emplace_back(text); }
  // The duration is dropped because it varies from run to run. The goal arrives once per poll,
  // including the poll that ends the wait, so the number of goals equals the number of polls.
  void waiting(std::string_view goal, Clock::duration) override { goals.emplace_back(goal); }
  std::vector<std::string> lines;
  std::vector<std::string> goals;
};

// What an operation ended with: "ok" or the error's text.
using Outcome = std::string;
using Done = zarn_proc_sdk::Result<zarn_proc_sdk::ServiceStatusOutput>;

// Drops the status on success and the error's kind on failure. Tests that need the kind must keep
// the Done itself.
Outcome text_of(const Done& done) { return done ? "ok" : done.error().text(); }

// A status reply with a fixed pid. The doubled braces are fmt's escape for single ones:
// state("running") gives {"state":"running","pid":42}, and that 42 is what a start later reports
// as Some(42).
Reply state(std::string_view name) { return rpc_result(fmt::format(R"({{"state":"{}","pid":42}})", name)); }

class Lifecycle : public testing::Test {
 protected:
  // The last argument makes setenv overwrite. Each test has its own folder, so a value left by an
  // earlier test in the same process would name the wrong socket.
  void SetUp() override { setenv("ZARN_PROC_SOCKET", socket().c_str(), 1); }
  std::string socket() const { return (dir_.path() / "pm.sock").string(); }

  // Blocks until the whole operation has ended. Without specs no action.set is sent, and the first
  // call is service.set.
  Outcome start(std::chrono::seconds timeout, std::vector<zarn_proc_sdk::ActionSpec> specs = {}) {
    return text_of(zarn_test::run_sync(start_operation(timeout, std::move(specs), reporter)));
  }

  Outcome stop(std::chrono::seconds timeout) { return text_of(zarn_test::run_sync(stop_operation(timeout, reporter))); }

  // Static, so the coroutine does not depend on a fixture pointer. The timeout and the specs are
  // taken by value and live in its frame; the reporter is a reference and has to outlive the run,
  // which the fixture's member does.
  static boost::asio::awaitable<Done> start_operation(std::chrono::seconds timeout,
                                                      std::vector<zarn_proc_sdk::ActionSpec> specs,
                                                      RecordingReporter& reporter) {
    auto client = co_await zarn_proc_sdk::connect_default();
    // A failed connection ends the operation here with the client's own error, before any request
    // is made.
    if (!client) co_return std::unexpected(std::move(client.error()));
    // These two names are what the expected service.set body spells out, and "svc" must match the
    // name given to start_and_wait below, which is the one it polls.
    zarn_proc_sdk::ServiceConfig config{.context_name = "core", .service = {.name = "svc"}};
    // Awaiting here, instead of handing the awaitable back, keeps the local client alive until the
    // last poll is done.
    co_return co_await zarn_proc_sdk::start_and_wait(*client, std::move(config), std::move(specs), "svc", timeout,
                                                     reporter);
  }

  static boost::asio::awaitable<Done> stop_operation(std::chrono::seconds timeout, RecordingReporter& reporter) {
    auto client = co_await zarn_proc_sdk::connect_default();
    if (!client) co_return std::unexpected(std::move(client.error()));
    co_return co_await zarn_proc_sdk::stop_and_wait(*client, "svc", timeout, reporter);
  }

  // Reduces the exchanges to their method names, keeping order and repeats, so one ElementsAre
  // checks both the sequence and the number of polls.
  std::vector<std::string> methods(const FakeProcessManager& fake) const {
    std::vector<std::string> found;
    for (const auto& exchange : fake.requests()) found.push_back(zarn_test::method_of(exchange));
    return found;
  }

  zarn_test::TempDir dir_;
  RecordingReporter reporter;
};

TEST_F(Lifecycle, StartRegistersRestartsAndPollsUntilRunning) {
  // Only the status calls are scripted; the others still succeed. The second reply has no state at
  // all, which must count as "not yet" and not as an error, so the start needs a third poll.
  FakeProcessManager fake(socket(),
                          by_method({{"service.status", {state("starting"), rpc_result("{}"), state("running")}}}));
  EXPECT_EQ(start(5s, {zarn_proc_sdk::ActionSpec::create("a1", "x"), zarn_proc_sdk::ActionSpec::create("a2", "y")}),
            "ok");
  EXPECT_THAT(methods(fake), ElementsAre("action.set", "action.set", "service.set", "service.restart", "service.status",
                                         "service.status", "service.status"));
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 7u);
  EXPECT_EQ(requests[0].body, rpc_request("action.set", R"({"spec":{"name":"a1","script":"x"}})", 1));
  EXPECT_EQ(requests[1].body, rpc_request("action.set", R"({"spec":{"name":"a2","script":"y"}})", 2));
  EXPECT_EQ(requests[2].body,
            rpc_request("service.set", R"({"config":{"context_name":"core","service":{"name":"svc"}}})", 3));
  EXPECT_EQ(requests[3].body, rpc_request("service.restart", R"({"name":"svc"})", 4));
  // One client numbers all its calls, so the id is the index plus one: requests[4], the first
  // poll, has id 5 and the last one id 7.
  for (std::size_t i = 4; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].body, rpc_request("service.status", R"({"name":"svc"})", i + 1));
  }
  EXPECT_THAT(reporter.lines, ElementsAre("svc started (pid: Some(42))"));
  EXPECT_THAT(reporter.goals, ElementsAre("start", "start", "start"));
}

TEST_F(Lifecycle, OkCountsAsRunningAndAMissingPidShowsNone) {
  FakeProcessManager fake(socket(), by_method({{"service.status", {rpc_result(R"({"state":"ok"})")}}}));
  EXPECT_EQ(start(5s), "ok");
  EXPECT_THAT(reporter.lines, ElementsAre("svc started (pid: None)"));
  EXPECT_THAT(methods(fake), ElementsAre("service.set", "service.restart", "service.status"));
}

// A state that never comes keeps both waits polling until their deadline,
// one poll every 500 ms plus the time of the poll itself.
TEST_F(Lifecycle, WaitsPollEveryHalfSecondUntilTheirDeadline) {
  // The capital R is deliberate: "Running" is not "running", so it ends neither the start nor the
  // stop.
  FakeProcessManager fake(socket(), by_method({{"service.status", {state("Running")}}}));
  struct Wait {
    const char* name;
    std::function<Outcome()> run;
    std::string outcome;
  };
  const Wait waits[] = {{"start", [&] { return start(3s); }, "svc: startup timeout (3s)"},
                        {"stop", [&] { return stop(3s); }, "svc: stop timeout (3s)"}};
  for (const auto& wait : waits) {
    SCOPED_TRACE(wait.name);
    // The fake keeps the requests of both waits, so the second wait has to skip those of the
    // first.
    const std::size_t earlier = fake.requests().size();
    const auto begin = Clock::now();
    EXPECT_EQ(wait.run(), wait.outcome);
    const auto elapsed = Clock::now() - begin;
    EXPECT_GE(elapsed, 3s);
    EXPECT_LT(elapsed, 10s);  // ends at the deadline, not a whole exchange limit later
    // The polls: the status requests after the one that restarted or stopped the service.
    std::vector<Clock::time_point> polls;
    const auto requests = fake.requests();
    for (std::size_t i = earlier; i < requests.size(); ++i) {
      // Any other call starts the list afresh. A stop sends status, stop, status, status: the
      // first status is a query and not a poll, and it is discarded when service.stop comes.
      if (zarn_test::method_of(requests[i]) != "service.status") polls.clear();
      if (zarn_test::method_of(requests[i]) == "service.status") polls.push_back(requests[i].received);
    }
    // Must end the test on failure: front() and back() need an element, and the division below
    // needs at least two.
    ASSERT_GE(polls.size(), 3u);
    // The 50 ms below the interval absorb jitter in the times at which the fake receives requests.
    for (std::size_t i = 1; i < polls.size(); ++i) EXPECT_GE(polls[i] - polls[i - 1], 450ms);
    // As many polls as a 500 ms interval fits in their window, leaving each
    // poll 150 ms on a slow machine.
    const auto window = polls.back() - polls.front();
    // An average over the gaps, so that one slow poll does not fail the test. Six polls over 2600
    // ms have five gaps of 520 ms, which passes.
    EXPECT_LE(window / (polls.size() - 1), 650ms);
  }
}

// "starting" can never complete a start, so the timeout is the only possible end, and its text
// shows the zero as given.
TEST_F(Lifecycle, ZeroTimeoutFailsAtTheFirstCheck) {
  FakeProcessManager fake(socket(), by_method({{"service.status", {state("starting")}}}));
  EXPECT_EQ(start(0s), "svc: startup timeout (0s)");
}

// The deadline is checked before each poll only: a poll that went out before
// it is judged like any other, however late its answer comes.
TEST_F(Lifecycle, APollStartedBeforeTheDeadlineCounts) {
  // The answer comes 1500 ms after its poll, half a second or more past the 1 s timeouts used
  // below.
  const auto late = [](std::string_view name) {
    Reply reply = state(name);
    reply.delay = 1500ms;
    return reply;
  };
  FakeProcessManager fake(socket(), by_method({{"service.status", {late("running")}}}));
  EXPECT_EQ(start(1s), "ok");
  // The prompt "running" answers the query that precedes service.stop; the late "exited" then goes
  // to the first poll.
  fake.set_script(by_method({{"service.status", {state("running"), late("exited")}}}));
  EXPECT_EQ(stop(1s), "ok");
  // A late failure is reported as the failed state and not as a timeout.
  fake.set_script(by_method({{"service.status", {late("failed")}}}));
  EXPECT_EQ(start(1s), "svc: startup failed \u2014 state 'failed'");
}

TEST_F(Lifecycle, StopAsksStopsAndWaits) {
  // "running" answers the initial query, "stopping" keeps the wait going and "halted" ends it as
  // stopped. The query is not a wait, hence three status calls but two goals.
  FakeProcessManager fake(socket(),
                          by_method({{"service.status", {state("running"), state("stopping"), state("halted")}}}));
  EXPECT_EQ(stop(5s), "ok");
  EXPECT_THAT(methods(fake), ElementsAre("service.status", "service.stop", "service.status", "service.status"));
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 4u);
  // The query before it took id 1.
  EXPECT_EQ(requests[1].body, rpc_request("service.stop", R"({"name":"svc"})", 2));
  EXPECT_THAT(reporter.lines, ElementsAre("svc stopped"));
  EXPECT_THAT(reporter.goals, ElementsAre("stop", "stop"));
}

// A failed call ends an operation with its error told in the step's
// message, and of the call's kind; the operation's own failures have none.
struct FailureCase {
  // Becomes part of the test's name, so it must be unique and hold only letters and digits.
  const char* name;
  bool stop;
  // Methods left out succeed, so the operation gets as far as the step under test.
  std::map<std::string, std::vector<Reply>> replies;
  std::string text;
  std::optional<RpcClientError> kind;
};

// Without it GoogleTest would print the raw bytes of the struct. It is found by argument-dependent
// lookup and so has to stay in the namespace of FailureCase.
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

// Lifecycle is already a testing::Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class Failures : public Lifecycle, public testing::WithParamInterface<FailureCase> {};

TEST_P(Failures, KeepTheKindOfTheCallThatFailed) {
  const auto& c = GetParam();
  FakeProcessManager fake(socket(), by_method(c.replies));
  // Calls the coroutines directly because start() and stop() reduce the result to text and lose
  // the kind.
  const Done done =
      zarn_test::run_sync(c.stop ? stop_operation(1s, reporter)
                                 : start_operation(1s, {zarn_proc_sdk::ActionSpec::create("a1", "x")}, reporter));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), c.text);
  EXPECT_EQ(done.error().kind(), c.kind);
}

// A null result counts as no result at all, so the poll that gets it fails as an invalid response.
const Reply status_fails = rpc_result("null");

// One case for each step that can fail. The texts tell the status calls apart: the query before a
// stop names the service, a poll does not. Stop cases that aim past the query therefore begin with
// a "running" reply. For the HTTP error the text carries the standard name of status 500, not the
// "Oops" that was sent.
INSTANTIATE_TEST_SUITE_P(
    Steps, Failures,
    testing::Values(
        FailureCase{"ActionSet",
                    false,
                    {{"action.set", {zarn_test::rpc_error(-32602, "bad spec")}}},
                    "action_set failed for a1: RPC error -32602: bad spec",
                    RpcClientError::Rpc},
        FailureCase{"ServiceSet",
                    false,
                    {{"service.set", {zarn_test::http_reply(500, "Oops", "disk full")}}},
                    "service_set failed for svc: Transport error: HTTP 500 Internal Server Error from /rpc: disk full",
                    RpcClientError::Transport},
        FailureCase{"ServiceRestart",
                    false,
                    {{"service.restart", {rpc_result(R"({"ok":true})")}}},
                    "service_restart failed for svc: Deserialization error: Failed to deserialize result: "
                    "missing field `job_id`",
                    RpcClientError::Deserialization},
        FailureCase{"StartPoll",
                    false,
                    {{"service.status", {status_fails}}},
                    "service_status failed: Invalid response: Response contains neither result nor error",
                    RpcClientError::InvalidResponse},
        FailureCase{"StartFailedState",
                    false,
                    {{"service.status", {state("failed")}}},
                    "svc: startup failed \u2014 state 'failed'",
                    std::nullopt},
        FailureCase{"StartTimeout",
                    false,
                    {{"service.status", {state("starting")}}},
                    "svc: startup timeout (1s)",
                    std::nullopt},
        FailureCase{"StopQuery",
                    true,
                    {{"service.status", {zarn_test::close_without_answer()}}},
                    "service_status failed for svc: Transport error: Request failed: end of stream",
                    RpcClientError::Transport},
        FailureCase{"ServiceStop",
                    true,
                    {{"service.status", {state("running")}},
                     {"service.stop", {zarn_test::rpc_error(-32601, "Method not found")}}},
                    "service_stop failed for svc: RPC error -32601: Method not found",
                    RpcClientError::Rpc},
        FailureCase{"StopPoll",
                    true,
                    {{"service.status", {state("running"), status_fails}}},
                    "service_status failed: Invalid response: Response contains neither result nor error",
                    RpcClientError::InvalidResponse},
        FailureCase{"StopFailedState",
                    true,
                    {{"service.status", {state("running"), state("error")}}},
                    "svc: stop failed \u2014 state 'error'",
                    std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
