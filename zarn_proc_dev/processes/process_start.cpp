#include "zarn_proc_dev/processes/process_start.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "zarn_proc_dev/processes/kernel_files.hpp"

namespace zarn_proc_dev {
namespace {

// A line of /proc/<pid>/stat: 52 numbers of at most 20 digits and a name of
// at most 64 bytes, with room to spare.
constexpr std::size_t longest_stat = 4096;

// The field of the start time, counted from the state (field 3), which
// follows the name.
constexpr int start_time_after_name = 22 - 3;

}  // namespace

std::optional<std::uint64_t> start_time_in(std::string_view stat) {
  const auto name_start = stat.find(" (");
  const auto name_end = stat.rfind(')');
  if (name_start == std::string_view::npos || name_end == std::string_view::npos || name_end < name_start ||
      !pid_number(stat.substr(0, name_start))) {
    return std::nullopt;
  }
  std::string_view rest = stat.substr(name_end + 1);
  if (rest.ends_with('\n')) rest.remove_suffix(1);
  for (int field = 0; field <= start_time_after_name; ++field) {
    if (!rest.starts_with(' ')) return std::nullopt;
    rest.remove_prefix(1);
    const auto end = rest.find(' ');
    const auto text = rest.substr(0, end);
    if (field == start_time_after_name) return decimal(text);
    if (text.empty()) return std::nullopt;
    rest.remove_prefix(text.size());
  }
  return std::nullopt;
}

std::expected<std::uint64_t, int> start_time_of(pid_t pid) {
  const auto line = read_kernel_file(AT_FDCWD, fmt::format("/proc/{}/stat", pid).c_str(), longest_stat);
  if (!line) return std::unexpected(line.error() == ENOENT ? ESRCH : line.error());
  const auto start = start_time_in(*line);
  if (!start) return std::unexpected(EPROTO);
  return *start;
}

std::expected<std::uint64_t, int> own_pid_namespace() {
  struct stat info {};
  if (stat("/proc/self/ns/pid", &info) != 0) return std::unexpected(errno);
  return static_cast<std::uint64_t>(info.st_ino);
}

}  // namespace zarn_proc_dev
