#include "zarn_proc_dev/processes/manager_cgroup.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zarn_proc_dev/processes/cgroup.hpp"
#include "zarn_proc_dev/processes/cgroup_hierarchy.hpp"
#include "zarn_proc_dev/processes/cgroup_watch.hpp"
#include "zarn_proc_dev/processes/kernel_files.hpp"
#include "zarn_proc_dev/processes/process_start.hpp"
#include "zarn_text/escape.hpp"
#include "zarn_text/os_error.hpp"

namespace zarn_proc_dev {
namespace {

using zarn_text::os_error;

// Shared by the writer and the parser of names. With another prefix, cgroups that earlier managers
// left would no longer be recognised, and so never cleared.
constexpr std::string_view prefix = "zarn_proc_dev-";

// At most this many are cleared at one start; the next start clears more.
constexpr std::size_t most_cleared = 1024;
constexpr std::size_t longest_type = 64;

std::string shown(const Cgroup& cgroup) { return zarn_text::single_line(cgroup.path().string()); }

// Takes the lock of a manager's cgroup, which its maker holds for its life
// on the descriptor it holds the cgroup by, and which goes with that
// descriptor. The error is errno, EWOULDBLOCK while another process holds it.
std::expected<void, int> lock(const Cgroup& cgroup) {
  if (flock(cgroup.fd(), LOCK_EX | LOCK_NB) != 0) return std::unexpected(errno);
  return {};
}

// Kills what is left in `stale`, made by `maker`, and removes it: the line
// that says what happened.
std::string clear(const Cgroup& stale, const ManagerIdentity& maker, std::chrono::milliseconds grace) {
  const auto left_by = fmt::format("{}, left by pid {}, which has ended", shown(stale), maker.pid);
  // Asked first, so that an empty cgroup is removed without a kill or a wait; the answer also
  // picks the ending of the last message.
  const auto held = stale.populated();
  if (!held) return fmt::format("cannot clear {}: {}", left_by, held.error());
  if (*held) {
    if (auto killed = stale.kill(); !killed) return fmt::format("cannot clear {}: {}", left_by, killed.error());
    // Killed processes take a while to exit, and the kernel refuses to remove a cgroup that still
    // holds some, hence the wait between the two.
    const auto emptied = wait_until_empty(stale, grace);
    if (!emptied) return fmt::format("cannot clear {}: {}", left_by, emptied.error());
    if (!*emptied) {
      return fmt::format("{} still holds processes {} ms after they were killed; leaving it", left_by, grace.count());
    }
  }
  if (auto removed = stale.remove(); !removed) return fmt::format("cannot clear {}: {}", left_by, removed.error());
  return fmt::format("removed {}{}", left_by, *held ? ", after killing what it left in it" : "");
}

// Clears the cgroups in `place` of makers in our pid namespace that ended.
std::vector<std::string> clear_stale(const Cgroup& place, const ManagerIdentity& us, std::chrono::milliseconds grace) {
  std::vector<std::pair<std::string, ManagerIdentity>> stale;
  const auto listed = place.for_each_child([&](const std::string& name) {
    const auto maker = maker_of(name);
    if (maker && maker_state(*maker, us.pid_namespace) == Maker::ended) stale.emplace_back(name, *maker);
    return stale.size() < most_cleared;
  });
  std::vector<std::string> lines;
  if (!listed) lines.push_back(fmt::format("cannot look for cgroups to clear: {}", listed.error()));
  for (const auto& [name, maker] : stale) {
    auto cgroup = place.open_child(name);
    if (!cgroup) {
      lines.push_back(cgroup.error());
      continue;
    }
    // Only what our user made: another's is not ours to judge.
    struct stat info {};
    if (fstat(cgroup->fd(), &info) != 0 || info.st_uid != geteuid()) continue;
    // Held while it is cleared, so that no other manager clears it too.
    if (!held_by_its_maker(*cgroup)) lines.push_back(clear(*cgroup, maker, grace));
  }
  return lines;
}

// The cgroup that a manager made is `name` in `place`, made and locked
// there, unless another manager that starts took it for one that ended in
// the moment between: then it fails with the reason.
std::expected<Cgroup, std::string> make_own(const Cgroup& place, const std::string& name) {
  auto made = place.make_child(name);
  if (!made) return std::unexpected(made.error());
  if (const auto locked = lock(*made); !locked) {
    return std::unexpected(fmt::format("cannot lock {}: {}", shown(*made), os_error(locked.error())));
  }
  struct stat ours {};
  struct stat named {};
  if (fstat(made->fd(), &ours) != 0 || fstatat(place.fd(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      ours.st_ino != named.st_ino || ours.st_dev != named.st_dev) {
    return std::unexpected(fmt::format("{} was removed as it was made", shown(*made)));
  }
  return std::move(*made);
}

// Whether a cgroup made in `made`'s place can hold processes: one made in a
// threaded cgroup is "domain invalid", where no process may go.
std::expected<void, std::string> holds_processes(const Cgroup& made) {
  const auto type = read_kernel_file(made.fd(), "cgroup.type", longest_type);
  // Kernels before 4.14 have no threaded cgroups, nor the file.
  if (!type && type.error() == ENOENT) return {};
  if (!type) return std::unexpected(fmt::format("cannot read {}/cgroup.type: {}", shown(made), os_error(type.error())));
  const std::string_view kind = std::string_view(*type).substr(0, type->find('\n'));
  if (kind == "domain") return {};
  return std::unexpected(
      fmt::format("{} cannot hold processes: its cgroup.type is {} (the cgroup it is in is threaded)", shown(made),
                  zarn_text::quoted(kind)));
}

}  // namespace

std::string manager_cgroup_name(const ManagerIdentity& maker) {
  return fmt::format("{}{}-{}-{}", prefix, maker.pid_namespace, maker.pid, maker.start_time);
}

// Splits at the first two hyphens after the prefix: "7-42-900" has them at 1 and 4, which gives
// namespace 7, pid 42 and start time 900.
std::optional<ManagerIdentity> maker_of(std::string_view cgroup_name) {
  if (!cgroup_name.starts_with(prefix)) return std::nullopt;
  cgroup_name.remove_prefix(prefix.size());
  const auto first = cgroup_name.find('-');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = cgroup_name.find('-', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto pid_namespace = decimal(cgroup_name.substr(0, first));
  const auto pid = pid_number(cgroup_name.substr(first + 1, second - first - 1));
  const auto start_time = decimal(cgroup_name.substr(second + 1));
  if (!pid_namespace || !pid || !start_time) return std::nullopt;
  const ManagerIdentity maker{.pid_namespace = *pid_namespace, .pid = *pid, .start_time = *start_time};
  // One name for one maker: no leading zeros, which would give a second.
  if (manager_cgroup_name(maker) != fmt::format("{}{}", prefix, cgroup_name)) return std::nullopt;
  return maker;
}

std::expected<ManagerIdentity, int> own_identity() {
  const auto pid_namespace = own_pid_namespace();
  if (!pid_namespace) return std::unexpected(pid_namespace.error());
  const pid_t pid = getpid();
  // A /proc of another pid namespace names us by another number, and
  // other processes by ours.
  char self[32];
  // readlink() writes no terminating null, so the text is bounded by the returned length.
  const ssize_t length = readlink("/proc/self", self, sizeof self);
  if (length < 0) return std::unexpected(errno);
  if (pid_number(std::string_view(self, static_cast<std::size_t>(length))) != pid) return std::unexpected(EXDEV);
  const auto start_time = start_time_of(pid);
  if (!start_time) return std::unexpected(start_time.error());
  return ManagerIdentity{.pid_namespace = *pid_namespace, .pid = pid, .start_time = *start_time};
}

bool held_by_its_maker(const Cgroup& cgroup) {
  // Taken here when free, and kept until `cgroup` goes.
  return !lock(cgroup);
}

Maker maker_state(const ManagerIdentity& maker, std::uint64_t pid_namespace) {
  // In another namespace the pid could belong to nobody here, and a running manager would pass for
  // an ended one and have its processes killed.
  if (maker.pid_namespace != pid_namespace) return Maker::unknown;
  const auto start_time = start_time_of(maker.pid);
  // Only ESRCH proves the end. Any other error gives unknown, which clear_stale() leaves alone.
  if (!start_time) return start_time.error() == ESRCH ? Maker::ended : Maker::unknown;
  // Another process that got the same pid number since.
  return *start_time == maker.start_time ? Maker::running : Maker::ended;
}

std::expected<ManagerCgroup, std::string> ManagerCgroup::create(std::chrono::milliseconds grace) {
  const auto place = own_cgroup();
  if (!place) return std::unexpected(place.error());
  return create(*place, grace);
}

std::expected<ManagerCgroup, std::string> ManagerCgroup::create(const Cgroup& place, std::chrono::milliseconds grace) {
  // Moving our children into cgroups below ours takes the right to write
  // the cgroup.procs of ours, where they start.
  if (faccessat(place.fd(), "cgroup.procs", W_OK, AT_EACCESS) != 0) {
    return std::unexpected(fmt::format("may not move processes out of {}: {}", shown(place), os_error(errno)));
  }
  const auto us = own_identity();
  if (!us && us.error() == EXDEV) return std::unexpected("/proc shows another pid namespace than ours");
  if (!us)
    return std::unexpected(fmt::format("cannot read our pid namespace and start time: {}", os_error(us.error())));
  auto cleared = clear_stale(place, *us, grace);
  auto made = make_own(place, manager_cgroup_name(*us));
  if (!made) return std::unexpected(made.error());
  if (faccessat(made->fd(), "cgroup.kill", F_OK, 0) != 0) {
    const int error = errno;
    [[maybe_unused]] const auto removed = made->remove();
    if (error == ENOENT) return std::unexpected("the kernel has no cgroup.kill (Linux 5.14 or later has)");
    return std::unexpected(fmt::format("cannot find {}/cgroup.kill: {}", shown(*made), os_error(error)));
  }
  if (auto holds = holds_processes(*made); !holds) {
    [[maybe_unused]] const auto removed = made->remove();
    return std::unexpected(std::move(holds.error()));
  }
  return ManagerCgroup(std::move(*made), std::move(cleared));
}

std::expected<Cgroup, std::string> ManagerCgroup::make_run() {
  // Counts up before use, so the first is "run-1". A failed attempt uses up its number too: the
  // next call tries "run-2".
  return cgroup_.make_child(fmt::format("run-{}", ++runs_));
}

}  // namespace zarn_proc_dev
