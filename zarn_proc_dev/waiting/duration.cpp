/*
 * Clamps waits to 0..longest_wait and turns them into deadlines that stay within the clock's
 * range.
 */
#include "zarn_proc_dev/waiting/duration.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace zarn_proc_dev {

std::chrono::milliseconds saturated(std::int64_t count) {
  return std::chrono::milliseconds(std::clamp<std::int64_t>(count, 0, longest_wait.count()));
}

Clock::time_point deadline_after(std::chrono::milliseconds wait, Clock::time_point from) {
  const auto step =
      std::chrono::duration_cast<Clock::duration>(std::clamp(wait, std::chrono::milliseconds{0}, longest_wait));
  // Compared by subtraction, because from + step could itself overflow; step is never negative, so
  // max() - step cannot.
  if (from > Clock::time_point::max() - step) return Clock::time_point::max();
  return from + step;
}

}  // namespace zarn_proc_dev
