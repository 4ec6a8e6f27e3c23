#pragma once

#include <chrono>
#include <limits>
#include <optional>
#include <ratio>
#include <type_traits>
#include <utility>

/// @file
/// How long the operations wait, on which clock.

namespace zarn_proc_sdk {

/// The clock of the waits' deadlines.
using Clock = std::chrono::steady_clock;

/// How long an operation of lifecycle.hpp waits for the process manager to
/// report the state it waits for: any `std::chrono` duration of whole units,
/// from hours to nanoseconds (cast one with a floating count first), which
/// converts to it implicitly and exactly. One too long for Clock to count,
/// such as `std::chrono::seconds::max()`, means no deadline. An operation
/// refuses a negative one before it sends anything.
class Timeout {
 public:
  /// `timeout` as it is, or no deadline when Clock cannot count that long. Never fails.
  template <class Rep, class Period>
  requires std::is_integral_v<Rep> && std::ratio_greater_equal_v<Period, Clock::period>
  constexpr Timeout(std::chrono::duration<Rep, Period> timeout) noexcept  // NOLINT(google-explicit-constructor)
      : negative_(std::cmp_less(timeout.count(), 0)),
        bounded_(fits(timeout)),
        duration_(bounded_    ? std::chrono::duration_cast<Clock::duration>(timeout)
                  : negative_ ? Clock::duration::min()
                              : Clock::duration::max()) {}

  /// Whether the timeout is below zero, which the operations refuse.
  [[nodiscard]] constexpr bool negative() const noexcept { return negative_; }
  /// The timeout on Clock, the longest or shortest there is when it does not fit. Never fails.
  [[nodiscard]] constexpr Clock::duration duration() const noexcept { return duration_; }
  /// The deadline of a wait that starts at `start`; none when the timeout is
  /// too long for Clock to reach from there. Never fails.
  [[nodiscard]] constexpr std::optional<Clock::time_point> deadline_from(Clock::time_point start) const noexcept {
    if (!bounded_ || (!negative_ && duration_ > Clock::time_point::max() - start)) return std::nullopt;
    return start + duration_;
  }

 private:
  template <class Rep, class Period>
  static constexpr bool fits(std::chrono::duration<Rep, Period> timeout) noexcept {
    using ToClock = std::ratio_divide<Period, Clock::period>;
    constexpr auto longest = std::numeric_limits<Clock::rep>::max() / ToClock::num * ToClock::den;
    return std::cmp_less_equal(timeout.count(), longest) && std::cmp_greater_equal(timeout.count(), -longest);
  }

  bool negative_;
  bool bounded_;
  Clock::duration duration_;
};

}  // namespace zarn_proc_sdk
