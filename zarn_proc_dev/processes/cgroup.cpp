#include "zarn_proc_dev/processes/cgroup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/limits.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "zarn_proc_dev/processes/cgroup_hierarchy.hpp"
#include "zarn_proc_dev/processes/kernel_files.hpp"
#include "zarn_proc_dev/processes/pidfd.hpp"
#include "zarn_text/escape.hpp"
#include "zarn_text/os_error.hpp"

namespace zarn_proc_dev {
namespace {

namespace fs = std::filesystem;
using zarn_text::os_error;

// How far down the cgroups that processes make inside ours are followed.
constexpr int deepest = 32;
constexpr std::size_t longest_events = 4096;
constexpr std::size_t longest_pid_line = 32;

// The pids of the children of a thread, each of at most 10 digits and a space.
constexpr std::size_t longest_children = 256 * 1024;
// A path for a message: names below ours may hold anything.
std::string shown(const fs::path& path) { return zarn_text::single_line(path.string()); }

// Names that pass are handed to mkdirat() and openat() relative to a cgroup's descriptor, so a
// slash or ".." would lead out of that folder, and a NUL would cut the name short at c_str(). The
// explicit length 2 keeps the NUL in the set of characters searched for.
bool one_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.size() <= NAME_MAX &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// The result must match /proc/<pid>/cgroup byte for byte, because signal_member() compares the two
// as strings. Below the root, "a" gives "/a" rather than "//a"; below "/a", "b" gives "/a/b".
std::string below(const std::string& hierarchy_path, std::string_view name) {
  return hierarchy_path == "/" ? fmt::format("/{}", name) : fmt::format("{}/{}", hierarchy_path, name);
}

int open_folder(int parent_fd, const char* name) {
  return openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Calls `each` with the name of each folder in `fd` (each a cgroup) until
// it returns false. The error is errno.
std::expected<void, int> each_folder_in(int fd, const std::function<bool(const char*)>& each) {
  // Opening "." anew gives a descriptor with a read position of its own. A dup() would share the
  // position of `fd`, so a second listing could begin at the end, and closedir() may close this
  // one while the caller keeps `fd`.
  const int listing = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return std::unexpected(errno);
  DIR* folder = fdopendir(listing);
  if (folder == nullptr) {
    // After a successful fdopendir() the stream owns `listing`; here it failed, so the descriptor
    // is still ours to close. errno is saved first because close() may change it.
    const int error = errno;
    close(listing);
    return std::unexpected(error);
  }
  int error = 0;
  for (;;) {
    // readdir() returns null both at the end and on an error, and errno tells them apart. It is
    // cleared on each round because the callback makes system calls that may leave it set.
    errno = 0;
    const dirent* entry = readdir(folder);
    if (entry == nullptr) {
      error = errno;
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    bool is_folder = entry->d_type == DT_DIR;
    // Some file systems do not fill in the type, so the entry is looked up. One that vanished
    // before the lookup counts as no folder and is passed over.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat info {};
      is_folder = fstatat(listing, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
    }
    // Stopping early leaves `error` at 0, so the walk reports success. A callback that stops
    // because of a failure has to record it itself, as remove_inside() does.
    if (is_folder && !each(entry->d_name)) break;
  }
  closedir(folder);
  if (error != 0) return std::unexpected(error);
  return {};
}

// Sends `signal` to `pid`, read from the cgroup.procs of the cgroup at
// `hierarchy_path`, if it is still a member once pinned by a pidfd.
std::expected<void, std::string> signal_member(pid_t pid, const std::string& hierarchy_path, int signal,
                                               Signalled& outcome) {
  const auto pidfd = Pidfd::open(pid);
  if (!pidfd) {
    if (pidfd.error() == ESRCH) return {};
    return std::unexpected(fmt::format("cannot open a pidfd of pid {}: {}", pid, os_error(pidfd.error())));
  }
  // The number was read before the pidfd pinned a process: that process is
  // the member only if it is in the cgroup now. Read while it still lives,
  // /proc/<pid> was its own.
  const auto now_in = cgroup2_path_of(pid);
  // The order matters: the cgroup is read first, then signal 0 shows that the pinned process had
  // not ended by then, so the path read was its own. If pid 500 ends and its number goes to a
  // process in "/other", the pidfd pins the newcomer, the paths differ and nothing is sent.
  if (pidfd->signal(0) == ESRCH || !now_in || *now_in != hierarchy_path) return {};
  switch (const int error = pidfd->signal(signal)) {
    case 0: ++outcome.processes; return {};
    case ESRCH: return {};
    // A refusal is an outcome, not a failure. The count goes on after the list is full: 20
    // refusals give `refused` 20 and 16 pids.
    case EPERM:
      ++outcome.refused;
      if (outcome.refusers.size() < Signalled::most_refusers) outcome.refusers.push_back(pid);
      return {};
    default: return std::unexpected(fmt::format("cannot signal pid {}: {}", pid, os_error(error)));
  }
}

// signal_each() for the cgroup of `fd`, `depth` levels below where it began;
// the first failure is kept in `failure`, and the rest goes on.
void signal_tree(int fd, const fs::path& path, const std::string& hierarchy_path, int signal, int depth,
                 Signalled& outcome, std::optional<std::string>& failure) {
  // The callback returns true even after a bad line or a failed signal, so one troublesome member
  // does not keep the others from being signalled.
  const auto listed = for_each_line(fd, "cgroup.procs", longest_pid_line, [&](std::string_view line) {
    const auto pid = pid_number(line);
    if (!pid) {
      if (!failure) failure = fmt::format("{}/cgroup.procs holds {}, not a pid", shown(path), zarn_text::quoted(line));
      return true;
    }
    if (auto sent = signal_member(*pid, hierarchy_path, signal, outcome); !sent && !failure) failure = sent.error();
    return true;
  });
  if (!listed && !failure)
    failure = fmt::format("cannot read {}/cgroup.procs: {}", shown(path), os_error(listed.error()));
  // The starting cgroup is depth 0, so cgroups 1 to 32 levels below it are signalled and those at
  // level 32 are not listed for children. This is the same reach as remove_inside(), which counts
  // from 1.
  if (depth == deepest) return;
  const auto walked = each_folder_in(fd, [&](const char* name) {
    const int child = open_folder(fd, name);
    if (child < 0) return true;  // removed meanwhile, or not ours to walk
    // Both paths grow along with the descriptor: the hierarchy path is what the child's members
    // are checked against, so passing the parent's would skip them all.
    signal_tree(child, path / name, below(hierarchy_path, name), signal, depth + 1, outcome, failure);
    close(child);
    return true;
  });
  if (!walked && !failure) failure = fmt::format("cannot list {}: {}", shown(path), os_error(walked.error()));
}

// Removes the cgroups inside the one of `fd`, which are `level` levels below
// where the removal began, the deepest first.
std::expected<void, std::string> remove_inside(int fd, const fs::path& path, int level) {
  std::optional<std::string> failure;
  const auto walked = each_folder_in(fd, [&](const char* name) {
    const fs::path child_path = path / name;
    // The limit is tested for a child found, not on entry, so a childless cgroup at level 32 can
    // still be removed, while a folder at level 33 makes the removal fail.
    if (level > deepest) {
      failure = fmt::format("cannot remove {}: cgroups nested more than {} deep", shown(child_path), deepest);
      return false;
    }
    const int child = open_folder(fd, name);
    if (child < 0) {
      if (errno == ENOENT) return true;
      failure = fmt::format("cannot open {}: {}", shown(child_path), os_error(errno));
      return false;
    }
    // The kernel does not remove a cgroup that still has child cgroups, so the child is emptied
    // before its own unlinkat(). The control files in it need no deleting; they go with the
    // folder.
    auto emptied = remove_inside(child, child_path, level + 1);
    close(child);
    if (!emptied) {
      failure = std::move(emptied.error());
      return false;
    }
    if (unlinkat(fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
      failure = fmt::format("cannot remove {}: {}", shown(child_path), os_error(errno));
      return false;
    }
    return true;
  });
  // Checked before `walked`, because a callback that stopped the walk leaves `walked` successful.
  if (failure) return std::unexpected(std::move(*failure));
  if (!walked) return std::unexpected(fmt::format("cannot list {}: {}", shown(path), os_error(walked.error())));
  return {};
}

}  // namespace

Cgroup::Cgroup(int fd, std::filesystem::path path, std::string hierarchy_path, std::string name)
    : fd_(fd), path_(std::move(path)), hierarchy_path_(std::move(hierarchy_path)), name_(std::move(name)) {}

// The source is left with -1, which its destructor skips; otherwise both objects would close the
// same descriptor number.
Cgroup::Cgroup(Cgroup&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      hierarchy_path_(std::move(other.hierarchy_path_)),
      name_(std::move(other.name_)) {}

Cgroup::~Cgroup() {
  if (fd_ >= 0) close(fd_);
}

std::expected<Cgroup, std::string> Cgroup::make_child(std::string_view name) const {
  if (!one_component(name)) return std::unexpected(fmt::format("{} is not a cgroup name", zarn_text::quoted(name)));
  // A string_view need not end in a NUL, which mkdirat() needs, hence the copy. An existing folder
  // fails here with EEXIST, so a caller never gets an old cgroup in place of a new one.
  const std::string owned(name);
  if (mkdirat(fd_, owned.c_str(), 0755) != 0) {
    return std::unexpected(fmt::format("cannot create cgroup {}: {}", shown(path_ / owned), os_error(errno)));
  }
  return open_child(name);
}

std::expected<Cgroup, std::string> Cgroup::open_child(std::string_view name) const {
  if (!one_component(name)) return std::unexpected(fmt::format("{} is not a cgroup name", zarn_text::quoted(name)));
  std::string owned(name);
  const int fd = open_folder(fd_, owned.c_str());
  if (fd < 0) return std::unexpected(fmt::format("cannot open cgroup {}: {}", shown(path_ / owned), os_error(errno)));
  // Both paths are built before `owned` is moved into the new object. Its name is what later lets
  // remove() find the cgroup in its parent.
  auto path = path_ / owned;
  auto hierarchy_path = below(hierarchy_path_, owned);
  return Cgroup(fd, std::move(path), std::move(hierarchy_path), std::move(owned));
}

std::expected<void, std::string> Cgroup::for_each_child(const std::function<bool(const std::string&)>& child) const {
  const auto walked = each_folder_in(fd_, [&child](const char* name) { return child(name); });
  if (!walked) return std::unexpected(fmt::format("cannot list {}: {}", shown(path_), os_error(walked.error())));
  return {};
}

std::expected<bool, std::string> Cgroup::populated() const {
  const auto events = read_kernel_file(fd_, "cgroup.events", longest_events);
  // ENOENT for this file alone does not prove removal: the root cgroup has no cgroup.events but
  // does have cgroup.procs. Only when both are missing is the answer false.
  if (!events) {
    // A cgroup that was removed has no files left, and held no process.
    if (events.error() == ENOENT && faccessat(fd_, "cgroup.procs", F_OK, 0) != 0 && errno == ENOENT) return false;
    return std::unexpected(fmt::format("cannot read {}/cgroup.events: {}", shown(path_), os_error(events.error())));
  }
  // Whole lines are compared, in whatever order they come: "frozen 0" is passed over and
  // "populated 1" gives true. A last line without a line feed is still read, since substr() with
  // npos takes all that is left.
  std::string_view rest(*events);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const auto line = rest.substr(0, end);
    if (line == "populated 0") return false;
    if (line == "populated 1") return true;
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  return std::unexpected(fmt::format("{}/cgroup.events does not say whether it is populated", shown(path_)));
}

std::expected<Signalled, std::string> Cgroup::signal_each(int signal) const {
  Signalled outcome;
  std::optional<std::string> failure;
  // When a failure is returned the counts are dropped, though signals may already have been
  // delivered.
  signal_tree(fd_, path_, hierarchy_path_, signal, 0, outcome, failure);
  if (failure) return std::unexpected(std::move(*failure));
  return outcome;
}

bool Cgroup::holds_path(std::string_view hierarchy_path) const {
  if (hierarchy_path == hierarchy_path_) return true;
  const std::string_view prefix = hierarchy_path_ == "/" ? std::string_view() : std::string_view(hierarchy_path_);
  return hierarchy_path.size() > prefix.size() + 1 && hierarchy_path.starts_with(prefix) &&
         hierarchy_path[prefix.size()] == '/';
}

std::size_t Cgroup::ending_orphans() const {
  // The first thread's tid is the process's pid.
  const auto children =
      read_kernel_file(AT_FDCWD, fmt::format("/proc/self/task/{}/children", getpid()).c_str(), longest_children);
  if (!children) return 0;
  std::size_t ending = 0;
  std::string_view rest(*children);
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto word = rest.substr(0, rest.find_first_of(" \n"));
    rest.remove_prefix(word.size());
    // Not reaped, so the number is still the child's, and /proc still
    // names the cgroup it ended in.
    const auto pid = pid_number(word);
    if (!pid) continue;
    if (const auto in = cgroup2_path_of(*pid); in && holds_path(*in)) ++ending;
  }
  return ending;
}

std::expected<void, std::string> Cgroup::kill() const {
  const int fd = openat(fd_, "cgroup.kill", O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("cannot open {}/cgroup.kill: {}", shown(path_), os_error(errno)));
  ssize_t written = 0;
  do {
    written = write(fd, "1", 1);
  } while (written < 0 && errno == EINTR);
  // Saved before close(), which may overwrite the reason that write() gave.
  const int error = errno;
  close(fd);
  if (written != 1) return std::unexpected(fmt::format("cannot kill what is in {}: {}", shown(path_), os_error(error)));
  return {};
}

std::expected<void, std::string> Cgroup::remove() const {
  if (name_.empty()) return std::unexpected(fmt::format("{} is not a cgroup of ours to remove", shown(path_)));
  // Children go first, at level 1, since this cgroup cannot be removed while it has any.
  if (auto emptied = remove_inside(fd_, path_, 1); !emptied) return std::unexpected(std::move(emptied.error()));
  // The kernel removes a folder by name within its parent, so the parent is reached through our
  // descriptor rather than a stored path. ENOENT here means that this cgroup is already gone.
  const int parent = openat(fd_, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(fmt::format("cannot open the folder of {}: {}", shown(path_), os_error(errno)));
  }
  // Only while the name is still this cgroup's: one that is gone is not
  // looked for under a name that another may have taken since.
  struct stat ours {};
  struct stat named {};
  // Inode and device together identify the folder. If ours was removed and another cgroup was made
  // under the same name, the numbers differ and the newcomer is left alone.
  if (fstat(fd_, &ours) != 0 || fstatat(parent, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      named.st_ino != ours.st_ino || named.st_dev != ours.st_dev) {
    close(parent);
    return {};
  }
  const int removed = unlinkat(parent, name_.c_str(), AT_REMOVEDIR);
  const int error = errno;
  close(parent);
  if (removed != 0 && error != ENOENT) {
    return std::unexpected(fmt::format("cannot remove cgroup {}: {}", shown(path_), os_error(error)));
  }
  return {};
}

}  // namespace zarn_proc_dev
