#pragma once

#include <string>
#include <string_view>

namespace zarn_proc_dev {

// The log file of an action in the state folder: its name on one line
// (escaped as zarn_proc_dev escapes every peer text, '/' as \u{2f}) and ".log".
[[nodiscard]] std::string log_file_name(std::string_view action);

// The action logs in the state folder, reached through its descriptor only,
// so that no path outside it is ever opened, and no symlink followed.
class ActionLogs {
 public:
  explicit ActionLogs(int state_folder_fd) : folder_fd_(state_folder_fd) {}

  // A descriptor open for appending to the action's log (made with mode
  // 0600 if missing), or -1 with errno set.
  [[nodiscard]] int open(std::string_view action) const;

  // Appends "zarn_proc_dev: <line>", escaped to one line, in one write.
  void note(std::string_view action, std::string_view line) const;

 private:
  int folder_fd_;
};

}  // namespace zarn_proc_dev
