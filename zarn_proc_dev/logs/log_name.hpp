#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

// The names of an action's log files in the state folder. Every byte of the
// action's name outside [A-Za-z0-9._-] is written as %XX (upper-case hex), so
// that distinct names never share a file, and no name can reach outside the
// folder or hide in a listing: "a/b" is a%2Fb.log, "x\ny" x%0Ay.log.
namespace zarn_proc_dev {

// The longest file name that file systems take (NAME_MAX).
inline constexpr std::size_t longest_file_name = 255;

// "<encoded name>.log"
[[nodiscard]] std::string log_file_name(std::string_view action);

// "<encoded name>.log.1", the log before the last rotation.
[[nodiscard]] std::string rotated_log_file_name(std::string_view action);

// Refuses, with the text of an invalid parameter, a name whose rotated log's
// file name would be longer than longest_file_name.
[[nodiscard]] std::expected<void, std::string> check_log_name(std::string_view action);

}  // namespace zarn_proc_dev
