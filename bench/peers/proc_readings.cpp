/*
 * Answers questions about running processes from the text files and links under /proc. The tree
 * walk, the parent lookup and the CPU reading share one split of a process's stat file and pick
 * their values out of it by field number, and the supervision list is that tree walk with the
 * program's instances taken out. Nothing is kept between calls, so two calls can see different
 * processes.
 */
#include "bench/peers/proc_readings.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>

namespace zarn_bench {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> read_small(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The fields of /proc/<pid>/stat after the command name, which may hold
// spaces and parentheses: the first is field 3, the state.
std::optional<std::vector<std::string>> stat_fields(pid_t pid) {
  const auto text = read_small(fs::path("/proc") / std::to_string(pid) / "stat");
  if (!text) return std::nullopt;
  // The search runs from the end because the name can hold ")" itself: in "12 (a) b) S 1" only the
  // last one closes it, which leaves "S" as the first field.
  const auto end_of_name = text->rfind(')');
  if (end_of_name == std::string::npos) return std::nullopt;
  std::istringstream rest(text->substr(end_of_name + 1));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

// Text that does not start with a digit, or a number too large for 64 bits, leaves the 0 in place.
std::uint64_t number(const std::string& text) {
  std::uint64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// Field `n` of /proc/<pid>/stat as man 5 proc numbers them (from 1).
std::uint64_t field(const std::vector<std::string>& fields, std::size_t n) {
  // The split starts at field 3, so field 4, the parent, is at index 1. A number below 3 or past
  // the end gives 0.
  return n >= 3 && n - 3 < fields.size() ? number(fields[n - 3]) : 0;
}

}  // namespace

// One pass over /proc maps each parent to its children, then a queue walks that map from the root,
// level by level. The root itself is not in the result.
std::vector<pid_t> descendants(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
    const auto name = entry.path().filename().string();
    pid_t pid = 0;
    // Only names that are digits to the last character are pids, which passes over entries such as
    // "self".
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ptr != name.data() + name.size()) continue;
    // A process that ended after the listing has no stat file left and is skipped.
    if (const auto fields = stat_fields(pid)) children.emplace(static_cast<pid_t>(field(*fields, 4)), pid);
  }
  std::vector<pid_t> found;
  std::deque<pid_t> next{root};
  while (!next.empty()) {
    const auto [first, last] = children.equal_range(next.front());
    next.pop_front();
    for (auto child = first; child != last; ++child) {
      found.push_back(child->second);
      next.push_back(child->second);
    }
  }
  return found;
}

std::optional<pid_t> parent_of(pid_t pid) {
  const auto fields = stat_fields(pid);
  if (!fields) return std::nullopt;
  return static_cast<pid_t>(field(*fields, 4));
}

std::vector<pid_t> supervision(pid_t manager, const fs::path& program) {
  struct stat wanted {};
  const bool known = stat(program.c_str(), &wanted) == 0;
  std::vector<pid_t> held{manager};
  for (const pid_t pid : descendants(manager)) {
    struct stat running {};
    const auto exe = fs::path("/proc") / std::to_string(pid) / "exe";
    // Device and inode identify the executable whatever path it was started by. Where either file
    // cannot be examined, the process stays in the list.
    if (known && stat(exe.c_str(), &running) == 0 && running.st_dev == wanted.st_dev && running.st_ino == wanted.st_ino)
      continue;
    held.push_back(pid);
  }
  return held;
}

std::uint64_t pss_kib(pid_t pid) {
  std::ifstream in(fs::path("/proc") / std::to_string(pid) / "smaps_rollup");
  for (std::string line; std::getline(in, line);) {
    // The colon matters, since smaps_rollup also has lines such as "Pss_Anon:".
    if (!line.starts_with("Pss:")) continue;
    std::istringstream fields(line.substr(4));
    std::uint64_t kib = 0;
    fields >> kib;
    return kib;
  }
  return 0;
}

std::optional<CpuReading> cpu_reading(pid_t pid) {
  const auto fields = stat_fields(pid);
  if (!fields) return std::nullopt;
  CpuReading reading{.start_time = field(*fields, 22)};
  std::error_code error;
  bool read_any = false;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", error)) {
    std::ifstream in(task.path() / "schedstat");
    std::uint64_t on_cpu = 0;
    // The first number in schedstat is the time on the CPU in nanoseconds. A thread that ended
    // since the listing adds nothing.
    if (!(in >> on_cpu)) continue;
    reading.nanoseconds += on_cpu;
    read_any = true;
  }
  if (!read_any) {
    // Fields 14 and 15 are user and system ticks. Multiplying before dividing keeps fractions of a
    // second: 250 ticks at 100 a second give 2500000000 ns.
    const auto ticks = field(*fields, 14) + field(*fields, 15);
    reading.nanoseconds = ticks * 1000000000 / static_cast<std::uint64_t>(sysconf(_SC_CLK_TCK));
  }
  return reading;
}

std::optional<int> service_index(pid_t pid) {
  std::error_code error;
  const auto cwd = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "cwd", error);
  if (error) return std::nullopt;
  const auto name = cwd.filename().string();
  if (name.size() < 2 || name[0] != 'p') return std::nullopt;
  int index = 0;
  const auto [end, ec] = std::from_chars(name.data() + 1, name.data() + name.size(), index);
  // The whole rest of the name must be the number: "p12" gives 12, "p1x" gives nothing.
  if (ec != std::errc{} || end != name.data() + name.size()) return std::nullopt;
  return index;
}

// A file that cannot be opened gives "" too, just as one without a match does.
std::string line_with(const fs::path& file, const std::string& part) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (line.find(part) != std::string::npos) return line;
  return {};
}

}  // namespace zarn_bench
