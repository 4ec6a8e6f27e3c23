#pragma once

// What /proc says of the processes that the random tester's programs became,
// and of the manager's own resources, read by the tester itself.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zarn_test::life {

// Nanoseconds of CLOCK_BOOTTIME: the clock of the start times in /proc.
using Instant = std::int64_t;
[[nodiscard]] Instant now();
[[nodiscard]] inline constexpr Instant milliseconds(std::int64_t ms) { return ms * 1000000; }

struct SeenProcess {
  int pid = 0;
  int ppid = 0;
  char state = '?';  // R, S, D, Z...
  int pgid = 0;
  int sid = 0;
  Instant started = 0;
  std::string program;  // the last part of argv[0]: the action it was started for
  std::string tag;      // the word after --tag on its command line
  std::string cgroup;   // its cgroup v2 path ("/a/b")

  // Neither gone nor a zombie.
  [[nodiscard]] bool alive() const { return state != 'Z' && state != 'X'; }
};

// Every process whose argv[0] lies in `bin`, as /proc has them now.
[[nodiscard]] std::vector<SeenProcess> processes_in(const std::filesystem::path& bin);

// Process `pid` as /proc has it now, whatever its program; nullopt once it is gone.
[[nodiscard]] std::optional<SeenProcess> process(int pid);

// What a process holds that must come back to where it was once all it
// ran has ended.
struct Resources {
  std::multiset<std::string> descriptors;  // what each names, without the numbers in brackets
  int inotify_watches = 0;
  int threads = 0;
  std::vector<int> zombies;          // its children that it has not reaped
  std::vector<std::string> cgroups;  // the folders in `cgroup`, when one is given

  friend bool operator==(const Resources&, const Resources&) = default;
};
[[nodiscard]] Resources resources_of(int pid, const std::optional<std::filesystem::path>& cgroup);
// What `now` holds that `before` did not, or has lost, one item a line; empty when alike.
[[nodiscard]] std::string difference(const Resources& before, const Resources& now);

// The CPU time that process `pid` itself has used so far (user and system), in seconds.
[[nodiscard]] double cpu_seconds(int pid);

}  // namespace zarn_test::life
