// Limits that zarn_proc_dev puts on what peers ask for.
#include <cstdint>
#include <optional>

#include <gtest/gtest.h>

#include "support/cases.hpp"
#include "zarn_proc_dev/supervision/health_check.hpp"

namespace {

using zarn_test::PrintTo;

using namespace std::chrono_literals;

struct ProbeTimeoutCase {
  const char* name;
  // Unset and zero are different inputs: with no value the parsed timeout is 1000 ms, while an
  // explicit 0 stays 0.
  std::optional<std::int64_t> timeout_ms;
  std::chrono::milliseconds taken;
};

class ProbeTimeouts : public testing::TestWithParam<ProbeTimeoutCase> {};

TEST_P(ProbeTimeouts, HaveACeiling) {
  zarn_proc_sdk::HealthCheck check{};
  check.tcp_port = 80;
  // The policy must exist before the timeout is written through it, so even the row without a
  // timeout parses a policy that is present.
  check.health_check_policy = zarn_proc_sdk::HealthCheckPolicy{};
  check.health_check_policy->timeout_ms = GetParam().timeout_ms;
  const auto rules = zarn_proc_dev::parse_health_check(check, "health_checks[0]");
  // Stops the test here on a refusal, since the next line reads the parsed rules.
  ASSERT_TRUE(rules) << rules.error();
  EXPECT_EQ(rules->timeout, GetParam().taken);
}

// Values above 60000 are lowered, not refused: 60001 and INT64_MAX both give 60000 ms.
INSTANTIATE_TEST_SUITE_P(Cases, ProbeTimeouts,
                         testing::Values(ProbeTimeoutCase{"Absent", std::nullopt, 1000ms},
                                         ProbeTimeoutCase{"Zero", 0, 0ms}, ProbeTimeoutCase{"Given", 5000, 5000ms},
                                         ProbeTimeoutCase{"AtTheCeiling", 60000, 60000ms},
                                         ProbeTimeoutCase{"JustAbove", 60001, 60000ms},
                                         ProbeTimeoutCase{"Largest", INT64_MAX, 60000ms}),
                         zarn_test::case_name);

}  // namespace
