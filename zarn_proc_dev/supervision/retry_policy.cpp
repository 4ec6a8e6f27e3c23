#include "zarn_proc_dev/supervision/retry_policy.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include <bits/chrono.h>

#include "zarn_proc_dev/waiting/duration.hpp"
#include "zarn_proc_sdk/protocol/service_records.hpp"

namespace zarn_proc_dev {

// Restart 1 skips the loop and gets the plain delay. With backoff, a delay of 1000 ms and a
// max_delay of 5000 ms, restart 4 doubles to 2000, 4000 and 8000, and the last line cuts that to
// 5000.
std::chrono::milliseconds RetryRules::delay_before(std::int64_t restart) const {
  std::chrono::milliseconds wait = delay;
  // Doubling stops at the cap, so it never overflows, and a wait of 0 stays 0.
  for (std::int64_t i = 1;
       backoff && i < restart && wait > std::chrono::milliseconds{0} && wait < std::min(max_delay, longest_wait); ++i) {
    wait = std::min(wait * 2, longest_wait);
  }
  return std::min(wait, max_delay);
}

std::chrono::milliseconds RetryRules::wait_before(std::int64_t restart, Clock::duration since_try_began) const {
  // Rounded up, so that a fraction of a millisecond cannot bring two tries too close: 30.4 ms
  // after the last start leaves 70. Once the floor has passed this is negative and the delay wins.
  const auto rest_of_floor = std::chrono::ceil<std::chrono::milliseconds>(shortest_retry_interval - since_try_began);
  return std::max(delay_before(restart), rest_of_floor);
}

RetryRules retry_rules(const zarn_proc_sdk::RetryPolicy& policy) {
  const auto duration_or = [](const std::optional<std::int64_t>& value, std::chrono::milliseconds fallback) {
    return value ? saturated(*value) : fallback;
  };
  RetryRules rules{
      .backoff = policy.backoff.value_or(false),
      .delay = duration_or(policy.delay_ms, default_retry_delay),
      .max_attempts = std::max<std::int64_t>(policy.max_attempts.value_or(default_max_attempts), 0),
      .max_delay = duration_or(policy.max_delay_ms, default_max_retry_delay),
      .stability_period = duration_or(policy.stability_period_ms, default_stability_period),
      .start_timeout = std::nullopt,
  };
  // No default here: an absent start timeout stays empty.
  if (policy.start_timeout_ms) rules.start_timeout = saturated(*policy.start_timeout_ms);
  return rules;
}

}  // namespace zarn_proc_dev
