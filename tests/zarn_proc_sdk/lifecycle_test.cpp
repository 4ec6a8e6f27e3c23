/*
 * Runs the start, stop and wait operations against a fake process manager and checks the requests
 * they send, the status or error they return, and what they tell a reporter. The Lifecycle fixture
 * points the environment at a socket in its own temporary directory, so a fake must listen there
 * before an operation connects. A test scripts the replies, runs the coroutine to its end on an
 * event loop, then reads the fake's recorded requests. States and Failures reuse the fixture with
 * tables of cases, and one test compares the documented table of states with the sets the
 * operations use.
 */
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/cases.hpp"
#include "support/error_values.hpp"
#include "support/fake_process_manager.hpp"
#include "support/rpc_messages.hpp"
#include "support/run_sync.hpp"
#include "zarn_proc_sdk/cancellation.hpp"
#include "zarn_proc_sdk/factory.hpp"
#include "zarn_proc_sdk/lifecycle.hpp"
#include "zarn_proc_sdk/protocol/states.hpp"

namespace {

using zarn_test::PrintTo;

using namespace std::chrono_literals;
using testing::ElementsAre;
using zarn_proc_sdk::Clock;
using zarn_proc_sdk::OperationFailure;
using zarn_proc_sdk::RpcClientError;
using zarn_proc_sdk::RpcErrorCode;
using zarn_proc_sdk::ServiceStatusOutput;
using zarn_test::by_method;
using zarn_test::code_of;
using zarn_test::ErrorValues;
using zarn_test::FakeProcessManager;
using zarn_test::on;
using zarn_test::Reply;
using zarn_test::rpc_request;
using zarn_test::rpc_result;
namespace methods = zarn_proc_sdk::methods;

// Keeps the texts in the order they come, and across operations: a test that runs several on one
// fixture finds the lines of all of them here.
class RecordingReporter final : public zarn_proc_sdk::Reporter {
 public:
  void line(std::string_view text) override { lines.emplace_back(text); }
  // The duration is dropped, so the tests can compare goals exactly without depending on timing.
  void waiting(std::string_view goal, Clock::duration) override { goals.emplace_back(goal); }
  std::vector<std::string> lines;
  std::vector<std::string> goals;
};

// What an operation ended with: "ok" or the error's text.
using Outcome = std::string;
using Done = zarn_proc_sdk::Result<zarn_proc_sdk::ServiceStatusOutput>;

// Reduces a result to one string, so that success and failure can be compared with a single
// expectation. The status of a success is lost; tests that need it call the coroutines below
// directly.
Outcome text_of(const Done& done) { return done ? "ok" : done.error().text(); }

// The pid is fixed at 42, which is where "pid: Some(42)" in the expected lines comes from.
Reply state(std::string_view name) { return rpc_result(ServiceStatusOutput{.pid = 42, .state = std::string(name)}); }

class Lifecycle : public testing::Test {
 protected:
  // connect_default() takes no path, so the variable is how it finds the fake. It is overwritten
  // for every test of the fixture, since each has its own directory.
  void SetUp() override { setenv("ZARN_PROC_SOCKET", socket().c_str(), 1); }
  std::string socket() const { return (dir_.path() / "pm.sock").string(); }

  Outcome start(zarn_proc_sdk::Timeout timeout, std::vector<zarn_proc_sdk::ActionSpec> specs = {}) {
    return text_of(zarn_test::run_sync(start_operation(timeout, std::move(specs), reporter)));
  }

  Outcome stop(zarn_proc_sdk::Timeout timeout) {
    return text_of(zarn_test::run_sync(stop_operation(timeout, reporter)));
  }

  // The coroutine is static and does not depend on a fixture object, but it keeps a reference to
  // the reporter, which must live until the operation has ended. The timeout and the specs are
  // taken by value and so live in the coroutine's frame.
  static boost::asio::awaitable<Done> start_operation(zarn_proc_sdk::Timeout timeout,
                                                      std::vector<zarn_proc_sdk::ActionSpec> specs,
                                                      RecordingReporter& reporter) {
    auto client = co_await zarn_proc_sdk::connect_default();
    // A failed connection ends in the same Result type as a failed operation, so the tests see it
    // as an ordinary error text.
    if (!client) co_return std::unexpected(std::move(client.error()));
    zarn_proc_sdk::ServiceConfig config{.context_name = "core", .service = {.name = "svc"}};
    co_return co_await zarn_proc_sdk::start_and_wait(*client, std::move(config), std::move(specs), "svc", timeout,
                                                     reporter);
  }

  // Takes a ReporterRef where start_operation takes the recording type itself; callers pass the
  // fixture's reporter to both.
  static boost::asio::awaitable<Done> stop_operation(zarn_proc_sdk::Timeout timeout,
                                                     zarn_proc_sdk::ReporterRef reporter) {
    auto client = co_await zarn_proc_sdk::connect_default();
    if (!client) co_return std::unexpected(std::move(client.error()));
    co_return co_await zarn_proc_sdk::stop_and_wait(*client, "svc", timeout, reporter);
  }

  // Despite its name this does not get in the way of the namespace alias: before "::" the language
  // looks up just namespaces, types and templates, so methods::service_status still works inside
  // the fixture's tests.
  std::vector<std::string> methods(const FakeProcessManager& fake) const {
    std::vector<std::string> found;
    for (const auto& exchange : fake.requests()) found.push_back(zarn_test::method_of(exchange));
    return found;
  }

  // A fixture's members outlive the locals of the test body, so a fake declared in a test is gone
  // before its directory is.
  zarn_test::TempDir dir_;
  RecordingReporter reporter;
};

TEST_F(Lifecycle, StartRegistersRestartsAndPollsUntilRunning) {
  // Three replies make three polls: "starting" and a status without a state both keep the wait
  // going, and "running" ends it. Other methods are not scripted here, and the test relies on
  // by_method to answer them with success.
  FakeProcessManager fake(socket(),
                          by_method({on(methods::service_status,
                                        {state("starting"), rpc_result(ServiceStatusOutput{}), state("running")})}));
  EXPECT_EQ(start(5s, {zarn_proc_sdk::ActionSpec::create("a1", "x"), zarn_proc_sdk::ActionSpec::create("a2", "y")}),
            "ok");
  // The order is part of the contract checked here: the actions first, in the order given, then
  // the service, then its restart, and the polls last.
  EXPECT_THAT(methods(fake), ElementsAre(methods::action_set.name, methods::action_set.name, methods::service_set.name,
                                         methods::service_restart.name, methods::service_status.name,
                                         methods::service_status.name, methods::service_status.name));
  const auto requests = fake.requests();
  // An ASSERT, because the lines below index the requests and would read past the end of a shorter
  // list.
  ASSERT_EQ(requests.size(), 7u);
  EXPECT_EQ(requests[0].body, rpc_request(methods::action_set.name, R"({"spec":{"name":"a1","script":"x"}})", 1));
  EXPECT_EQ(requests[1].body, rpc_request(methods::action_set.name, R"({"spec":{"name":"a2","script":"y"}})", 2));
  EXPECT_EQ(requests[2].body, rpc_request(methods::service_set.name,
                                          R"({"config":{"context_name":"core","service":{"name":"svc"}}})", 3));
  EXPECT_EQ(requests[3].body, rpc_request(methods::service_restart.name, R"({"name":"svc"})", 4));
  for (std::size_t i = 4; i < requests.size(); ++i) {
    // One client numbers its requests from 1, whatever their method, so the request at index 4 has
    // id 5 and the last, at index 6, has id 7.
    EXPECT_EQ(requests[i].body, rpc_request(methods::service_status.name, R"({"name":"svc"})", i + 1));
  }
  EXPECT_THAT(reporter.lines, ElementsAre("svc started (pid: Some(42))"));
  // One goal is reported for each poll of the wait, the successful one included.
  EXPECT_THAT(reporter.goals, ElementsAre("start", "start", "start"));
}

TEST_F(Lifecycle, OkCountsAsRunningAndAMissingPidShowsNone) {
  // The status has no pid, so the line shows None. Without specs no action_set is sent, and
  // registration begins with the service itself.
  FakeProcessManager fake(socket(),
                          by_method({on(methods::service_status, {rpc_result(ServiceStatusOutput{.state = "ok"})})}));
  EXPECT_EQ(start(5s), "ok");
  EXPECT_THAT(reporter.lines, ElementsAre("svc started (pid: None)"));
  EXPECT_THAT(methods(fake),
              ElementsAre(methods::service_set.name, methods::service_restart.name, methods::service_status.name));
}

// A state that never comes keeps both waits polling until their deadline,
// one poll every 500 ms plus the time of the poll itself.
TEST_F(Lifecycle, WaitsPollEveryHalfSecondUntilTheirDeadline) {
  // States are compared with their case: "Running" is neither "running" nor a stopped state. This
  // one reply therefore keeps both waits polling, and serves as the first status of the stop as
  // well.
  FakeProcessManager fake(socket(), by_method({on(methods::service_status, {state("Running")})}));
  struct Wait {
    const char* name;
    std::function<Outcome()> run;
    std::string outcome;
  };
  const Wait waits[] = {{"start", [&] { return start(3s); }, "svc: startup timeout (3s)"},
                        {"stop", [&] { return stop(3s); }, "svc: stop timeout (3s)"}};
  for (const auto& wait : waits) {
    SCOPED_TRACE(wait.name);
    // The fake goes on recording across both waits, so the second has to skip the requests of the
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
      // Clearing at each other method leaves the polls that follow the last one. For the stop this
      // removes the status query made before service_stop, which belongs to no polling interval.
      if (zarn_test::method_of(requests[i]) != methods::service_status.name) polls.clear();
      if (zarn_test::method_of(requests[i]) == methods::service_status.name) polls.push_back(requests[i].received);
    }
    // Needed before the arithmetic below: with a single poll the average would divide by zero, and
    // with none front() and back() would not be valid.
    ASSERT_GE(polls.size(), 3u);
    // The times are taken where the requests arrive. A poll that arrives late shortens the gap to
    // the next one, so 50 ms of the 500 ms are allowed for that.
    for (std::size_t i = 1; i < polls.size(); ++i) EXPECT_GE(polls[i] - polls[i - 1], 450ms);
    // As many polls as a 500 ms interval fits in their window, leaving each
    // poll 150 ms on a slow machine.
    const auto window = polls.back() - polls.front();
    // The average gap is the window divided by one less than the number of polls: six polls over
    // 2500 ms have five gaps of 500 ms. A single slow poll can thus pass, while a longer interval
    // throughout cannot.
    EXPECT_LE(window / (polls.size() - 1), 650ms);
  }
}

TEST_F(Lifecycle, ZeroTimeoutFailsAtTheFirstCheck) {
  FakeProcessManager fake(socket(), by_method({on(methods::service_status, {state("starting")})}));
  // Zero is a valid timeout, unlike a negative one: the operation ends as a timeout and not as a
  // refused argument.
  EXPECT_EQ(start(0s), "svc: startup timeout (0s)");
}

// The deadline is checked before each poll only: a poll that went out before
// it is judged like any other, however late its answer comes.
TEST_F(Lifecycle, APollStartedBeforeTheDeadlineCounts) {
  // The answer takes 1500 ms against timeouts of 1 s, so it arrives after the deadline although
  // its request went out before.
  const auto late = [](std::string_view name) {
    Reply reply = state(name);
    reply.delay = 1500ms;
    return reply;
  };
  FakeProcessManager fake(socket(), by_method({on(methods::service_status, {late("running")})}));
  EXPECT_EQ(start(1s), "ok");
  // The prompt "running" answers the query that stop makes first; the late "exited" is then the
  // answer to a poll, which is the one the deadline concerns.
  fake.set_script(by_method({on(methods::service_status, {state("running"), late("exited")})}));
  EXPECT_EQ(stop(1s), "ok");
  // A late answer counts when it is bad news too: the outcome is the failed state and not a
  // timeout.
  fake.set_script(by_method({on(methods::service_status, {late("failed")})}));
  EXPECT_EQ(start(1s), "svc: startup failed \u2014 state 'failed'");
}

TEST_F(Lifecycle, StopAsksStopsAndWaits) {
  // The first reply answers the query that decides whether to stop at all, and the other two
  // answer polls: "stopping" continues the wait and "halted" ends it.
  FakeProcessManager fake(
      socket(), by_method({on(methods::service_status, {state("running"), state("stopping"), state("halted")})}));
  EXPECT_EQ(stop(5s), "ok");
  EXPECT_THAT(methods(fake), ElementsAre(methods::service_status.name, methods::service_stop.name,
                                         methods::service_status.name, methods::service_status.name));
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].body, rpc_request(methods::service_stop.name, R"({"name":"svc"})", 2));
  EXPECT_THAT(reporter.lines, ElementsAre("svc stopped"));
  // Three status requests but two goals, because the query before the stop is not part of the
  // wait.
  EXPECT_THAT(reporter.goals, ElementsAre("stop", "stop"));
}

// Each operation returns the last status it read: the one that ended its
// wait, or for a service already stopped the first one.
TEST_F(Lifecycle, OperationsReturnTheLastStatusTheyRead) {
  // The pid matches that of state(), so comparing whole statuses shows that nothing but the
  // expected state differs.
  const auto with_pid = [](std::string state) { return ServiceStatusOutput{.pid = 42, .state = std::move(state)}; };
  FakeProcessManager fake(socket(), by_method({on(methods::service_status, {state("starting"), state("running")})}));
  const auto started = zarn_test::run_sync(start_operation(5s, {}, reporter));
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_EQ(*started, with_pid("running"));

  // A new script starts its list of replies afresh, but the requests recorded so far remain. That
  // is why the last part below counts from an earlier size.
  fake.set_script(by_method({on(methods::service_status, {state("running"), state("stopping"), state("halted")})}));
  const auto stopped = zarn_test::run_sync(stop_operation(5s, reporter));
  ASSERT_TRUE(stopped) << stopped.error().text();
  EXPECT_EQ(*stopped, with_pid("halted"));

  fake.set_script(by_method({on(methods::service_status, {state("exited")})}));
  const std::size_t earlier = fake.requests().size();
  const auto already = zarn_test::run_sync(stop_operation(5s, reporter));
  ASSERT_TRUE(already) << already.error().text();
  EXPECT_EQ(*already, with_pid("exited"));
  EXPECT_EQ(fake.requests().size(), earlier + 1);  // the one status query
  EXPECT_THAT(reporter.lines, ElementsAre("svc started (pid: Some(42))", "svc stopped", "svc is already stopped"));
}

// A timeout is any duration; its message shows it whole in its largest unit.
TEST_F(Lifecycle, TimeoutsOfAnyUnitAreKeptAndShown) {
  FakeProcessManager fake(socket(), by_method({on(methods::service_status, {state("running")})}));
  // The unit shown is the largest that leaves a whole number: 1000ms becomes 1s, 1500ms is not a
  // whole number of seconds and stays in milliseconds, and 2500us is not a whole number of
  // milliseconds. The service stays "running", so each stop runs into its timeout.
  const std::pair<Clock::duration, std::string> cases[] = {
      {0s, "svc: stop timeout (0s)"},         {1000ms, "svc: stop timeout (1s)"},
      {1500ms, "svc: stop timeout (1500ms)"}, {2500us, "svc: stop timeout (2500us)"},
      {7ns, "svc: stop timeout (7ns)"},
  };
  for (const auto& [timeout, message] : cases) {
    SCOPED_TRACE(message);
    const auto begin = Clock::now();
    const auto stopped = zarn_test::run_sync(stop_operation(timeout, reporter));
    const auto elapsed = Clock::now() - begin;
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().text(), message);
    EXPECT_EQ(stopped.error().operation_failure(), OperationFailure::Timeout);
    // Guards against rounding: had 1500ms been cut to whole seconds, the wait would end after 1 s
    // and fail here.
    EXPECT_GE(elapsed, timeout);
  }
}

// The longest durations mean no deadline, whether the clock cannot hold
// them or cannot reach them from now on.
TEST_F(Lifecycle, TheLongestTimeoutsMeanNoDeadline) {
  FakeProcessManager fake(socket(), by_method({on(methods::service_status, {state("starting"), state("running")})}));
  // A 64-bit count of nanoseconds cannot hold this many seconds, whereas Clock::duration::max()
  // below fits but overflows once added to the present time. Either overflow could produce a
  // deadline in the past. The "starting" reply forces another poll, so the deadline is consulted
  // more than once.
  EXPECT_EQ(start(std::chrono::seconds::max()), "ok");
  fake.set_script(by_method({on(methods::service_status, {state("starting"), state("running")})}));
  EXPECT_EQ(start(Clock::duration::max()), "ok");
  fake.set_script(by_method({on(methods::service_status, {state("running"), state("stopping"), state("exited")})}));
  EXPECT_EQ(stop(std::chrono::hours::max()), "ok");
  fake.set_script(by_method({on(methods::service_status, {state("running"), state("stopping"), state("exited")})}));
  EXPECT_EQ(stop(std::chrono::milliseconds::max()), "ok");
}

// A negative timeout is refused before anything is sent, by every operation.
TEST_F(Lifecycle, NegativeTimeoutsAreRefusedBeforeAnythingIsSent) {
  FakeProcessManager fake(socket(), by_method({on(methods::service_status, {state("running")})}));
  // Reaches the two waits directly, without registering, restarting or stopping first. The lambda
  // captures nothing: a coroutine would read captures through the lambda object, whereas its
  // parameters are kept in its own frame.
  const auto waits = [](zarn_proc_sdk::Timeout timeout, bool start) -> boost::asio::awaitable<Done> {
    auto client = co_await zarn_proc_sdk::connect_default();
    if (!client) co_return std::unexpected(std::move(client.error()));
    if (start) co_return co_await zarn_proc_sdk::wait_until_running(*client, "svc", timeout);
    co_return co_await zarn_proc_sdk::wait_until_stopped(*client, "svc", timeout);
  };
  struct Case {
    const char* name;
    std::function<Done()> run;
    std::string text;
  };
  // WaitToStop shows the limit of the range: seconds::min() is far below what a count of
  // nanoseconds can hold, and it is cut to the lowest 64-bit value, -9223372036854775808ns,
  // instead of wrapping to some other number.
  const Case cases[] = {
      {"Start", [&] { return zarn_test::run_sync(start_operation(-5s, {}, reporter)); },
       "svc: negative startup timeout (-5s)"},
      {"Stop", [&] { return zarn_test::run_sync(stop_operation(-1ms, reporter)); },
       "svc: negative stop timeout (-1ms)"},
      {"WaitToRun", [&] { return zarn_test::run_sync(waits(-1ns, true)); }, "svc: negative startup timeout (-1ns)"},
      {"WaitToStop", [&] { return zarn_test::run_sync(waits(std::chrono::seconds::min(), false)); },
       "svc: negative stop timeout (-9223372036854775808ns)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Done done = c.run();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(), c.text);
    EXPECT_EQ(zarn_test::values_of(done.error()), ErrorValues{.failure = OperationFailure::InvalidArgument});
  }
  // connect_default() has succeeded by then in all four cases, so this also shows that connecting
  // sends no request of its own.
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_TRUE(reporter.goals.empty());
}

// Cancelled by Asio's slot, a call or an operation ends as cancelled, with
// a value rather than the exception of a cancelled coroutine, wherever the
// cancellation finds it: in an exchange or between two polls.
TEST_F(Lifecycle, ACancelledOperationEndsAsCancelled) {
  // A request whose body contains "silent" gets no answer, which leaves its call waiting inside an
  // exchange. Requests for svc see a service that accepts the stop but stays "running", so that
  // operation would poll until its timeout.
  FakeProcessManager fake(socket(), [](const zarn_test::Exchange& exchange) {
    if (exchange.body.find("silent") != std::string::npos) return Reply{.never_answer = true};
    return zarn_test::method_of(exchange) == methods::service_stop.name
               ? rpc_result(zarn_proc_sdk::ServiceStopOutput{.cancelled = 0, .ok = true})
               : state("running");
  });
  const auto silent_call = []() -> boost::asio::awaitable<Done> {
    auto client = co_await zarn_proc_sdk::connect_default();
    if (!client) co_return std::unexpected(std::move(client.error()));
    co_return co_await client->service_status("silent");
  };
  // Runs one operation on an event loop of its own and cancels it after the given time, or before
  // the loop runs if that time is zero. Returns what the coroutine returned, and an error "not
  // ended" if it did not finish.
  const auto cancelled_after = [](boost::asio::awaitable<Done> operation, Clock::duration after) {
    boost::asio::io_context io(1);
    boost::asio::cancellation_signal cancel;
    std::optional<Done> done;
    bool threw = false;
    // The slot is bound to the completion handler, which is where co_spawn looks for it. A signal
    // emitted through it then reaches whatever the coroutine is waiting on. Terminal is the
    // cancellation type that such a coroutine accepts by default.
    boost::asio::co_spawn(
        io, std::move(operation),
        boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error, Done result) {
          threw = error != nullptr;
          done = std::move(result);
        }));
    boost::asio::steady_timer timer(io, after);
    if (after == Clock::duration::zero()) {
      cancel.emit(boost::asio::cancellation_type::terminal);  // before it has begun
    } else {
      timer.async_wait([&](boost::system::error_code) { cancel.emit(boost::asio::cancellation_type::terminal); });
    }
    // The loop returns as soon as no work is left, so a cancelled operation does not take 30 s.
    // The limit catches one that ignores the cancellation, as its own timeout is 60 s.
    io.run_for(30s);
    // The handler gets a null exception pointer if the coroutine returned normally, so this tells
    // an error value from an exception that got out.
    EXPECT_FALSE(threw);
    return done.value_or(Done(std::unexpected(zarn_proc_sdk::Error("not ended"))));
  };
  const ErrorValues cancelled{.os_error = std::errc::operation_canceled, .failure = OperationFailure::Cancelled};
  const auto call = cancelled_after(silent_call(), 300ms);
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().text(), "cancelled");
  EXPECT_EQ(zarn_test::values_of(call.error()), cancelled);
  // Before it has begun: Asio cancels its first exchange.
  const auto at_once = cancelled_after(stop_operation(60s, reporter), Clock::duration::zero());
  // The text names the step that was cut short: here the status query that comes before the stop.
  ASSERT_FALSE(at_once);
  EXPECT_EQ(at_once.error().text(), "service_status failed for svc: cancelled");
  EXPECT_EQ(zarn_test::values_of(at_once.error()), cancelled);
  // Between two polls, 200 ms into the wait.
  const auto stopped = cancelled_after(stop_operation(60s, reporter), zarn_proc_sdk::poll_interval + 200ms);
  ASSERT_FALSE(stopped);
  // This text comes from the pause between polls; a poll cut short would be told as a failed
  // service_status instead.
  EXPECT_EQ(stopped.error().text(), "waiting for svc to stop: cancelled");
  EXPECT_EQ(zarn_test::values_of(stopped.error()), cancelled);
}

// Where Asio throws its cancellation into a coroutine (at a wait that began
// after the cancellation came), the operation ends as cancelled all the
// same; any other exception passes.
TEST(Cancellation, AThrownCancellationEndsAsCancelled) {
  // With an error code it throws as a cancelled Asio wait would; with an empty code it returns a
  // status. One coroutine thus covers cancellation, a foreign exception and success.
  const auto throwing = [](boost::system::error_code code) -> boost::asio::awaitable<Done> {
    if (code) throw boost::system::system_error(code);
    co_return ServiceStatusOutput{};
  };
  const Done cancelled =
      zarn_test::run_sync(zarn_proc_sdk::detail::cancellable(throwing(boost::asio::error::operation_aborted)));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(zarn_test::values_of(cancelled.error()),
            (ErrorValues{.os_error = std::errc::operation_canceled, .failure = OperationFailure::Cancelled}));
  // A reset connection is not a cancellation, so its exception must reach the caller unchanged
  // instead of turning into an Error.
  EXPECT_THROW(zarn_test::run_sync(zarn_proc_sdk::detail::cancellable(throwing(boost::asio::error::connection_reset))),
               boost::system::system_error);
  EXPECT_TRUE(zarn_test::run_sync(zarn_proc_sdk::detail::cancellable(throwing({}))));
}

// What a reporter throws ends the operation as its failure, and a
// temporary reporter lives through the operation of its statement.
TEST_F(Lifecycle, AReporterThatThrowsFailsTheOperation) {
  struct Throwing final : zarn_proc_sdk::Reporter {
    // The count is kept outside the object, because the temporary reporter is gone by the time the
    // test looks at it. waiting() is not overridden, so a reporter need implement no more than
    // line().
    explicit Throwing(int& lines) : lines(lines) {}
    void line(std::string_view /*text*/) override {
      ++lines;
      throw std::runtime_error("no room for the line");
    }
    int& lines;
  };
  // With a service already stopped, the operation has just one line to report, after its first
  // query, and the exception comes from that line.
  FakeProcessManager fake(socket(), by_method({on(methods::service_status, {state("exited")})}));
  const auto stop_reporting_to_a_temporary = [](int& lines) -> boost::asio::awaitable<Done> {
    auto client = co_await zarn_proc_sdk::connect_default();
    if (!client) co_return std::unexpected(std::move(client.error()));
    // The temporary lives until the end of the full expression, and that includes the time for
    // which co_await suspends the coroutine. A reference to it therefore stays valid for the whole
    // operation.
    co_return co_await zarn_proc_sdk::stop_and_wait(*client, "svc", 5s, Throwing(lines));
  };
  int lines = 0;
  const Done done = zarn_test::run_sync(stop_reporting_to_a_temporary(lines));
  ASSERT_FALSE(done);
  EXPECT_EQ(lines, 1);
  EXPECT_EQ(done.error().text(), "no room for the line");
  EXPECT_EQ(zarn_test::values_of(done.error()), ErrorValues{.failure = OperationFailure::ReporterFailed});
}

// states.hpp's table, as the reference manual shows it, is what the
// operations read: one row a state, each of its cells the state's set.
TEST(StatesTable, IsWhatTheOperationsRead) {
  namespace states = zarn_proc_sdk::states;
  std::ifstream header(ZARN_STATES_HEADER);
  ASSERT_TRUE(header) << ZARN_STATES_HEADER;
  std::map<std::string, std::vector<std::string>> rows;
  for (std::string line; std::getline(header, line);) {
    // Keeps the rows of the table and drops its heading. A rule such as "/// |---|" fails the
    // first test, since no space follows its bar.
    if (!line.starts_with("/// | ") || line.starts_with("/// | State ")) continue;
    std::vector<std::string> cells;
    std::istringstream row(line.substr(std::string_view("/// |").size()));
    // Splits at the bars. Nothing follows the last bar, so getline finds no extra cell: "a | b |"
    // gives two cells and not three.
    for (std::string cell; std::getline(row, cell, '|');) {
      cell.erase(0, cell.find_first_not_of(' '));
      // For a cell of spaces the line above has already emptied the string; find_last_not_of then
      // returns npos, npos + 1 is 0, and erase(0) on an empty string does nothing.
      cell.erase(cell.find_last_not_of(' ') + 1);
      cells.push_back(cell);
    }
    ASSERT_EQ(cells.size(), 5u) << line;
    const std::string state = cells.front();
    // The first cell becomes the key and the remaining four are the columns: sent by
    // zarn_proc_dev, effect on a start, effect as the first status of a stop, and effect on the
    // wait of a stop.
    cells.erase(cells.begin());
    rows.emplace(state, cells);
  }
  const auto has = [](const auto& set, std::string_view state) {
    return std::find(set.begin(), set.end(), state) != set.end();
  };
  std::vector<std::string> named;
  for (const auto state : {states::created, states::starting, states::running, states::ok, states::stopping,
                           states::exited, states::halted, states::failed, states::error}) {
    // The table writes states in quotes, so the key for a state such as ok is "ok" with its quotes
    // included.
    named.push_back(fmt::format("\"{}\"", state));
    const auto row = rows.find(named.back());
    ASSERT_NE(row, rows.end()) << state;
    // The expected cells are worked out from the sets in the code, so a change to a set without
    // its row in the table, or the reverse, fails here. A state found in neither the success nor
    // the failure set is one that keeps the wait going.
    EXPECT_THAT(row->second, ElementsAre(has(states::sent_by_zarn_proc_dev, state) ? "yes" : "no",
                                         has(states::started, state)        ? "started"
                                         : has(states::start_failed, state) ? "fails"
                                                                            : "waits",
                                         has(states::already_stopped, state) ? "already stopped" : "stops it",
                                         has(states::stopped, state)       ? "stopped"
                                         : has(states::stop_failed, state) ? "fails"
                                                                           : "waits"))
        << state;
  }
  // The row for unlisted states and for a status without one has no constant, so its key and cells
  // are spelled out.
  named.push_back("other, none");
  EXPECT_THAT(rows["other, none"], ElementsAre("no", "waits", "stops it", "waits"));
  std::vector<std::string> all;
  for (const auto& [state, row] : rows) all.push_back(state);
  // The lookups above show that the listed states have rows; this comparison also catches a row
  // whose state is not in the list.
  EXPECT_THAT(all, testing::UnorderedElementsAreArray(named));
}

// What to_config() makes starts a service in one argument, and neither form
// needs a reporter.
TEST_F(Lifecycle, ARegistrationStartsWithoutAReporter) {
  // The first "running" ends the wait of the start, the second is the first status of the stop,
  // and "exited" ends the wait of the stop.
  FakeProcessManager fake(
      socket(), by_method({on(methods::service_status, {state("running"), state("running"), state("exited")})}));
  zarn_proc_sdk::ServiceDefinition definition("core", "svc", "", "", "");
  definition.add_action(zarn_proc_sdk::ActionSpec::create("a1", "x"));
  const auto operations = [](zarn_proc_sdk::ServiceRegistration registration) -> boost::asio::awaitable<Done> {
    auto client = co_await zarn_proc_sdk::connect_default();
    if (!client) co_return std::unexpected(std::move(client.error()));
    auto started = co_await zarn_proc_sdk::start_and_wait(*client, std::move(registration), 5s);
    // Returning here keeps a failed start from being hidden behind the result of the stop.
    if (!started) co_return started;
    co_return co_await zarn_proc_sdk::stop_and_wait(*client, "svc", std::chrono::milliseconds{1500});
  };
  auto operation = operations(zarn_proc_sdk::to_config(std::move(definition)));
  const auto done = zarn_test::run_sync(std::move(operation));
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->state, "exited");
  EXPECT_THAT(methods(fake),
              ElementsAre(methods::action_set.name, methods::service_set.name, methods::service_restart.name,
                          methods::service_status.name, methods::service_status.name, methods::service_stop.name,
                          methods::service_status.name));
  const auto requests = fake.requests();
  // The service refers to its action by name alone; the script was sent before, in the action_set
  // request with id 1.
  EXPECT_EQ(requests[1].body,
            rpc_request(methods::service_set.name,
                        R"({"config":{"context_name":"core","service":{"actions":["a1"],"name":"svc"}}})", 2));
  EXPECT_EQ(requests[2].body, rpc_request(methods::service_restart.name, R"({"name":"svc"})", 3));
  EXPECT_TRUE(reporter.lines.empty());
}

// An operation raced against a timer with || ends when the timer does, and
// leaves nothing behind; so does a call whose answer does not come.
TEST_F(Lifecycle, ARaceWithATimerCancelsOperationsAndCalls) {
  using namespace boost::asio::experimental::awaitable_operators;
  FakeProcessManager fake(socket(), by_method({on(methods::service_status, {state("running")})}));
  // Returns which side finished first: 0 for the operation or call, 1 for the timer. The value 9
  // lies outside both and marks a failed connection. The timer is made after connecting, so the
  // deadline does not include that step.
  const auto race = [](Clock::duration deadline, bool silent_call) -> boost::asio::awaitable<std::size_t> {
    auto client = co_await zarn_proc_sdk::connect_default();
    if (!client) co_return 9;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
    if (silent_call) {
      zarn_proc_sdk::ServiceStatusInput query{.name = "svc"};
      auto raced = co_await (client->service_status(std::move(query)) || timer.async_wait(boost::asio::use_awaitable));
      co_return raced.index();
    }
    auto raced =
        co_await (zarn_proc_sdk::stop_and_wait(*client, "svc", 60s) || timer.async_wait(boost::asio::use_awaitable));
    co_return raced.index();
  };
  // run_sync's event loop ends once no work is left on it: a loser that
  // went on polling, or left a connection open, would keep it for 60 s.
  auto begin = Clock::now();
  auto operation = race(1200ms, false);
  EXPECT_EQ(zarn_test::run_sync(std::move(operation)), 1u);  // the timer won
  EXPECT_LT(Clock::now() - begin, 10s);
  EXPECT_GE(fake.requests().size(), 3u);  // the status, the stop and the first polls

  // Now no request is answered, so the call can end in time only by being cancelled in the middle
  // of its exchange.
  fake.set_script([](const auto&) { return Reply{.never_answer = true}; });
  begin = Clock::now();
  auto call = race(300ms, true);
  EXPECT_EQ(zarn_test::run_sync(std::move(call)), 1u);
  EXPECT_LT(Clock::now() - begin, 10s);  // not the exchange limit of 30 s
}

// How the operations read each state, row by row as states.hpp tells it.
enum class Start { started, fails, waits };
// What a stop does with the first status it reads: return it at once, or send service_stop and
// wait.
enum class FirstStatus { already_stopped, stops };
enum class StopWait { stopped, fails, waits };
// One state with its three readings. They are independent of each other: the same state can count
// as stopped in the first query and yet not end the wait after a stop.
struct StateRow {
  std::optional<std::string> state;  // none: a status without one
  Start start;
  FirstStatus first;
  StopWait stop;
};

// GoogleTest finds this by the type of its argument and uses it to show a row in its messages.
void PrintTo(const StateRow& row, std::ostream* out) { *out << row.state.value_or("none"); }

// The parameter comes in through WithParamInterface because Lifecycle already derives from
// testing::Test; TestWithParam would bring in a second copy of that base.
class States : public Lifecycle, public testing::WithParamInterface<StateRow> {
 protected:
  // For a row without a state the status is empty altogether, so it has no pid either.
  Reply reply() const { return GetParam().state ? state(*GetParam().state) : rpc_result(ServiceStatusOutput{}); }
};

TEST_P(States, AreReadAsDocumented) {
  const StateRow& row = GetParam();
  // Counts from an offset, because the fake serves all three parts of the test and keeps the
  // requests of each.
  const auto count = [](const FakeProcessManager& fake, std::size_t from, std::string_view method) {
    const auto requests = fake.requests();
    return std::count_if(requests.begin() + static_cast<std::ptrdiff_t>(from), requests.end(),
                         [&](const auto& exchange) { return zarn_test::method_of(exchange) == method; });
  };
  // start_and_wait: the state, then "ok" for a wait to end on.
  FakeProcessManager fake(socket(), by_method({on(methods::service_status, {reply(), state("ok")})}));
  const auto started = zarn_test::run_sync(start_operation(10s, {}, reporter));
  switch (row.start) {
    case Start::started:
      ASSERT_TRUE(started) << started.error().text();
      // The row's own state, and not the "ok" scripted after it, shows that the wait ended on the
      // first poll.
      EXPECT_EQ(started->state, row.state);
      break;
    case Start::fails:
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().failed_state(), row.state);
      break;
    case Start::waits:
      ASSERT_TRUE(started) << started.error().text();
      EXPECT_EQ(started->state, "ok");
      break;
  }
  // stop_and_wait's first status, then "exited".
  fake.set_script(by_method({on(methods::service_status, {reply(), state("exited")})}));
  std::size_t from = fake.requests().size();
  const auto first = zarn_test::run_sync(stop_operation(10s, reporter));
  ASSERT_TRUE(first) << first.error().text();
  // A service found already stopped gets no service_stop, and the status returned is the one just
  // read. Otherwise one stop is sent and the wait ends on "exited".
  EXPECT_EQ(count(fake, from, methods::service_stop.name), row.first == FirstStatus::stops ? 1 : 0);
  EXPECT_EQ(first->state, row.first == FirstStatus::stops ? std::optional<std::string>("exited") : row.state);
  // stop_and_wait's wait: "running", the state, then "exited".
  fake.set_script(by_method({on(methods::service_status, {state("running"), reply(), state("exited")})}));
  // The script begins with "running" so that the stop is sent for every row, and the row's state
  // is then met inside the wait.
  from = fake.requests().size();
  const auto stopped = zarn_test::run_sync(stop_operation(10s, reporter));
  switch (row.stop) {
    case StopWait::stopped:
      ASSERT_TRUE(stopped) << stopped.error().text();
      EXPECT_EQ(stopped->state, row.state);
      // Two status requests: the first query and the poll that read the row's state. In the
      // waiting case a third follows, which reads "exited".
      EXPECT_EQ(count(fake, from, methods::service_status.name), 2);
      break;
    case StopWait::fails:
      ASSERT_FALSE(stopped);
      EXPECT_EQ(stopped.error().failed_state(), row.state);
      break;
    case StopWait::waits:
      ASSERT_TRUE(stopped) << stopped.error().text();
      EXPECT_EQ(stopped->state, "exited");
      EXPECT_EQ(count(fake, from, methods::service_status.name), 3);
      break;
  }
}

namespace states = zarn_proc_sdk::states;

// The created row shows why the columns are kept apart: as the first status it means already
// stopped, but in the wait after a stop the replies running, created, exited take three status
// requests and end on "exited". Failed and error are not stopped states either, so a stop is still
// sent for them. "Running" stands for unknown states, and the status without a state is named
// None, as a test name cannot be empty.
INSTANTIATE_TEST_SUITE_P(
    Table, States,
    testing::Values(
        StateRow{std::string(states::created), Start::waits, FirstStatus::already_stopped, StopWait::waits},
        StateRow{std::string(states::starting), Start::waits, FirstStatus::stops, StopWait::waits},
        StateRow{std::string(states::running), Start::started, FirstStatus::stops, StopWait::waits},
        StateRow{std::string(states::ok), Start::started, FirstStatus::stops, StopWait::waits},
        StateRow{std::string(states::stopping), Start::waits, FirstStatus::stops, StopWait::waits},
        StateRow{std::string(states::exited), Start::waits, FirstStatus::already_stopped, StopWait::stopped},
        StateRow{std::string(states::halted), Start::waits, FirstStatus::already_stopped, StopWait::stopped},
        StateRow{std::string(states::failed), Start::fails, FirstStatus::stops, StopWait::fails},
        StateRow{std::string(states::error), Start::fails, FirstStatus::stops, StopWait::fails},
        StateRow{"Running", Start::waits, FirstStatus::stops, StopWait::waits},
        StateRow{std::nullopt, Start::waits, FirstStatus::stops, StopWait::waits}),
    [](const auto& info) { return info.param.state.value_or("None"); });

// A failed call ends an operation with its error told in the step's
// message, and of the call's kind; the operation's own failures have none.
struct FailureCase {
  const char* name;
  // True runs the stop operation, false the start operation with one action, a1.
  bool stop;
  // Lists just the methods that matter to the case; the steps before the failing one rely on
  // by_method's own replies.
  std::vector<zarn_test::MethodReplies> replies;
  std::string text;
  ErrorValues values;
};

class Failures : public Lifecycle, public testing::WithParamInterface<FailureCase> {};

TEST_P(Failures, KeepTheValuesOfTheCallThatFailed) {
  const auto& c = GetParam();
  FakeProcessManager fake(socket(), by_method(c.replies));
  // One second is long enough for the cases that fail at a step, and it is the value that
  // StartTimeout expects in its message.
  const Done done =
      zarn_test::run_sync(c.stop ? stop_operation(1s, reporter)
                                 : start_operation(1s, {zarn_proc_sdk::ActionSpec::create("a1", "x")}, reporter));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), c.text);
  EXPECT_EQ(zarn_test::values_of(done.error()), c.values);
}

// A result of JSON null is read as no result at all, which makes the response invalid, although
// HTTP and JSON are both in order.
const Reply status_fails = rpc_result("null");

// The cases follow the steps of a start, then those of a stop. The text tells a failed query from
// a failed poll: the query before a stop reads "service_status failed for svc", a poll just
// "service_status failed". In ServiceSet the peer's reason "Oops" does not appear; the text has
// the standard phrase for 500. ActionSet builds its body with id 1, as action_set is the first
// request of the client.
INSTANTIATE_TEST_SUITE_P(
    Steps, Failures,
    testing::Values(
        FailureCase{"ActionSet",
                    false,
                    {on(methods::action_set,
                        {zarn_test::http_reply(200, "OK",
                                               zarn_test::rpc_error_body(RpcErrorCode::InvalidParams, "bad spec", 1,
                                                                         R"({"at":"script"})"))})},
                    R"(action_set failed for a1: RPC error -32602: bad spec (data: {"at":"script"}))",
                    {.kind = RpcClientError::Rpc,
                     .rpc_code = code_of(RpcErrorCode::InvalidParams),
                     .rpc_message = "bad spec",
                     .rpc_data = R"({"at":"script"})"}},
        FailureCase{"ServiceSet",
                    false,
                    {on(methods::service_set, {zarn_test::http_reply(500, "Oops", "disk full")})},
                    "service_set failed for svc: Transport error: HTTP 500 Internal Server Error from /rpc: disk full",
                    {.kind = RpcClientError::Transport, .http_status = 500}},
        FailureCase{"ServiceRestart",
                    false,
                    {on(methods::service_restart, {rpc_result(R"({"ok":true})")})},
                    "service_restart failed for svc: Deserialization error: Failed to deserialize result: "
                    "missing field `job_id`",
                    {.kind = RpcClientError::Deserialization}},
        FailureCase{"StartPoll",
                    false,
                    {on(methods::service_status, {status_fails})},
                    "service_status failed: Invalid response: Response contains neither result nor error",
                    {.kind = RpcClientError::InvalidResponse}},
        FailureCase{"StartFailedState",
                    false,
                    {on(methods::service_status, {state("failed")})},
                    "svc: startup failed \u2014 state 'failed'",
                    {.failure = OperationFailure::FailedState, .failed_state = "failed"}},
        FailureCase{"StartTimeout",
                    false,
                    {on(methods::service_status, {state("starting")})},
                    "svc: startup timeout (1s)",
                    {.failure = OperationFailure::Timeout}},
        FailureCase{"StopQuery",
                    true,
                    {on(methods::service_status, {zarn_test::close_without_answer()})},
                    "service_status failed for svc: Transport error: Request failed: end of stream",
                    {.kind = RpcClientError::Transport}},
        FailureCase{
            "ServiceStop",
            true,
            {on(methods::service_status, {state("running")}),
             on(methods::service_stop, {zarn_test::rpc_error(RpcErrorCode::MethodNotFound, "Method not found")})},
            "service_stop failed for svc: RPC error -32601: Method not found",
            {.kind = RpcClientError::Rpc,
             .rpc_code = code_of(RpcErrorCode::MethodNotFound),
             .rpc_message = "Method not found"}},
        FailureCase{"StopPoll",
                    true,
                    {on(methods::service_status, {state("running"), status_fails})},
                    "service_status failed: Invalid response: Response contains neither result nor error",
                    {.kind = RpcClientError::InvalidResponse}},
        FailureCase{"StopFailedState",
                    true,
                    {on(methods::service_status, {state("running"), state("error")})},
                    "svc: stop failed \u2014 state 'error'",
                    {.failure = OperationFailure::FailedState, .failed_state = "error"}}),
    zarn_test::case_name);

}  // namespace
