#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zarn_books {

// The program's two output streams. Each line goes out in one write(2) with
// its line feed, so lines never interleave and nothing waits in a buffer.
class Console {
 public:
  // Writes a line to standard output. After a failed write, later lines are
  // dropped and the failure is kept for the end of the program.
  void out(std::string_view line);
  // Writes text that brings its own line feeds (help texts) to standard output.
  void out_text(std::string_view text);
  // Writes a line to standard error; a failure there cannot be reported.
  void err(std::string_view line);
  void err_text(std::string_view text);

  // "zarn_books: failed to write to standard output: ..." once a write failed.
  [[nodiscard]] std::optional<std::string> output_failure() const;

  // Shows a transient status on standard error, rewritten in place, when
  // standard error is a terminal that can do that (TERM is set and is not
  // "dumb"); otherwise does nothing. It is erased before any other line is
  // written.
  void progress(std::string_view text);
  // Erases the progress line, if one is shown.
  void erase_progress();

 private:
  std::optional<int> out_errno_;
  std::optional<bool> shows_progress_;
  bool progress_shown_ = false;
};

}  // namespace zarn_books
