#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarn_proc_dev/timing/duration.hpp"

namespace zarn_proc_dev {

// One line about what the process manager does, on standard error, in one
// write, escaped to one line.
void say(std::string_view line);

// Says what ended a coroutine with an exception (`what`: which one); the
// completion handler of co_spawn for work that must not end the server.
void say_escaped(std::string_view what, const std::exception_ptr& error);

// Of the notes that differ only in their digits ("restart 7 of ...",
// "restart 8 of ..."), how many are written in each period, from the first
// of them: a crash loop says what happens without filling the disk.
inline constexpr std::size_t notes_per_period = 10;
inline constexpr std::chrono::seconds note_period{60};

// Holds back notes that repeat, as above. A note held back is counted, and
// the next of its kind that is written says so: "... (and 57 more like it)".
class RepeatLimiter {
 public:
  // The line to write now (`line`, maybe with the count of those held back),
  // or nothing when it is held back.
  [[nodiscard]] std::optional<std::string> pass(std::string line, Clock::time_point now = Clock::now());
  // The last held-back line of each kind, with the count of the others, in
  // the order they were held; afterwards nothing is held.
  [[nodiscard]] std::vector<std::string> flush();

 private:
  struct Kind {
    Clock::time_point period_start;
    std::size_t written = 0;  // in this period
    std::size_t held = 0;     // since the last one written
    std::string last_held;
    std::uint64_t held_at = 0;  // when the last was held, in lines passed to this limiter
  };
  // Kinds are told apart by a hash of the line with its digits left out; a
  // few are enough for one action, and more are not kept.
  static constexpr std::size_t kinds_kept = 16;
  std::map<std::size_t, Kind> kinds_;
  std::uint64_t lines_ = 0;
};

}  // namespace zarn_proc_dev
