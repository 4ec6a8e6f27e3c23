// Durations from peers at their extremes: every computation with them stays
// in range (the asan suite runs these under UndefinedBehaviorSanitizer).
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/cases.hpp"
#include "zarn_proc_dev/supervision/action_check.hpp"
#include "zarn_proc_dev/supervision/health_check.hpp"
#include "zarn_proc_dev/supervision/retry_policy.hpp"
#include "zarn_proc_dev/waiting/duration.hpp"
#include "zarn_proc_sdk/protocol/json_write.hpp"

namespace {

using zarn_test::PrintTo;

using namespace std::chrono_literals;
using zarn_proc_dev::Clock;
using zarn_proc_dev::longest_wait;

// The two ends of what a 64-bit field can hold, used below both as durations in milliseconds and
// as plain counts.
constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t least = std::numeric_limits<std::int64_t>::min();

// `given` is a raw count of milliseconds, as a peer may write it, and `taken` is the wait it must
// become.
struct SaturationCase {
  std::int64_t given;
  std::chrono::milliseconds taken;
};

class Saturation : public testing::TestWithParam<SaturationCase> {};

TEST_P(Saturation, KeepsEveryDeadlineInRange) {
  // Negative counts become 0, counts above longest_wait become longest_wait, and those in between
  // stay as they are.
  const auto taken = zarn_proc_dev::saturated(GetParam().given);
  EXPECT_EQ(taken, GetParam().taken);
  // The clock is read once, so that the difference below is exactly the wait and holds no time
  // spent between two readings.
  const auto now = Clock::now();
  const auto deadline = zarn_proc_dev::deadline_after(taken, now);
  EXPECT_GE(deadline, now);
  // A wait that was clipped once must not be shortened again: the whole of it lies between now and
  // the deadline, compared in the clock's own unit.
  EXPECT_EQ(deadline - now, std::chrono::duration_cast<Clock::duration>(taken));
  // From the last instant of the clock there is no room for a wait, so the sum has to stay at that
  // instant rather than wrap into the past. With a wait of 0 it is the same instant anyway.
  EXPECT_EQ(zarn_proc_dev::deadline_after(taken, Clock::time_point::max()), Clock::time_point::max());
}

// The rows stand on both sides of each bound. 10'000'000'000'000 ms fits its 64-bit count, but in
// nanoseconds it would be 10^19, more than the roughly 9.22 * 10^18 that a signed 64-bit count
// holds, so it must be clipped before it is converted.
INSTANTIATE_TEST_SUITE_P(Extremes, Saturation,
                         testing::Values(SaturationCase{most, longest_wait},
                                         SaturationCase{10'000'000'000'000, longest_wait},
                                         SaturationCase{longest_wait.count() + 1, longest_wait},
                                         SaturationCase{longest_wait.count(), longest_wait}, SaturationCase{5, 5ms},
                                         SaturationCase{0, 0ms}, SaturationCase{-1, 0ms}, SaturationCase{least, 0ms}));

// Here the durations skip saturated(): deadline_after clips by itself, so the largest one ends at
// longest_wait and the most negative one at now, not before it.
TEST(Saturation, DeadlinesFromTheLargestDurations) {
  const auto now = Clock::now();
  EXPECT_EQ(zarn_proc_dev::deadline_after(std::chrono::milliseconds::max(), now),
            now + std::chrono::duration_cast<Clock::duration>(longest_wait));
  EXPECT_EQ(zarn_proc_dev::deadline_after(std::chrono::milliseconds::min(), now), now);
}

struct BackoffCase {
  zarn_proc_sdk::RetryPolicy policy;
  // Counted from 1: restart 1 waits the plain delay, and the doubling begins with restart 2.
  std::int64_t restart;
  std::chrono::milliseconds wait;
};

// A row as its policy and restart, the same in every run (its bytes are not).
void PrintTo(const BackoffCase& c, std::ostream* out) {
  *out << zarn_proc_sdk::json::to_json(c.policy) << " restart " << c.restart;
}

class Backoff : public testing::TestWithParam<BackoffCase> {};

TEST_P(Backoff, NeverOverflows) {
  // With backoff the wait is the delay doubled restart - 1 times and held to the maximum: 100 ms
  // with a maximum of 400 gives 100, 200, 400 and then stays at 400.
  EXPECT_EQ(zarn_proc_dev::retry_rules(GetParam().policy).delay_before(GetParam().restart), GetParam().wait);
}

// A policy with the three values that a row varies. The other fields are at their largest, so that
// retry_rules has to take those extremes in every row too.
zarn_proc_sdk::RetryPolicy policy(bool backoff, std::int64_t delay, std::int64_t max_delay) {
  zarn_proc_sdk::RetryPolicy policy;
  policy.backoff = backoff;
  policy.delay_ms = delay;
  policy.max_delay_ms = max_delay;
  policy.max_attempts = most;
  policy.stability_period_ms = most;
  policy.start_timeout_ms = most;
  return policy;
}

// Restart 63 of a 1 ms delay would be 2^62 ms, which still fits 64 bits but lies far beyond
// longest_wait. For restart `most` the power itself cannot be computed, so the doubling has to
// stop at the cap. A delay of 0 stays 0 however often it doubles, and without backoff restart 7
// waits as long as the first.
INSTANTIATE_TEST_SUITE_P(
    Extremes, Backoff,
    testing::Values(BackoffCase{policy(true, most, most), most, longest_wait},
                    BackoffCase{policy(true, 1, most), most, longest_wait},
                    BackoffCase{policy(true, 1, most), 63, longest_wait},
                    BackoffCase{policy(false, most, most), most, longest_wait},
                    BackoffCase{policy(true, 100, 400), 1, 100ms}, BackoffCase{policy(true, 100, 400), 2, 200ms},
                    BackoffCase{policy(true, 100, 400), 3, 400ms}, BackoffCase{policy(true, 100, 400), most, 400ms},
                    BackoffCase{policy(false, 100, 400), 7, 100ms}, BackoffCase{policy(true, 0, 0), most, 0ms},
                    BackoffCase{policy(true, 0, 400), most, 0ms}));

TEST(Extremes, HealthPoliciesAndRetryRulesSaturate) {
  zarn_proc_sdk::HealthCheck check;
  check.tcp_port = 80;
  check.health_check_policy = zarn_proc_sdk::HealthCheckPolicy{
      .interval_ms = most, .retries = most, .start_period_ms = most, .timeout_ms = most};
  const auto rules = zarn_proc_dev::parse_health_check(check, "health_checks[0]");
  ASSERT_TRUE(rules) << rules.error();
  EXPECT_EQ(rules->interval, longest_wait);
  EXPECT_EQ(rules->timeout, zarn_proc_dev::longest_probe_timeout);  // a probe has a ceiling of its own
  EXPECT_EQ(rules->start_period, longest_wait);
  // Retries are a count, not a duration, so they pass through unclipped.
  EXPECT_EQ(rules->retries, most);
  const auto retry = zarn_proc_dev::retry_rules(policy(true, most, most));
  EXPECT_EQ(retry.stability_period, longest_wait);
  EXPECT_EQ(retry.start_timeout, longest_wait);
}

// `change` turns an acceptable spec into the one that the row is about.
struct CheckCase {
  const char* name;
  std::function<void(zarn_proc_sdk::ActionSpec&)> change;
  std::string refusal;  // empty: accepted
};

class ActionChecks : public testing::TestWithParam<CheckCase> {};

TEST_P(ActionChecks, RefuseWhatCannotBeActedOn) {
  // Each row gets a fresh spec, so that a refusal can only come from what the row changed.
  auto spec = zarn_proc_sdk::ActionSpec::create("a", "/bin/true");
  GetParam().change(spec);
  const auto checked = zarn_proc_dev::checked_health_rules(spec);
  if (GetParam().refusal.empty()) {
    EXPECT_TRUE(checked.has_value()) << checked.error();
  } else {
    // This has to end the test when it fails, since error() may not be called on a result that
    // holds a value.
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), GetParam().refusal);
  }
}

// The port is taken as 64 bits wide, so that 0 and 65536 reach the check as they are instead of
// wrapping into 16 bits.
zarn_proc_sdk::HealthCheck probe_of_port(std::int64_t port) {
  zarn_proc_sdk::HealthCheck check;
  check.tcp_port = port;
  return check;
}

// Too large and negative are treated differently: the largest durations are accepted, to be
// clipped later, while a negative one is refused by its field's name, although saturated() alone
// would make it 0.
INSTANTIATE_TEST_SUITE_P(
    Rows, ActionChecks,
    testing::Values(
        CheckCase{"LargestStopTimeout", [](auto& spec) { spec.stop_timeout_ms = most; }, ""},
        CheckCase{"NegativeStopTimeout", [](auto& spec) { spec.stop_timeout_ms = least; },
                  "`stop_timeout_ms` must be 0 or more, not -9223372036854775808"},
        CheckCase{"LargestRetryPolicy", [](auto& spec) { spec.retry_policy = policy(true, most, most); }, ""},
        CheckCase{"NegativeStabilityPeriod",
                  [](auto& spec) {
                    spec.retry_policy = policy(true, 1, 1);
                    // Set after policy() has filled in acceptable values, so that this is the only
                    // field to refuse.
                    spec.retry_policy->stability_period_ms = -1;
                  },
                  "`retry_policy.stability_period_ms` must be 0 or more, not -1"},
        CheckCase{"NegativeMaxAttempts",
                  [](auto& spec) {
                    spec.retry_policy = policy(true, 1, 1);
                    spec.retry_policy->max_attempts = -3;
                  },
                  "`retry_policy.max_attempts` must be 0 or more, not -3"},
        CheckCase{"NegativeStartTimeout",
                  [](auto& spec) {
                    spec.retry_policy = policy(true, 1, 1);
                    spec.retry_policy->start_timeout_ms = -1;
                  },
                  "`retry_policy.start_timeout_ms` must be 0 or more, not -1"},
        CheckCase{"NegativeProbeTimeout",
                  [](auto& spec) {
                    auto check = probe_of_port(80);
                    check.health_check_policy = zarn_proc_sdk::HealthCheckPolicy{.timeout_ms = -1};
                    // The bad check comes second, behind a good one, so the refusal must carry
                    // index 1 and not just the first.
                    spec.health_checks = std::vector{probe_of_port(81), check};
                  },
                  "`health_checks[1].health_check_policy.timeout_ms` must be 0 or more, not -1"},
        CheckCase{"PortOutOfRange", [](auto& spec) { spec.health_checks = std::vector{probe_of_port(65536)}; },
                  "`health_checks[0].tcp_port` must be from 1 to 65535, not 65536"},
        CheckCase{"PortZero", [](auto& spec) { spec.health_checks = std::vector{probe_of_port(0)}; },
                  "`health_checks[0].tcp_port` must be from 1 to 65535, not 0"},
        CheckCase{"PortsAtTheBounds",
                  [](auto& spec) {
                    spec.health_checks = std::vector{probe_of_port(1), probe_of_port(65535)};
                  },
                  ""},
        CheckCase{
            "TwoProbes",
            [](auto& spec) {
              auto check = probe_of_port(80);
              // The port is already set, so this makes two probes in one check. The next row names
              // none, and both break the same rule.
              check.http_url = "http://127.0.0.1/";
              spec.health_checks = std::vector{check};
            },
            "`health_checks[0]` must name exactly one of http_url, openrpc_http_url, openrpc_socket and tcp_port"},
        CheckCase{
            "NoProbe", [](auto& spec) { spec.health_checks = std::vector{zarn_proc_sdk::HealthCheck{}}; },
            "`health_checks[0]` must name exactly one of http_url, openrpc_http_url, openrpc_socket and tcp_port"},
        CheckCase{"HttpsUrl",
                  [](auto& spec) {
                    // Built without probe_of_port: a port beside the URL would break the rule of
                    // exactly one probe as well.
                    zarn_proc_sdk::HealthCheck check;
                    check.http_url = "https://127.0.0.1/";
                    spec.health_checks = std::vector{check};
                  },
                  "`health_checks[0].http_url` must be an http:// URL"},
        CheckCase{"NamedHost",
                  [](auto& spec) {
                    zarn_proc_sdk::HealthCheck check;
                    check.openrpc_http_url = "http://example.invalid:8080/rpc";
                    spec.health_checks = std::vector{check};
                  },
                  "`health_checks[0].openrpc_http_url` must name its host by an IP address or as localhost"}),
    zarn_test::case_name);

// The floors and caps that the manual gives, at their exact values, read
// from what the policies compute rather than waited out.
TEST(Bounds, AreThoseOfTheManual) {
  zarn_proc_sdk::RetryPolicy doubling;
  doubling.backoff = true;
  const auto backoff = zarn_proc_dev::retry_rules(doubling);
  EXPECT_EQ(backoff.delay_before(1), 1000ms);
  // Five doublings of the default 1000 ms give 32000; the sixth would give 64000, which the
  // default maximum cuts to 60000.
  EXPECT_EQ(backoff.delay_before(6), 32000ms);
  EXPECT_EQ(backoff.delay_before(7), 60000ms) << "the default max_delay_ms";
  EXPECT_EQ(backoff.delay_before(most), 60000ms);

  // Two tries begin at least 100 ms apart, from the start of one.
  zarn_proc_sdk::RetryPolicy at_once;
  // With no delay of its own, the policy leaves only the floor between tries to be seen.
  at_once.delay_ms = 0;
  const auto retry = zarn_proc_dev::retry_rules(at_once);
  EXPECT_EQ(retry.wait_before(1, 0ms), 100ms);
  // The second argument is the time since the last try began, and it counts towards the floor: 100
  // - 30 leaves 70 ms. Once 100 ms have passed the wait is 0, never negative.
  EXPECT_EQ(retry.wait_before(1, 30ms), 70ms);
  EXPECT_EQ(retry.wait_before(1, 100ms), 0ms);
  EXPECT_EQ(retry.wait_before(1, 5s), 0ms);

  // And two probes of one check.
  const std::pair<std::optional<std::int64_t>, std::chrono::milliseconds> intervals[] = {
      {0, 100ms}, {1, 100ms}, {99, 100ms}, {100, 100ms}, {101, 101ms}, {std::nullopt, 1000ms}};
  // Intervals below 100 ms are raised to it and 101 is kept, so the floor does not round. With no
  // interval given the default of 1000 ms applies.
  for (const auto& [given, taken] : intervals) {
    auto check = probe_of_port(80);
    check.health_check_policy = zarn_proc_sdk::HealthCheckPolicy{.interval_ms = given};
    const auto rules = zarn_proc_dev::parse_health_check(check, "health_checks[0]");
    ASSERT_TRUE(rules) << rules.error();
    // The -1 only marks the row without an interval in a failure's message.
    EXPECT_EQ(rules->interval, taken) << given.value_or(-1);
  }
}

}  // namespace
