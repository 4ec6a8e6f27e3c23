#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Reading the small text files of /proc and of the cgroup hierarchy. Their
// format is the kernel's, but much of what they hold (process and cgroup
// names, mount paths) was chosen by other programs, so every read is bounded
// and every number is parsed strictly.
namespace zarn_proc_dev {

// The whole of the file `name` in the folder `folder_fd`, at most `limit`
// bytes. The error is errno: EFBIG when the file holds more than `limit`.
[[nodiscard]] std::expected<std::string, int> read_kernel_file(int folder_fd, const char* name, std::size_t limit);

// Calls `line` with each line of the file `name` in `folder_fd`, without its
// line feed, in order, until it returns false; memory stays bounded however
// long the file is. The error is errno: EOVERFLOW for a line longer than
// `longest` bytes (the lines before it were seen).
[[nodiscard]] std::expected<void, int> for_each_line(int folder_fd, const char* name, std::size_t longest,
                                                     const std::function<bool(std::string_view)>& line);

// The number that `text` is, written in decimal digits alone (no sign, no
// space), or nothing when it is anything else or does not fit.
[[nodiscard]] std::optional<std::uint64_t> decimal(std::string_view text);

// A pid as the kernel writes one: a decimal from 1 to the largest pid_t.
[[nodiscard]] std::optional<pid_t> pid_number(std::string_view text);

}  // namespace zarn_proc_dev
