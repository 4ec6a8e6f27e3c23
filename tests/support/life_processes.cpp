/*
 * Takes snapshots of processes from /proc, and of the folders in a cgroup. Small helpers read one
 * /proc file whole and split stat or cgroup lines, and the public functions build on them to find
 * the programs started from a folder, look at one pid, or count what a process holds. Two such
 * counts can then be compared as text. A process may vanish between two reads, so a failed read
 * gives an empty or skipped result instead of an error.
 */
#include "support/life_processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>

#include <fmt/format.h>

namespace zarn_test::life {
namespace {

// A small file of /proc, whole (at most 64 KiB); empty when it cannot be read.
std::string read_small(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char chunk[4096];
  for (;;) {
    // Files in /proc do not tell their size beforehand, so reading goes on until nothing more
    // comes. An error ends the loop like the end of the file and keeps what was read.
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got <= 0 || text.size() > 64 * 1024) break;
    text.append(chunk, static_cast<std::size_t>(got));
  }
  close(fd);
  return text;
}

// The fields of /proc/<pid>/stat after the program's name, from the state on.
std::vector<std::string> stat_fields(int pid) {
  const auto text = read_small(fmt::format("/proc/{}/stat", pid));
  // The name may itself hold spaces and parentheses, so the last ") " ends it: "42 (a) b) S 1 42"
  // gives S, 1, 42.
  const auto end_of_name = text.rfind(") ");
  std::vector<std::string> fields;
  if (end_of_name == std::string::npos) return fields;
  std::size_t at = end_of_name + 2;
  while (at < text.size()) {
    const auto space = text.find_first_of(" \n", at);
    fields.push_back(text.substr(at, space - at));
    if (space == std::string::npos) break;
    at = space + 1;
  }
  return fields;
}

// Fills what stat says; false once the process is gone.
bool read_stat(int pid, SeenProcess& seen) {
  const auto fields = stat_fields(pid);
  // state(3) ppid(4) pgrp(5) session(6) ... starttime(22), counted from 1 as proc(5) does.
  if (fields.size() < 20 || fields[0].empty()) return false;
  static const long ticks = sysconf(_SC_CLK_TCK);
  seen.pid = pid;
  seen.state = fields[0][0];
  seen.ppid = std::atoi(fields[1].c_str());
  seen.pgid = std::atoi(fields[2].c_str());
  seen.sid = std::atoi(fields[3].c_str());
  // Index 0 is field 3, so field 22 is index 19. At 100 ticks a second, 250 ticks become
  // 2500000000 ns since boot, rounded down to a whole tick.
  seen.started = static_cast<Instant>(std::strtoull(fields[19].c_str(), nullptr, 10)) * (1000000000 / ticks);
  return true;
}

std::string cgroup_of(int pid) {
  // The line "0::/a/b" of cgroup v2 gives "/a/b"; without such a line the result is empty.
  const auto text = read_small(fmt::format("/proc/{}/cgroup", pid));
  const auto at = text.find("0::");
  if (at == std::string::npos) return {};
  const auto end = text.find('\n', at);
  return text.substr(at + 3, end == std::string::npos ? std::string::npos : end - at - 3);
}

std::vector<int> all_pids() {
  std::vector<int> pids;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return pids;
  while (const dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Only names that are numbers to their last character are pids; "self" and "meminfo" are
    // passed over.
    if (end != entry->d_name && *end == '\0') pids.push_back(static_cast<int>(pid));
  }
  closedir(proc);
  return pids;
}

}  // namespace

// Counts from boot, suspended time included, as the start times in stat do, so the two can be
// compared.
Instant now() {
  timespec time{};
  clock_gettime(CLOCK_BOOTTIME, &time);
  return static_cast<Instant>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

std::vector<SeenProcess> processes_in(const std::filesystem::path& bin) {
  // The slash keeps a sibling such as "bin2" from matching "bin".
  const std::string prefix = bin.string() + "/";
  std::vector<SeenProcess> found;
  for (const int pid : all_pids()) {
    const auto cmdline = read_small(fmt::format("/proc/{}/cmdline", pid));
    // A zombie has an empty cmdline and so is not found here, though process() still sees it.
    if (!cmdline.starts_with(prefix)) continue;
    SeenProcess seen;
    if (!read_stat(pid, seen)) continue;
    std::vector<std::string> argv;
    // Each argument ends in a NUL, so the loop stops after the last one without adding an empty
    // argument; empty ones in between are kept.
    for (std::size_t at = 0; at < cmdline.size();) {
      const auto end = cmdline.find('\0', at);
      argv.push_back(cmdline.substr(at, end - at));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    seen.program = argv[0].substr(prefix.size());
    // The bound leaves room for the value after "--tag"; if the option is repeated, the last one
    // counts.
    for (std::size_t i = 1; i + 1 < argv.size(); ++i) {
      if (argv[i] == "--tag") seen.tag = argv[i + 1];
    }
    seen.cgroup = cgroup_of(pid);
    found.push_back(std::move(seen));
  }
  return found;
}

// Leaves program and tag unset, since it does not read the command line.
std::optional<SeenProcess> process(int pid) {
  SeenProcess seen;
  if (!read_stat(pid, seen)) return std::nullopt;
  seen.cgroup = cgroup_of(pid);
  return seen;
}

Resources resources_of(int pid, const std::optional<std::filesystem::path>& cgroup) {
  namespace fs = std::filesystem;
  Resources held;
  const auto folder = fmt::format("/proc/{}", pid);
  std::error_code error;
  for (const auto& fd : fs::directory_iterator(folder + "/fd", error)) {
    std::error_code unreadable;
    std::string target = fs::read_symlink(fd.path(), unreadable).string();
    // Drops the inode number, which differs each time: "socket:[123]" becomes "socket:", so
    // descriptors of one kind compare equal between two snapshots.
    if (const auto bracket = target.find(":["); bracket != std::string::npos) target.erase(bracket + 1);
    if (target == "anon_inode:inotify") {
      const auto info = read_small(folder + "/fdinfo/" + fd.path().filename().string());
      // The fdinfo of an inotify descriptor has one such line for each watch.
      for (auto at = info.find("inotify wd:"); at != std::string::npos; at = info.find("inotify wd:", at + 1)) {
        ++held.inotify_watches;
      }
    }
    held.descriptors.insert(std::move(target));
  }
  for ([[maybe_unused]] const auto& task : fs::directory_iterator(folder + "/task", error)) ++held.threads;
  // The kernel keeps a dead child's stat until its parent reaps it, so the children are found by
  // their ppid.
  for (const int other : all_pids()) {
    SeenProcess seen;
    if (read_stat(other, seen) && seen.ppid == pid && !seen.alive()) held.zombies.push_back(other);
  }
  if (cgroup) {
    for (const auto& entry : fs::directory_iterator(*cgroup, error)) {
      if (entry.is_directory(error)) held.cgroups.push_back(entry.path().filename().string());
    }
  }
  return held;
}

std::string difference(const Resources& before, const Resources& now) {
  std::string text;
  // Before counts down and now counts up: a, a before and a, b now leave a at -1 and b at 1, and
  // names that balance are not reported.
  std::map<std::string, int> count;
  for (const auto& name : before.descriptors) --count[name];
  for (const auto& name : now.descriptors) ++count[name];
  for (const auto& [name, more] : count) {
    if (more > 0) text += fmt::format("{} more descriptor(s) of {}\n", more, name);
    if (more < 0) text += fmt::format("{} fewer descriptor(s) of {}\n", -more, name);
  }
  if (now.inotify_watches != before.inotify_watches) {
    text += fmt::format("{} inotify watches, {} at the start\n", now.inotify_watches, before.inotify_watches);
  }
  if (now.threads != before.threads) text += fmt::format("{} threads, {} at the start\n", now.threads, before.threads);
  // Zombies and cgroups are reported whenever present now, even if they were there before.
  for (const int zombie : now.zombies) text += fmt::format("a child not reaped: pid {}\n", zombie);
  for (const auto& cgroup : now.cgroups) text += fmt::format("a cgroup left in its own: {}\n", cgroup);
  return text;
}

// User and system time together: 250 and 50 ticks at 100 a second give 3.0. A process that is gone
// gives 0.
double cpu_seconds(int pid) {
  const auto fields = stat_fields(pid);
  if (fields.size() < 13) return 0;
  static const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  // utime(14) and stime(15).
  return static_cast<double>(std::strtoull(fields[11].c_str(), nullptr, 10) +
                             std::strtoull(fields[12].c_str(), nullptr, 10)) /
         ticks;
}

}  // namespace zarn_test::life
