#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "zarn_proc_dev/processes/cgroup.hpp"

// Where the cgroup2 hierarchy is mounted and where this process is in it,
// read from what the kernel says rather than from a fixed path: systems
// mount it at /sys/fs/cgroup, at /sys/fs/cgroup/unified beside the v1
// controllers, or elsewhere.
namespace zarn_proc_dev {

// A mount of the cgroup2 hierarchy.
struct Cgroup2Mount {
  std::string root;         // the cgroup mounted there, "/" for the whole hierarchy
  std::string mount_point;  // where
  dev_t device = 0;         // the device number of that mount
};

// The cgroup2 mount that a line of /proc/<pid>/mountinfo describes, its
// paths' \ooo escapes decoded; nothing for a mount of another file system
// and for a line not written as the kernel writes one, or whose paths are
// not absolute, or hold "." or ".." components or a NUL.
[[nodiscard]] std::optional<Cgroup2Mount> cgroup2_mount_in(std::string_view line);

// The cgroup2 path that a line of /proc/<pid>/cgroup gives ("0::/a/b" gives
// "/a/b"); nothing for a line of a v1 hierarchy and for a path that is not
// absolute, or holds "." or ".." components.
[[nodiscard]] std::optional<std::string_view> cgroup2_path_in(std::string_view line);

// The cgroup2 path of process `pid` of our pid namespace, as this process
// sees the hierarchy. The error is errno: ESRCH when there is no such
// process, ENODATA when the kernel names no such path.
[[nodiscard]] std::expected<std::string, int> cgroup2_path_of(pid_t pid);

// This process's own cgroup: found in the first cgroup2 mount of
// /proc/self/mountinfo that holds the path /proc/self/cgroup gives, opened
// from that mount point down by descriptors without following symlinks,
// and checked to lie on that very mount of a cgroup2 file system. Its
// remove() refuses. Fails with the reason (no cgroup2 hierarchy mounted,
// this process's cgroup outside every such mount, a file unreadable).
[[nodiscard]] std::expected<Cgroup, std::string> own_cgroup();

}  // namespace zarn_proc_dev
