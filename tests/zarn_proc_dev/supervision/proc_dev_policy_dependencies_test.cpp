// The dependencies between services, as zarn_proc_dev acts on them with
// real programs: requirements started first, conflicts stopped, wants
// started, "after" waited for, failures passed on and cycles refused.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/cases.hpp"
#include "support/proc_dev_policies.hpp"

namespace {

using zarn_test::PrintTo;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;
using Clock = std::chrono::steady_clock;
namespace sdk = zarn_proc_sdk;
using zarn_test::count_of;
using zarn_test::Policies;

// The monotonic clock in milliseconds, as the placeholder records its starts.
std::int64_t monotonic_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// The app waits until base answers, which base does some time after it
// started: a requirement is started by the app's start; "after" starts
// nothing, but waits while the other service is starting.
struct WaitCase {
  const char* name;
  sdk::ServiceDependencies dependencies;  // the app's, on base
  bool base_started_first;                // base is restarted, and starting, before the app
  int answers_after_ms;                   // how long after its start base listens
};

class WaitsForTheOther : public Policies, public testing::WithParamInterface<WaitCase> {};

TEST_P(WaitsForTheOther, UntilItAnswers) {
  const auto& row = GetParam();
  const auto path = sock("base");
  auto base = placeholder_spec("base", fmt::format("--listen {} --listen-after {}", path, row.answers_after_ms));
  base.health_checks = {
      {sdk::HealthCheck{.health_check_policy = sdk::HealthCheckPolicy{.interval_ms = 50, .start_period_ms = 5000},
                        .openrpc_socket = path}}};
  register_service("base", {base});
  register_service("app", {placeholder_spec("app")}, depending(row.dependencies));
  if (row.base_started_first) {
    restart("base");
    ASSERT_EQ(status("base").state, "starting");
  }
  restart("app");
  EXPECT_EQ(await_state("app", "running").state, "running");
  EXPECT_EQ(status("base").state, "running");
  const auto base_start = await_starts("base", 1);
  const auto app_start = await_starts("app", 1);
  ASSERT_EQ(base_start.size(), 1u);
  ASSERT_EQ(app_start.size(), 1u);
  EXPECT_GE(app_start[0] - base_start[0], row.answers_after_ms);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaitsForTheOther,
    testing::Values(WaitCase{"ARegisteredRequirementStartsFirst", {.requires_ = {{"base"}}}, false, 300},
                    WaitCase{"AfterWaitsWhileTheOtherIsStarting", {.after = {{"base"}}}, true, 700}),
    zarn_test::case_name);

TEST_F(Policies, AnUnregisteredRequirementIsReportedOnceAndDoesNotBlock) {
  register_service("app", {placeholder_spec("app")}, requiring({"ghost"}));
  restart("app");
  EXPECT_EQ(await_state("app", "running").state, "running");
  restart("app");
  EXPECT_EQ(await_restarts("app", 1).current_run_id, 2);
  EXPECT_EQ(count_of(zarn_test::read_file(output()), "app requires ghost, which is not registered"), 1u);
}

// What was reported is kept for the requirements of the service's present
// definition alone, not for every name it ever required: a requirement
// dropped and named again is reported again.
TEST_F(Policies, ARequirementDroppedAndNamedAgainIsReportedAgain) {
  const auto set_and_restart = [&](const std::string& required, std::int64_t restarts) {
    register_service("app", {placeholder_spec("app")}, requiring({required}));
    restart("app");
    EXPECT_EQ(await_restarts("app", restarts).state, "running") << required;
  };
  set_and_restart("ghost", 0);
  set_and_restart("ghost", 1);
  set_and_restart("spectre", 2);
  set_and_restart("ghost", 3);
  const auto said = zarn_test::read_file(output());
  EXPECT_EQ(count_of(said, "app requires ghost, which is not registered"), 2u) << said;
  EXPECT_EQ(count_of(said, "app requires spectre, which is not registered"), 1u) << said;
}

// A stop ends the wait for a dependency at once, however long the
// dependency would take: here one that is never healthy. What it requires
// is not stopped with it.
TEST_F(Policies, AStopEndsTheWaitForADependencyAtOnce) {
  auto base = placeholder_spec("base");
  base.health_checks = {
      {sdk::HealthCheck{.health_check_policy = sdk::HealthCheckPolicy{.interval_ms = 100, .start_period_ms = 600000},
                        .openrpc_socket = sock("nobody-listens")}}};
  register_service("base", {base});
  register_service("app", {placeholder_spec("app")}, requiring({"base"}));
  restart("app");
  // Once base runs, nothing of it changes any more that the wait would see.
  const int base_pid = pid_of(await_status("base", [](const Status& seen) { return seen.pid.has_value(); }));
  ASSERT_FALSE(await_record("base", base_pid).empty());
  ASSERT_EQ(status("app").state, "starting");
  stop("app");
  EXPECT_EQ(await_state("app", "exited", 10s).state, "exited");
  EXPECT_EQ(status("base").state, "starting");
  EXPECT_FALSE(fs::exists(record_of("app"))) << "the app was started anyway";
}

// A rival that is slow to stop is gone before the service starts.
TEST_F(Policies, ConflictsAreStoppedAndWantsStarted) {
  auto rival = placeholder_spec("rival", "--ignore-term");
  rival.stop_timeout_ms = 1000;
  register_service("rival", {rival});
  register_service("friend", {placeholder_spec("friend")});
  restart("rival");
  const int rival_pid = await_serving("rival", "rival");
  ASSERT_GT(rival_pid, 0);
  register_service("app", {placeholder_spec("app")}, depending({.conflicts = {{"rival"}}, .wants = {{"friend"}}}));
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
  EXPECT_EQ(await_state("friend", "running").state, "running");
}

// Else the two would stop and start each other for ever.
TEST_F(Policies, AServiceThatConflictsWithOneItsStartWouldStartFails) {
  register_service("c", {placeholder_spec("c")});
  register_service("b", {placeholder_spec("b")}, requiring({"c"}));
  register_service("direct", {placeholder_spec("direct")}, depending({.conflicts = {{"c"}}, .wants = {{"c"}}}));
  register_service("through", {placeholder_spec("through")}, depending({.conflicts = {{"c"}}, .wants = {{"b"}}}));
  for (const auto& [name, chain] : {std::pair{"direct", "direct -> c"}, std::pair{"through", "through -> b -> c"}}) {
    restart(name);
    EXPECT_EQ(await_state(name, "failed").state, "failed") << name;
    EXPECT_THAT(
        zarn_test::read_file(output()),
        HasSubstr(fmt::format("{} failed: {} conflicts with c, which its start would start: {}\n", name, name, chain)));
    EXPECT_FALSE(fs::exists(record_of(name))) << name << " was started anyway";
  }
  EXPECT_EQ(status("b").state, "created");
  EXPECT_EQ(status("c").state, "created");
}

TEST_F(Policies, AFailedRequirementFailsTheService) {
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

TEST_F(Policies, ADependencyCycleFails) {
  register_service("a", {placeholder_spec("a")}, requiring({"b"}));
  register_service("b", {placeholder_spec("b")}, depending({.after = {{"a"}}}));
  restart("a");
  EXPECT_EQ(await_state("a", "failed").state, "failed");
  EXPECT_THAT(zarn_test::read_file(output()), HasSubstr("dependency cycle: a -> b -> a"));
}

// A running service set again to wait for others is looked at by that
// definition at its next start: the cycle it closes fails that start.
TEST_F(Policies, ACycleSetWhileRunningFailsTheNextStart) {
  register_service("a", {placeholder_spec("a")});
  restart("a");
  ASSERT_EQ(await_state("a", "running").state, "running");
  register_service("b", {placeholder_spec("b")}, depending({.after = {{"a"}}}));
  register_service("a", {placeholder_spec("a")}, requiring({"b"}));
  restart("a");
  EXPECT_EQ(await_state("a", "failed").state, "failed");
  EXPECT_THAT(zarn_test::read_file(output()), HasSubstr("dependency cycle: a -> b -> a"));
}

// A run is one definition, its service's and its actions' as they were when
// it began: what is set while it waits for a dependency counts from the
// next restart.
TEST_F(Policies, WhatIsSetWhileARunWaitsCountsFromTheNextRun) {
  const auto path = sock("base");
  auto base = placeholder_spec("base", fmt::format("--listen {} --listen-after 2000", path));
  base.health_checks = {
      {sdk::HealthCheck{.health_check_policy = sdk::HealthCheckPolicy{.interval_ms = 50, .start_period_ms = 20000},
                        .openrpc_socket = path}}};
  register_service("base", {base});
  register_service("app", {placeholder_spec("first")}, requiring({"base"}));
  restart("app");
  // Meanwhile its action gets another log filter, and the service another action.
  auto first = placeholder_spec("first");
  first.env = std::map<std::string, std::string>{{"ZARN_LOG", "first=trace"}};
  set_action(first);
  register_service("app", {placeholder_spec("second")}, requiring({"base"}));
  ASSERT_EQ(status("base").state, "starting") << "base was up before app was set again";

  const int pid = pid_of(await_state("app", "running"));
  EXPECT_EQ(await_record("first", pid)["ZARN_LOG"], "first=debug");
  EXPECT_FALSE(fs::exists(record_of("second"))) << "the run took the action set while it waited";

  restart("app");
  const int next = pid_of(await_restarts("app", 1));
  EXPECT_FALSE(await_record("second", next).empty()) << "the next run did not take the new definition";
}

// The look for cycles follows a run that waits by what it waits for. a began
// to wait for b; a set without dependencies since, and b set to come after
// a, would wait for each other for ever: b's start fails instead, and a
// starts once b has stopped starting.
TEST_F(Policies, AStartWhoseWaitWouldCloseACycleFails) {
  const auto path = sock("b");
  auto slow = placeholder_spec("b", fmt::format("--listen {} --listen-after 2000", path));
  slow.health_checks = {
      {sdk::HealthCheck{.health_check_policy = sdk::HealthCheckPolicy{.interval_ms = 50, .start_period_ms = 20000},
                        .openrpc_socket = path}}};
  register_service("b", {slow});
  register_service("a", {placeholder_spec("a")}, depending({.after = {{"b"}}}));
  restart("b");
  restart("a");
  register_service("a", {placeholder_spec("a")});
  register_service("b", {slow}, depending({.after = {{"a"}}}));
  ASSERT_EQ(status("b").state, "starting") << "b was up before the test set it again";
  ASSERT_FALSE(fs::exists(record_of("a"))) << "a did not wait for b";
  restart("b");
  EXPECT_EQ(await_state("b", "failed").state, "failed");
  EXPECT_THAT(zarn_test::read_file(output()), HasSubstr("b failed: dependency cycle: b -> a -> b\n"));
  EXPECT_EQ(await_state("a", "running").state, "running");
}

}  // namespace
