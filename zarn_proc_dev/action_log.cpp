/*
 * Turns an action's name into a single file name and opens or appends to that log relative to the
 * state folder's descriptor.
 */
#include "zarn_proc_dev/action_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "zarn_text/escape.hpp"

namespace zarn_proc_dev {

std::string log_file_name(std::string_view action) {
  std::string file;
  for (const char c : zarn_text::single_line(action)) {
    if (c == '/') {
      file += "\\u{2f}";
    } else {
      file += c;
    }
  }
  // These names get a leading underscore: ".." becomes "_...log", and an empty name "_.log".
  if (file.empty() || file == "." || file == "..") file = "_" + file;
  return file + ".log";
}

int ActionLogs::open(std::string_view action) const {
  return ::openat(folder_fd_, log_file_name(action).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW,
                  0600);
}

void ActionLogs::note(std::string_view action, std::string_view line) const {
  const int fd = open(action);
  // Notes are best effort: without a descriptor the line is dropped.
  if (fd < 0) return;
  const std::string text = "zarn_proc_dev: " + zarn_text::single_line(line) + "\n";
  [[maybe_unused]] const auto written = ::write(fd, text.data(), text.size());
  ::close(fd);
}

}  // namespace zarn_proc_dev
