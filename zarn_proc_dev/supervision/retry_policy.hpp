#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "zarn_proc_dev/waiting/duration.hpp"
#include "zarn_proc_sdk/protocol/service_records.hpp"

namespace zarn_proc_dev {

// What an action's retry policy leaves out.
inline constexpr std::chrono::milliseconds default_retry_delay{1000};
inline constexpr std::int64_t default_max_attempts = 3;
inline constexpr std::chrono::milliseconds default_max_retry_delay{60000};
inline constexpr std::chrono::milliseconds default_stability_period{10000};

// Tries of one action are at least this far apart, from the start of one to
// the start of the next, whatever delay_ms says: a program that fails at
// once cannot make the manager spin.
inline constexpr std::chrono::milliseconds shortest_retry_interval{100};

// When and how often an action that ended is started again.
struct RetryRules {
  bool backoff = false;
  std::chrono::milliseconds delay{};
  std::int64_t max_attempts = 0;  // restarts in a row; the first start is not one
  std::chrono::milliseconds max_delay{};
  std::chrono::milliseconds stability_period{};  // up this long: the count starts again
  std::optional<std::chrono::milliseconds> start_timeout;

  // The wait before restart number `restart` (from 1) of a row: `delay`,
  // doubled for each further restart with backoff, never above `max_delay`.
  [[nodiscard]] std::chrono::milliseconds delay_before(std::int64_t restart) const;

  // The wait before restart number `restart` of a row, when the try before
  // it began `since_try_began` ago: delay_before(restart), but long enough
  // that the tries are shortest_retry_interval apart.
  [[nodiscard]] std::chrono::milliseconds wait_before(std::int64_t restart, Clock::duration since_try_began) const;
};

[[nodiscard]] RetryRules retry_rules(const zarn_proc_sdk::RetryPolicy& policy);

}  // namespace zarn_proc_dev
