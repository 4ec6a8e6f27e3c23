#include "zarn_proc_dev/logs/say.hpp"

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "zarn_text/escape.hpp"

namespace zarn_proc_dev {

void say(std::string_view line) {
  // Lines carry names and texts from peers: never more than one line, and
  // nothing a terminal would act on.
  std::string text = "zarn_proc_dev: " + zarn_text::single_line(line) + "\n";
  [[maybe_unused]] const auto written = ::write(STDERR_FILENO, text.data(), text.size());
}

void say_escaped(std::string_view what, const std::exception_ptr& error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& exception) {
    say(std::string(what) + " ended by an exception: " + exception.what());
  } catch (...) {
    say(std::string(what) + " ended by an exception");
  }
}

namespace {

std::string with_count(std::string line, std::size_t more) {
  if (more == 0) return line;
  return fmt::format("{} (and {} more like it)", line, more);
}

}  // namespace

std::optional<std::string> RepeatLimiter::pass(std::string line, Clock::time_point now) {
  std::string shape = line;
  std::erase_if(shape, [](char c) { return c >= '0' && c <= '9'; });
  const std::size_t key = std::hash<std::string>{}(shape);
  auto found = kinds_.find(key);
  if (found == kinds_.end()) {
    if (kinds_.size() >= kinds_kept) return line;
    found = kinds_.emplace(key, Kind{.period_start = now, .written = 0, .held = 0, .last_held = {}}).first;
  }
  ++lines_;
  Kind& kind = found->second;
  if (now - kind.period_start >= note_period) {
    kind.period_start = now;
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

std::vector<std::string> RepeatLimiter::flush() {
  std::vector<Kind*> held;
  for (auto& [key, kind] : kinds_) {
    if (kind.held > 0) held.push_back(&kind);
  }
  std::sort(held.begin(), held.end(), [](const Kind* a, const Kind* b) { return a->held_at < b->held_at; });
  std::vector<std::string> lines;
  for (Kind* kind : held) lines.push_back(with_count(std::move(kind->last_held), kind->held - 1));
  kinds_.clear();
  return lines;
}

}  // namespace zarn_proc_dev
