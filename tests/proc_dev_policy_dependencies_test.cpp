// The dependencies between services, as zarn_proc_dev acts on them with
// real programs: requirements started first, conflicts stopped, wants
// started, "after" waited for, failures passed on and cycles refused.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/proc_dev_policies.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using Clock = std::chrono::steady_clock;
namespace sdk = zarn_test::sdk;
using zarn_test::count_of;
using zarn_test::Policies;

// The monotonic clock in milliseconds, as the placeholder records its starts.
std::int64_t monotonic_ms() {
  // On Linux steady_clock reads CLOCK_MONOTONIC, which all processes of a host share, so this
  // value can be subtracted from a start time that another process recorded.
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// Only the app is restarted. That base runs at all shows that the app's start brought it up.
TEST_F(Policies, ARegisteredRequirementStartsFirst) {
  const auto path = sock("base");
  // The socket opens 300 ms after base starts, and the health check on it ties "running" to an
  // answer there. The start period of 5000 ms leaves ample room for the checks that fail until
  // then.
  auto base = placeholder_spec("base", "--listen " + path + " --listen-after 300");
  base.health_checks = {
      {sdk::HealthCheck{.health_check_policy = sdk::HealthCheckPolicy{.interval_ms = 50, .start_period_ms = 5000},
                        .openrpc_socket = path}}};
  register_service("base", {base});
  register_service("app", {placeholder_spec("app")}, requiring({"base"}));
  restart("app");
  EXPECT_EQ(await_state("app", "running").state, "running");
  EXPECT_EQ(status("base").state, "running");
  const auto base_start = await_starts("base", 1);
  const auto app_start = await_starts("app", 1);
  // Guards the indexing below, and shows that base was started once.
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
  // The first start is run 1, so run 2 proves that the second restart really ran the app again and
  // had the chance to repeat the message.
  EXPECT_EQ(await_restarts("app", 1).current_run_id, 2);
  EXPECT_EQ(count_of(zarn_test::read_file(output()), "app requires ghost, which is not registered"), 1u);
}

// A rival that is slow to stop is gone before the service starts.
TEST_F(Policies, ConflictsAreStoppedAndWantsStarted) {
  // Only a rival that ignores SIGTERM makes the order visible: it holds out for the full 1000 ms,
  // so an app started too early would show in the recorded times.
  auto rival = placeholder_spec("rival", "--ignore-term");
  rival.stop_timeout_ms = 1000;
  register_service("rival", {rival});
  register_service("friend", {placeholder_spec("friend")});
  restart("rival");
  // The pid is noted while the rival runs, to check the process itself later and not just the
  // reported state.
  const int rival_pid = await_serving("rival", "rival");
  ASSERT_GT(rival_pid, 0);
  register_service("app", {placeholder_spec("app")}, depending({.conflicts = {{"rival"}}, .wants = {{"friend"}}}));
  // Taken before the restart, so the measured gap includes the whole stop: asked at 5000, the app
  // may start at 6000 at the earliest.
  const auto asked = monotonic_ms();
  restart("app");
  EXPECT_EQ(await_state("app", "running").state, "running");
  // A rival that had to be killed still counts as exited, not failed, because the stop was asked
  // for.
  EXPECT_EQ(status("rival").state, "exited");
  EXPECT_FALSE(zarn_test::process_alive(rival_pid));
  const auto app_start = await_starts("app", 1);
  ASSERT_EQ(app_start.size(), 1u);
  // The rival ignores SIGTERM: it went at its stop timeout, and only then did the app start.
  EXPECT_GE(app_start[0] - asked, 1000);
  EXPECT_THAT(zarn_test::read_file(log_of("rival")), HasSubstr("did not stop in time"));
  // Awaited, not read at once: the test does not demand that a wanted service is up before the app
  // is.
  EXPECT_EQ(await_state("friend", "running").state, "running");
}

TEST_F(Policies, AFailedRequirementFailsTheService) {
  // /bin/false exits with status 1 at once, so base can never satisfy the app.
  register_service("base", {action("broken", "/bin/false")});
  register_service("app", {placeholder_spec("app")}, requiring({"base"}));
  restart("app");
  // Also ends on "running", so that an app wrongly started fails the next check at once instead of
  // using up the wait.
  const auto settled =
      await_status("app", [](const Status& seen) { return seen.state == "failed" || seen.state == "running"; });
  EXPECT_EQ(settled.state, std::string("failed"));
  EXPECT_EQ(status("base").state, "failed");
  EXPECT_THAT(zarn_test::read_file(output()), HasSubstr("app failed: required service base is failed"));
  // The placeholder writes its record when it starts, so a missing file means that it never ran.
  EXPECT_FALSE(fs::exists(record_of("app"))) << "the app was started anyway";
}

// "after" starts nothing, but waits while the other service is starting.
TEST_F(Policies, AfterWaitsWhileTheOtherIsStarting) {
  const auto path = sock("base");
  // The 700 ms delay keeps base in "starting" long enough for the app's restart to arrive
  // meanwhile.
  auto base = placeholder_spec("base", "--listen " + path + " --listen-after 700");
  base.health_checks = {
      {sdk::HealthCheck{.health_check_policy = sdk::HealthCheckPolicy{.interval_ms = 50, .start_period_ms = 5000},
                        .openrpc_socket = path}}};
  register_service("base", {base});
  register_service("app", {placeholder_spec("app")}, depending({.after = {{"base"}}}));
  restart("base");
  // The precondition of the test: were base already running, the app would have nothing to wait
  // for and the rest would prove nothing.
  ASSERT_EQ(status("base").state, "starting");
  restart("app");
  EXPECT_EQ(await_state("app", "running").state, "running");
  // Read without waiting, since base must have left "starting" before the app could start.
  EXPECT_EQ(status("base").state, "running");
  const auto base_start = await_starts("base", 1);
  const auto app_start = await_starts("app", 1);
  ASSERT_EQ(base_start.size(), 1u);
  ASSERT_EQ(app_start.size(), 1u);
  EXPECT_GE(app_start[0] - base_start[0], 700);
}

// The cycle mixes two kinds of edge, a requirement one way and an "after" the other, so both must
// be followed to find it. It is reported when a is started, and the path begins and ends with that
// service.
TEST_F(Policies, ADependencyCycleFails) {
  register_service("a", {placeholder_spec("a")}, requiring({"b"}));
  register_service("b", {placeholder_spec("b")}, depending({.after = {{"a"}}}));
  restart("a");
  EXPECT_EQ(await_state("a", "failed").state, "failed");
  EXPECT_THAT(zarn_test::read_file(output()), HasSubstr("dependency cycle: a -> b -> a"));
}

}  // namespace
