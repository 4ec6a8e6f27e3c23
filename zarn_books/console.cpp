#include "zarn_books/console.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "zarn_text/os_error.hpp"

namespace zarn_books {
namespace {

// Writes all of `text`; returns the errno of a failure, if any.
std::optional<int> write_all(int fd, std::string_view text) {
  // write may take only part of the text, so the loop goes on with the rest; an interrupted call
  // is simply repeated.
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

// Back to the start of the line and clear it.
constexpr std::string_view erase_line = "\r\033[K";

// Whether standard error is a terminal that understands erase_line. A dumb
// terminal, or one that does not say what it is, would show it as garbage.
bool can_rewrite_lines() {
  if (isatty(STDERR_FILENO) != 1) return false;
  const char* term = std::getenv("TERM");
  return term != nullptr && *term != '\0' && std::string_view(term) != "dumb";
}

}  // namespace

void Console::out(std::string_view line) { out_text(with_newline(line)); }

void Console::out_text(std::string_view text) {
  erase_progress();
  // Tested after the erasing, so the progress line goes away even when standard output has already
  // failed.
  if (out_errno_) return;
  out_errno_ = write_all(STDOUT_FILENO, text);
}

void Console::err(std::string_view line) { err_text(with_newline(line)); }

void Console::err_text(std::string_view text) {
  erase_progress();
  (void)write_all(STDERR_FILENO, text);
}

void Console::progress(std::string_view text) {
  if (!shows_progress_) shows_progress_ = can_rewrite_lines();
  if (!*shows_progress_) return;
  std::string shown(erase_line);
  shown += text;
  (void)write_all(STDERR_FILENO, shown);
  progress_shown_ = true;
}

void Console::erase_progress() {
  if (!progress_shown_) return;
  progress_shown_ = false;
  (void)write_all(STDERR_FILENO, erase_line);
}

std::optional<std::string> Console::output_failure() const {
  if (!out_errno_) return std::nullopt;
  return "zarn_books: failed to write to standard output: " + zarn_text::os_error(*out_errno_);
}

}  // namespace zarn_books
