/*
 * Finds the cgroup2 cgroup of a process from the text files in /proc, and opens this process's own
 * as a Cgroup. own_cgroup reads the path from /proc/self/cgroup, looks in mountinfo for a cgroup2
 * mount whose root is at or above that path, verifies the opened mount point, and then descends
 * one component at a time. The line parsers accept only the exact form they expect and yield
 * nothing otherwise, so that other lines are passed over. cgroup2_path_of gives the bare path for
 * another pid, for comparison with a Cgroup's hierarchy path.
 */
#include "zarn_proc_dev/processes/cgroup_hierarchy.hpp"

#include <fcntl.h>
#include <linux/limits.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zarn_proc_dev/processes/cgroup.hpp"
#include "zarn_proc_dev/processes/kernel_files.hpp"
#include "zarn_text/escape.hpp"
#include "zarn_text/os_error.hpp"

namespace zarn_proc_dev {
namespace {

namespace fs = std::filesystem;
using zarn_text::os_error;

// A line holds two paths, each escaped to at most four bytes a byte, and
// little else.
constexpr std::size_t longest_mount_line = 8 * PATH_MAX + 4096;
// Room for one path and the short fields before it, such as `0::`.
constexpr std::size_t longest_cgroup_line = PATH_MAX + 64;

// The fields of a line, split at single spaces.
std::vector<std::string_view> fields_of(std::string_view line) {
  // The views point into `line` and live no longer than it. Two spaces in a row give an empty
  // field, so positions are not shifted.
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    const auto end = line.find(' ', start);
    fields.push_back(line.substr(start, end - start));
    if (end == std::string_view::npos) return fields;
    start = end + 1;
  }
}

// An absolute path without empty, "." or ".." components and without NUL;
// "/" alone is the root.
bool clean_absolute(std::string_view path) {
  if (!path.starts_with('/') || path.find('\0') != std::string_view::npos) return false;
  if (path == "/") return true;
  std::size_t start = 1;
  for (;;) {
    const auto end = path.find('/', start);
    const auto part = path.substr(start, end - start);
    // A trailing slash is refused as well: "/a/" ends in an empty part.
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// A path of mountinfo with its \ooo escapes (of space, tab, line feed and
// backslash) decoded; nothing for a stray backslash.
std::optional<std::string> unescaped(std::string_view text) {
  std::string path;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '\\') {
      path += text[at];
      continue;
    }
    // Exactly three octal digits must follow: \040 gives 0, then 4, then 4 * 8 + 0 = 32, a space.
    // Three digits reach 0777, more than a byte holds, hence the limit below.
    int value = 0;
    for (std::size_t digit = at + 1; digit <= at + 3; ++digit) {
      if (digit >= text.size() || text[digit] < '0' || text[digit] > '7') return std::nullopt;
      value = value * 8 + (text[digit] - '0');
    }
    if (value > 0377) return std::nullopt;
    path += static_cast<char>(value);
    at += 3;
  }
  return path;
}

// The components of `path` below `root`, both clean and absolute; nothing
// when `path` is not `root` or below it.
std::optional<std::vector<std::string>> components_below(std::string_view root, std::string_view path) {
  if (root != "/") {
    // The next character must be a slash, or "/ab" would count as below "/a". With root "/a", the
    // path "/a/b" gives {b}, and "/a" itself gives an empty list, which is not the same as
    // nothing.
    if (!path.starts_with(root) || (path.size() > root.size() && path[root.size()] != '/')) return std::nullopt;
    path.remove_prefix(root.size());
  }
  std::vector<std::string> parts;
  for (const auto& part : fs::path(path).relative_path()) parts.push_back(part.string());
  return parts;
}

std::string shown(std::string_view path) { return zarn_text::single_line(path); }

// The descriptor of `mount`'s mount point, checked to be that mount and a
// cgroup2 file system, whatever the path led to.
std::expected<int, std::string> open_mount(const Cgroup2Mount& mount) {
  const int fd = open(mount.mount_point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("cannot open {}: {}", shown(mount.mount_point), os_error(errno)));
  struct stat info {};
  struct statfs file_system {};
  if (fstat(fd, &info) != 0 || fstatfs(fd, &file_system) != 0) {
    const int error = errno;
    close(fd);
    return std::unexpected(fmt::format("cannot look at {}: {}", shown(mount.mount_point), os_error(error)));
  }
  // The path may lead elsewhere since mountinfo was read, so the device number from that line is
  // compared with the one of the opened folder.
  if (info.st_dev != mount.device || file_system.f_type != CGROUP2_SUPER_MAGIC) {
    close(fd);
    return std::unexpected(fmt::format("{} is no longer the cgroup2 mount", shown(mount.mount_point)));
  }
  return fd;
}

// The cgroup2 path in `file`, a /proc/<pid>/cgroup.
std::expected<std::string, int> cgroup2_path_from(const char* file) {
  std::optional<std::string> found;
  const auto read = for_each_line(AT_FDCWD, file, longest_cgroup_line, [&found](std::string_view line) {
    if (const auto path = cgroup2_path_in(line)) found = std::string(*path);
    return !found;
  });
  // The file of a process that is gone does not exist, so ENOENT becomes ESRCH. ENODATA below is
  // kept for a file that was read but has no cgroup2 line.
  if (!read) return std::unexpected(read.error() == ENOENT ? ESRCH : read.error());
  if (!found) return std::unexpected(ENODATA);
  return std::move(*found);
}

}  // namespace

std::optional<Cgroup2Mount> cgroup2_mount_in(std::string_view line) {
  // id parent major:minor root mount-point options [optional...] - type source super-options
  const auto fields = fields_of(line);
  // Six fields are fixed and the optional ones, of any number, end at "-".
  std::size_t separator = 6;
  while (separator < fields.size() && fields[separator] != "-") ++separator;
  // Exactly three fields must follow the "-": with one optional field it is at index 7 and the
  // line has 11. Without a "-", `separator` equals the size and the test fails too.
  if (separator + 4 != fields.size()) return std::nullopt;
  if (fields[separator + 1] != "cgroup2") return std::nullopt;
  if (!decimal(fields[0]) || !decimal(fields[1])) return std::nullopt;
  const auto colon = fields[2].find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto major_number = decimal(fields[2].substr(0, colon));
  const auto minor_number = decimal(fields[2].substr(colon + 1));
  // The casts to unsigned below would cut off a larger number and could yield another device's.
  if (!major_number || !minor_number || *major_number > UINT_MAX || *minor_number > UINT_MAX) return std::nullopt;
  auto root = unescaped(fields[3]);
  auto mount_point = unescaped(fields[4]);
  if (!root || !mount_point || !clean_absolute(*root) || !clean_absolute(*mount_point)) return std::nullopt;
  return Cgroup2Mount{.root = std::move(*root),
                      .mount_point = std::move(*mount_point),
                      .device = makedev(static_cast<unsigned>(*major_number), static_cast<unsigned>(*minor_number))};
}

std::optional<std::string_view> cgroup2_path_in(std::string_view line) {
  // Hierarchy 0 with an empty controller list is the cgroup2 entry; cgroup v1 lines have other
  // numbers.
  if (!line.starts_with("0::")) return std::nullopt;
  line.remove_prefix(3);
  if (!clean_absolute(line)) return std::nullopt;
  return line;
}

std::expected<std::string, int> cgroup2_path_of(pid_t pid) {
  return cgroup2_path_from(fmt::format("/proc/{}/cgroup", pid).c_str());
}

std::expected<Cgroup, std::string> own_cgroup() {
  const auto own = cgroup2_path_from("/proc/self/cgroup");
  if (!own) {
    if (own.error() == ENODATA) return std::unexpected("/proc/self/cgroup names no cgroup2 path");
    return std::unexpected(fmt::format("cannot read /proc/self/cgroup: {}", os_error(own.error())));
  }
  std::optional<Cgroup2Mount> holding;
  bool any = false;
  const auto read = for_each_line(AT_FDCWD, "/proc/self/mountinfo", longest_mount_line, [&](std::string_view line) {
    auto mount = cgroup2_mount_in(line);
    if (!mount) return true;
    any = true;
    // An empty list counts as a match here: our cgroup is then the root of that mount.
    if (components_below(mount->root, *own)) holding = std::move(*mount);
    return !holding;
  });
  if (!read) return std::unexpected(fmt::format("cannot read /proc/self/mountinfo: {}", os_error(read.error())));
  if (!any) return std::unexpected("no cgroup2 hierarchy is mounted");
  if (!holding) return std::unexpected(fmt::format("our cgroup {} lies outside every cgroup2 mount", shown(*own)));
  const auto mount_fd = open_mount(*holding);
  if (!mount_fd) return std::unexpected(mount_fd.error());
  fs::path path = holding->mount_point;
  int fd = *mount_fd;
  // With mount root /a at /sys/fs/cgroup and our path /a/b/c, this gives {b, c} and ends at
  // /sys/fs/cgroup/b/c. It has a value because the same test chose `holding`.
  const auto parts = components_below(holding->root, *own);
  for (const auto& part : *parts) {
    const int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Saved before close, which may change errno.
    const int error = errno;
    close(fd);
    path /= part;
    if (next < 0)
      return std::unexpected(fmt::format("cannot open our cgroup {}: {}", shown(path.string()), os_error(error)));
    fd = next;
  }
  // The Cgroup takes over the descriptor. Its empty name makes remove() refuse, so this process
  // cannot remove the cgroup it lives in through it.
  return Cgroup(fd, std::move(path), *own, "");
}

}  // namespace zarn_proc_dev
