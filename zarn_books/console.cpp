#include "zarn_books/console.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace zarn_books {
namespace {

// Writes all of `text`; returns the errno of a failure, if any.
std::optional<int> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return std::nullopt;
}

std::string with_newline(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  return text;
}

}  // namespace

void Console::out(std::string_view line) { out_text(with_newline(line)); }

void Console::out_text(std::string_view text) {
  if (out_errno_) return;
  out_errno_ = write_all(STDOUT_FILENO, text);
}

void Console::err(std::string_view line) { err_text(with_newline(line)); }

void Console::err_text(std::string_view text) { (void)write_all(STDERR_FILENO, text); }

std::optional<std::string> Console::output_failure() const {
  if (!out_errno_) return std::nullopt;
  return fmt::format("zarn_books: failed to write to standard output: {} (os error {})", std::strerror(*out_errno_),
                     *out_errno_);
}

}  // namespace zarn_books
