/*
 * Reads files relative to an open folder descriptor and turns digit strings into numbers. Both
 * readers open the file anew, retry interrupted reads, and go on until a read gives 0 bytes, so no
 * file size is consulted. One gathers the whole text, the other hands out lines from a fixed
 * buffer. The parsers share no state with them, and the pid parser narrows what the decimal one
 * accepts.
 */
#include "zarn_proc_dev/processes/kernel_files.hpp"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace zarn_proc_dev {
namespace {

// Closes a descriptor when the scope ends.
struct Closer {
  int fd;
  ~Closer() { close(fd); }
};

// read(), again when interrupted.
ssize_t read_some(int fd, char* into, std::size_t size) {
  ssize_t got = 0;
  do {
    got = read(fd, into, size);
  } while (got < 0 && errno == EINTR);
  return got;
}

int open_for_reading(int folder_fd, const char* name) {
  return openat(folder_fd, name, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
}

}  // namespace

std::expected<std::string, int> read_kernel_file(int folder_fd, const char* name, std::size_t limit) {
  const int fd = open_for_reading(folder_fd, name);
  if (fd < 0) return std::unexpected(errno);
  // The error returns below copy errno into the result before this closes the descriptor, so
  // close() cannot change it.
  const Closer closer{fd};
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read_some(fd, buffer, sizeof buffer);
    if (got < 0) return std::unexpected(errno);
    if (got == 0) return text;
    // The text never exceeds the limit, so the subtraction cannot wrap. With a limit of 10 and 8
    // bytes held, a read of 3 fails since 3 > 2.
    if (static_cast<std::size_t>(got) > limit - text.size()) return std::unexpected(EFBIG);
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

std::expected<void, int> for_each_line(int folder_fd, const char* name, std::size_t longest,
                                       const std::function<bool(std::string_view)>& line) {
  const int fd = open_for_reading(folder_fd, name);
  if (fd < 0) return std::unexpected(errno);
  const Closer closer{fd};
  // Room for the longest line, its line feed, and one read more.
  std::vector<char> buffer(longest + 1 + 4096);
  std::size_t held = 0;
  for (;;) {
    // At most `longest` bytes are carried over, so at least 4097 are free here; a read of size 0
    // would pass for the end of the file.
    const ssize_t got = read_some(fd, buffer.data() + held, buffer.size() - held);
    if (got < 0) return std::unexpected(errno);
    const bool at_end = got == 0;
    held += static_cast<std::size_t>(got);
    std::size_t start = 0;
    for (std::size_t at = 0; at < held; ++at) {
      if (buffer[at] != '\n') continue;
      if (at - start > longest) return std::unexpected(EOVERFLOW);
      // The view points into the buffer, which later reads overwrite, so the callback must copy
      // what it keeps.
      if (!line(std::string_view(buffer.data() + start, at - start))) return {};
      start = at + 1;
    }
    held -= start;
    if (held > longest) return std::unexpected(EOVERFLOW);
    std::copy(buffer.begin() + static_cast<std::ptrdiff_t>(start),
              buffer.begin() + static_cast<std::ptrdiff_t>(start + held), buffer.begin());
    if (at_end) {
      // A last line without its line feed.
      if (held > 0) line(std::string_view(buffer.data(), held));
      return {};
    }
  }
}

std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return number;
}

std::optional<pid_t> pid_number(std::string_view text) {
  const auto number = decimal(text);
  // Checked before the cast: 4294967297 would become pid 1 in a 32-bit pid_t.
  if (!number || *number == 0 || *number > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) {
    return std::nullopt;
  }
  return static_cast<pid_t>(*number);
}

}  // namespace zarn_proc_dev
