#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

// When a process started, which tells it apart from a later process that
// got the same pid number, and the pid namespace in which its number holds.
namespace zarn_proc_dev {

// The start time of the process whose /proc/<pid>/stat reads `stat` (its
// 22nd field, in clock ticks since boot), or nothing when the text is not
// such a line. The process's name, which may hold anything, is skipped as
// the text between the first "(" and the last ")".
[[nodiscard]] std::optional<std::uint64_t> start_time_in(std::string_view stat);

// The start time of process `pid` of our pid namespace. The error is errno:
// ESRCH when there is no such process.
[[nodiscard]] std::expected<std::uint64_t, int> start_time_of(pid_t pid);

// The inode number of this process's pid namespace, which no other live
// pid namespace has; the error is errno.
[[nodiscard]] std::expected<std::uint64_t, int> own_pid_namespace();

}  // namespace zarn_proc_dev
