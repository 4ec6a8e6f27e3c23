#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zarn_proc_dev/waiting/duration.hpp"

namespace zarn_proc_dev {

// Of the notes that differ only in their digits ("restart 7 of ...",
// "restart 8 of ..."), how many are written in each period, from the first
// of them: a crash loop says what happens without filling the disk.
inline constexpr std::size_t notes_per_period = 10;
inline constexpr std::chrono::seconds note_period{60};
// How many kinds of note are counted apart; the notes of kinds beyond them
// share one budget of notes_per_period, so that the limit holds for any
// number of kinds in a bounded table.
inline constexpr std::size_t note_kinds_kept = 16;

// Holds back notes that repeat, as above. A note held back is counted, and
// the next of its kind that is written says so: "... (and 57 more like it)".
// A kind whose period has ended with nothing held gives its place to a new
// one.
class NoteThrottle {
 public:
  // The line to write now (`line`, maybe with the count of those held back),
  // or nothing when it is held back.
  [[nodiscard]] std::optional<std::string> pass(std::string line, Clock::time_point now = Clock::now());
  // The last held-back line of each kind (and of the shared budget), with
  // the count of the others, in the order they were held; afterwards
  // nothing is held.
  [[nodiscard]] std::vector<std::string> flush();

 private:
  struct Kind {
    Clock::time_point period_start;
    std::size_t written = 0;  // in this period
    std::size_t held = 0;     // since the last one written
    std::string last_held;
    std::uint64_t held_at = 0;  // when the last was held, in lines passed to this throttle
  };
  // The kind of a line, found or made; the shared one when the table is full.
  Kind& kind_of(std::size_t key, Clock::time_point now);

  // Kinds are told apart by a hash of the line with its digits left out.
  std::map<std::size_t, Kind> kinds_;
  Kind beyond_table_;
  std::uint64_t lines_ = 0;
};

}  // namespace zarn_proc_dev
