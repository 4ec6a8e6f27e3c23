#pragma once

// One life of zarn_proc_dev lived through a sequence of steps, checked after
// every step and at the end; and the shrinking of a sequence that failed to
// the shortest one that still fails.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "support/life_checker.hpp"
#include "support/life_steps.hpp"
#include "support/life_world.hpp"

namespace zarn_test::life {

struct Outcome {
  enum class Kind { passed, skipped, failed };
  Kind kind = Kind::passed;
  std::string skipped_because;
  Violation violation;
  std::ptrdiff_t step = -1;  // the step after which it was seen; -1 while the world was made
  std::string context;       // what the manager said last
  double seconds = 0;

  [[nodiscard]] bool failed() const { return kind == Kind::failed; }
  // "invariant 2 after step 7 (restart s1): ...", with the context.
  [[nodiscard]] std::string describe(const Sequence& sequence) const;
};

// Lives `sequence` once. A failure to make its world is a skip.
[[nodiscard]] Outcome live(const Sequence& sequence, const Settings& settings);

struct ShrinkLimits {
  int tries = 2;  // a candidate fails if one of this many lives of it does: real processes race
  std::chrono::seconds budget{600};
};

struct Shrunk {
  Sequence sequence;
  Outcome outcome;
  int lives = 0;
  bool complete = false;  // false: the budget ran out first
};

// The shortest sequence found from `failing` that still breaks the same
// invariant as `outcome`; `progress` is given each smaller one as it is found.
[[nodiscard]] Shrunk shrink(const Sequence& failing, const Outcome& outcome, const Settings& settings,
                            const ShrinkLimits& limits, const std::function<void(const Shrunk&)>& progress);

}  // namespace zarn_test::life
