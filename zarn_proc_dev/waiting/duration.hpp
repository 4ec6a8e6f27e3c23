#pragma once

#include <chrono>
#include <cstdint>

// Durations that peers give in milliseconds. Any value from 0 to the
// largest 64-bit integer is accepted; what lies beyond `longest_wait` is
// taken as `longest_wait`, so that no deadline computed from it can leave
// the clock's range.
namespace zarn_proc_dev {

using Clock = std::chrono::steady_clock;

// About a hundred years: in effect, never.
inline constexpr std::chrono::milliseconds longest_wait{3'155'760'000'000};

// `count` milliseconds, at most longest_wait; a negative count counts as 0.
[[nodiscard]] std::chrono::milliseconds saturated(std::int64_t count);

// `from` + `wait`, never past the clock's last point.
[[nodiscard]] Clock::time_point deadline_after(std::chrono::milliseconds wait, Clock::time_point from = Clock::now());

}  // namespace zarn_proc_dev
