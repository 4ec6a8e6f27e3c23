#include <cstdlib>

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
using zarn_test::by_method;
using zarn_test::FakeProcessManager;
using zarn_test::Reply;
using zarn_test::rpc_result;

class RecordingReporter final : public zarn_proc_sdk::Reporter {
 public:
  void line(std::string_view text) override { lines.emplace_back(text); }
  void waiting(std::string_view goal, Clock::duration) override { goals.emplace_back(goal); }
  std::vector<std::string> lines;
  std::vector<std::string> goals;
};

// What an operation ended with: "ok" or the error's text.
using Outcome = std::string;

Reply state(std::string_view name) { return rpc_result(fmt::format(R"({{"state":"{}","pid":42}})", name)); }

class Lifecycle : public testing::Test {
 protected:
  void SetUp() override { setenv("ZARN_PROC_SOCKET", socket().c_str(), 1); }
  std::string socket() const { return (dir_.path() / "pm.sock").string(); }

  Outcome start(std::chrono::seconds timeout, std::vector<zarn_proc_sdk::ActionSpec> specs = {}) {
    return zarn_test::run_sync(start_operation(timeout, std::move(specs), reporter));
  }

  Outcome stop(std::chrono::seconds timeout) { return zarn_test::run_sync(stop_operation(timeout, reporter)); }

  static boost::asio::awaitable<Outcome> start_operation(std::chrono::seconds timeout,
                                                         std::vector<zarn_proc_sdk::ActionSpec> specs,
                                                         RecordingReporter& reporter) {
    auto client = co_await zarn_proc_sdk::connect_default();
    if (!client) co_return client.error().text();
    zarn_proc_sdk::ServiceConfig config{.context_name = "core", .service = {.name = "svc"}};
    auto done =
        co_await zarn_proc_sdk::start_and_wait(*client, std::move(config), std::move(specs), "svc", timeout, reporter);
    co_return done ? "ok" : done.error().text();
  }

  static boost::asio::awaitable<Outcome> stop_operation(std::chrono::seconds timeout, RecordingReporter& reporter) {
    auto client = co_await zarn_proc_sdk::connect_default();
    if (!client) co_return client.error().text();
    auto done = co_await zarn_proc_sdk::stop_and_wait(*client, "svc", timeout, reporter);
    co_return done ? "ok" : done.error().text();
  }

  std::vector<std::string> methods(const FakeProcessManager& fake) const {
    std::vector<std::string> found;
    for (const auto& exchange : fake.requests()) found.push_back(zarn_test::method_of(exchange));
    return found;
  }

  zarn_test::TempDir dir_;
  RecordingReporter reporter;
};

TEST_F(Lifecycle, StartRegistersRestartsAndPollsUntilRunning) {
  FakeProcessManager fake(socket(),
                          by_method({{"service.status", {state("starting"), rpc_result("{}"), state("running")}}}));
  EXPECT_EQ(start(5s, {zarn_proc_sdk::ActionSpec::create("a1", "x"), zarn_proc_sdk::ActionSpec::create("a2", "y")}),
            "ok");
  EXPECT_THAT(methods(fake), ElementsAre("action.set", "action.set", "service.set", "service.restart", "service.status",
                                         "service.status", "service.status"));
  const auto requests = fake.requests();
  for (std::size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(zarn_test::id_of(requests[i]), std::int64_t(i + 1));
  EXPECT_EQ(zarn_test::params_of(requests[0]), R"({"spec":{"name":"a1","script":"x"}})");
  EXPECT_EQ(zarn_test::params_of(requests[2]), R"({"config":{"context_name":"core","service":{"name":"svc"}}})");
  EXPECT_EQ(zarn_test::params_of(requests[3]), R"({"name":"svc"})");
  EXPECT_EQ(zarn_test::params_of(requests[4]), R"({"name":"svc"})");
  EXPECT_THAT(reporter.lines, ElementsAre("svc started (pid: Some(42))"));
  EXPECT_THAT(reporter.goals, ElementsAre("start", "start", "start"));
}

TEST_F(Lifecycle, OkCountsAsRunningAndAMissingPidShowsNone) {
  FakeProcessManager fake(socket(), by_method({{"service.status", {rpc_result(R"({"state":"ok"})")}}}));
  EXPECT_EQ(start(5s), "ok");
  EXPECT_THAT(reporter.lines, ElementsAre("svc started (pid: None)"));
  EXPECT_THAT(methods(fake), ElementsAre("service.set", "service.restart", "service.status"));
}

TEST_F(Lifecycle, StartTimesOutPollingAboutTwiceASecond) {
  FakeProcessManager fake(socket(), by_method({{"service.status", {state("Running")}}}));
  const auto begin = Clock::now();
  EXPECT_EQ(start(2s), "svc: startup timeout (2s)");
  const auto elapsed = Clock::now() - begin;
  EXPECT_GE(elapsed, 2s);
  EXPECT_LT(elapsed, 10s);  // ends at the deadline, not a whole exchange limit later
  std::vector<Clock::time_point> polls;
  for (const auto& exchange : fake.requests()) {
    if (zarn_test::method_of(exchange) == "service.status") polls.push_back(exchange.received);
  }
  // Never faster than every 500 ms; a slow machine may fit fewer polls.
  ASSERT_GE(polls.size(), 3u);
  ASSERT_LE(polls.size(), 6u);
  for (std::size_t i = 1; i < polls.size(); ++i) EXPECT_GE(polls[i] - polls[i - 1], 450ms);
}

TEST_F(Lifecycle, ZeroTimeoutFailsAtTheFirstCheck) {
  FakeProcessManager fake(socket(), by_method({{"service.status", {state("starting")}}}));
  EXPECT_EQ(start(0s), "svc: startup timeout (0s)");
}

// The deadline is checked before each poll only: a poll that went out before
// it is judged like any other, however late its answer comes.
TEST_F(Lifecycle, APollStartedBeforeTheDeadlineCounts) {
  const auto late = [](std::string_view name) {
    Reply reply = state(name);
    reply.delay = 1500ms;
    return reply;
  };
  FakeProcessManager fake(socket(), by_method({{"service.status", {late("running")}}}));
  EXPECT_EQ(start(1s), "ok");
  fake.set_script(by_method({{"service.status", {state("running"), late("exited")}}}));
  EXPECT_EQ(stop(1s), "ok");
  fake.set_script(by_method({{"service.status", {late("failed")}}}));
  EXPECT_EQ(start(1s), "svc: startup failed \u2014 state 'failed'");
}

TEST_F(Lifecycle, StopAsksStopsAndWaits) {
  FakeProcessManager fake(socket(),
                          by_method({{"service.status", {state("running"), state("stopping"), state("halted")}}}));
  EXPECT_EQ(stop(5s), "ok");
  EXPECT_THAT(methods(fake), ElementsAre("service.status", "service.stop", "service.status", "service.status"));
  const auto requests = fake.requests();
  EXPECT_EQ(zarn_test::params_of(requests[1]), R"({"name":"svc"})");
  EXPECT_THAT(reporter.lines, ElementsAre("svc stopped"));
  EXPECT_THAT(reporter.goals, ElementsAre("stop", "stop"));
}

TEST_F(Lifecycle, StopTimesOutWhenNeverStopped) {
  FakeProcessManager fake(socket(), by_method({{"service.status", {state("Exited")}}}));
  const auto begin = Clock::now();
  EXPECT_EQ(stop(1s), "svc: stop timeout (1s)");
  EXPECT_GE(Clock::now() - begin, 1s);
  EXPECT_THAT(methods(fake), testing::Contains("service.stop"));
}

}  // namespace
