// The limit on notes that repeat: ten of a kind in each minute, whatever
// the number of kinds, in a table of bounded size.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zarn_proc_dev/logs/note_throttle.hpp"

namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using zarn_proc_dev::Clock;
using zarn_proc_dev::NoteThrottle;

// A note of kind `kind` (kinds differ in letters; digits do not tell them apart).
std::string note(char kind, int number) { return fmt::format("ended {} by signal {}", std::string(3, kind), number); }

// How many of `times` notes of `kind` pass at `now`.
int passed(NoteThrottle& throttle, char kind, int times, Clock::time_point now) {
  int count = 0;
  for (int i = 0; i < times; ++i) count += throttle.pass(note(kind, i), now).has_value() ? 1 : 0;
  return count;
}

// Fills the table with kinds seen once each, `room` of them.
void fill_the_table(NoteThrottle& throttle, Clock::time_point now, std::size_t room = zarn_proc_dev::note_kinds_kept) {
  for (std::size_t i = 0; i < room; ++i) {
    ASSERT_TRUE(throttle.pass(note(static_cast<char>('a' + i), 0), now).has_value());
  }
}

const Clock::time_point start = Clock::now();

TEST(NoteThrottle, HoldsBackAKindPastItsNotesAndTellsTheCountWithTheNextWritten) {
  NoteThrottle throttle;
  EXPECT_EQ(passed(throttle, 'x', 25, start), 10);
  EXPECT_EQ(throttle.pass(note('x', 99), start + 59s), std::nullopt);
  EXPECT_EQ(throttle.pass(note('x', 7), start + 60s), note('x', 7) + " (and 16 more like it)");
  EXPECT_THAT(throttle.flush(), ElementsAre());
}

TEST(NoteThrottle, KindsBeyondTheTableShareOneBudget) {
  NoteThrottle throttle;
  ASSERT_NO_FATAL_FAILURE(fill_the_table(throttle, start));
  // Two more kinds, taking turns: ten of them in all.
  int count = 0;
  for (int i = 0; i < 30; ++i) count += throttle.pass(note(i % 2 == 0 ? 'X' : 'Y', i), start + 1s).has_value();
  EXPECT_EQ(count, 10);
  EXPECT_THAT(throttle.flush(), ElementsAre(note('Y', 29) + " (and 19 more like it)"));
  // Flushed, the table is empty again, and so is the shared budget.
  EXPECT_EQ(passed(throttle, 'X', 10, start + 2s), 10);
  EXPECT_EQ(passed(throttle, 'Y', 10, start + 2s), 10);
  ASSERT_NO_FATAL_FAILURE(fill_the_table(throttle, start + 3s, zarn_proc_dev::note_kinds_kept - 2));
  EXPECT_EQ(passed(throttle, 'Z', 10, start + 3s), 10);
}

TEST(NoteThrottle, FlushesWhatWasHeldInTheOrderItWasHeld) {
  // Either kind held last, whichever order the table keeps them in.
  for (const auto& [first, last] : {std::pair{'x', 'y'}, std::pair{'y', 'x'}}) {
    NoteThrottle throttle;
    EXPECT_EQ(passed(throttle, first, 11, start), 10);
    EXPECT_EQ(passed(throttle, last, 11, start), 10);
    EXPECT_THAT(throttle.flush(), ElementsAre(note(first, 10), note(last, 10)));
  }
}

TEST(NoteThrottle, AKindPastItsPeriodWithNothingHeldMakesRoom) {
  NoteThrottle throttle;
  ASSERT_NO_FATAL_FAILURE(fill_the_table(throttle, start));
  // A minute on, the kinds of before hold nothing: two new kinds get ten each.
  EXPECT_EQ(passed(throttle, 'X', 15, start + 60s), 10);
  EXPECT_EQ(passed(throttle, 'Y', 15, start + 60s), 10);
  EXPECT_THAT(throttle.flush(),
              ElementsAre(note('X', 14) + " (and 4 more like it)", note('Y', 14) + " (and 4 more like it)"));
}

TEST(NoteThrottle, AKindThatHoldsNotesKeepsItsPlace) {
  NoteThrottle throttle;
  EXPECT_EQ(passed(throttle, 'z', 15, start), 10);
  for (std::size_t i = 1; i < zarn_proc_dev::note_kinds_kept; ++i) {
    ASSERT_TRUE(throttle.pass(note(static_cast<char>('a' + i), 0), start).has_value());
  }
  // New kinds take the places of the idle ones, and then share the budget.
  for (std::size_t i = 1; i < zarn_proc_dev::note_kinds_kept; ++i) {
    ASSERT_TRUE(throttle.pass(note(static_cast<char>('A' + i), 0), start + 61s).has_value());
  }
  int count = 0;
  for (int i = 0; i < 30; ++i) count += throttle.pass(note(i % 2 == 0 ? 'Y' : 'Z', i), start + 61s).has_value();
  EXPECT_EQ(count, 10);
  // The kind that held notes still tells how many.
  EXPECT_EQ(throttle.pass(note('z', 0), start + 61s), note('z', 0) + " (and 5 more like it)");
}

}  // namespace
