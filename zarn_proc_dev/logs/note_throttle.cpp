#include "zarn_proc_dev/logs/note_throttle.hpp"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zarn_proc_dev/waiting/duration.hpp"

namespace zarn_proc_dev {
namespace {

std::string with_count(std::string line, std::size_t more) {
  if (more == 0) return line;
  return fmt::format("{} (and {} more like it)", line, more);
}

}  // namespace

NoteThrottle::Kind& NoteThrottle::kind_of(std::size_t key, Clock::time_point now) {
  if (const auto found = kinds_.find(key); found != kinds_.end()) return found->second;
  if (kinds_.size() >= note_kinds_kept) {
    // A kind past its period with nothing held would begin afresh anyway.
    const auto idle = std::find_if(kinds_.begin(), kinds_.end(), [now](const auto& entry) {
      return entry.second.held == 0 && now - entry.second.period_start >= note_period;
    });
    if (idle == kinds_.end()) return beyond_table_;
    kinds_.erase(idle);
  }
  return kinds_.try_emplace(key).first->second;
}

std::optional<std::string> NoteThrottle::pass(std::string line, Clock::time_point now) {
  std::string shape = line;
  std::erase_if(shape, [](char c) { return c >= '0' && c <= '9'; });
  Kind& kind = kind_of(std::hash<std::string>{}(shape), now);
  // Grows with each line, so no two budgets share a held_at and flush() has no ties to sort.
  ++lines_;
  // A period begins with the first note of a kind.
  if (kind.written == 0 || now - kind.period_start >= note_period) {
    kind.period_start = now;
    // `held` is left alone, so the new period's first line reports what the old one held: after 12
    // notes, ten of them written, it says 2 more.
    kind.written = 0;
  }
  if (kind.written >= notes_per_period) {
    ++kind.held;
    kind.last_held = std::move(line);
    kind.held_at = lines_;
    return std::nullopt;
  }
  ++kind.written;
  const std::size_t held = std::exchange(kind.held, 0);
  kind.last_held.clear();
  return with_count(std::move(line), held);
}

std::vector<std::string> NoteThrottle::flush() {
  std::vector<Kind*> held;
  for (auto& [key, kind] : kinds_) {
    if (kind.held > 0) held.push_back(&kind);
  }
  if (beyond_table_.held > 0) held.push_back(&beyond_table_);
  std::sort(held.begin(), held.end(), [](const Kind* a, const Kind* b) { return a->held_at < b->held_at; });
  std::vector<std::string> lines;
  // The line shown is itself one of those held: with 2 held, it says 1 more.
  for (Kind* kind : held) lines.push_back(with_count(std::move(kind->last_held), kind->held - 1));
  kinds_.clear();
  beyond_table_ = Kind{};
  return lines;
}

}  // namespace zarn_proc_dev
