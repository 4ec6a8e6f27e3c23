#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

// The logs of the actions, one per action in the state folder (named as
// log_name says), written by the manager alone: the program's standard
// output and error come through pipes (see action_output), and every line,
// the manager's own notes included, carries its time and its source.
namespace zarn_proc_dev {

// Where a line of a log comes from.
enum class LogSource { standard_output, standard_error, note };

// A log grows to at most this many bytes; then it becomes the rotated log
// (replacing the one before) and a new one begins.
inline constexpr std::size_t log_size_cap = 8 * 1024 * 1024;
// The smallest cap that is taken: well above the longest line.
inline constexpr std::size_t smallest_log_size_cap = 64 * 1024;
// Ends a line that a full disk cut short, once there is room again: what
// follows it begins a line of its own.
inline constexpr std::string_view cut_mark = " [cut]\n";

// "2026-12-20T10:11:12.345Z": UTC, to the millisecond.
[[nodiscard]] std::string log_stamp(std::chrono::system_clock::time_point when);

// Appends one line of a log to `out`: the stamp, the tag ("stdout", "stderr"
// or "zarn_proc_dev"; "stdout+" or "stderr+" for a piece that continues a
// longer line), ": ", the text escaped to one line, and a line feed. Only the
// manager's notes carry the tag zarn_proc_dev.
void append_log_line(std::string& out, std::string_view stamp, LogSource source, bool continued, std::string_view text);

// The action logs in the state folder, reached through its descriptor only,
// so that no path outside it is ever opened, and no symlink followed. Each
// write opens the log anew, so a rotation is seen by every writer at once.
class ActionLogs {
 public:
  explicit ActionLogs(int state_folder_fd, std::size_t size_cap = log_size_cap);

  // Whether the action's log can be opened for appending (it is made with
  // mode 0600 if missing): 0, or the errno.
  [[nodiscard]] int check_open(std::string_view action) const;

  // Appends whole lines (each ended by a line feed), rotating first where
  // they would take the log past its cap. Lost when the log cannot be
  // written; a line that the disk cut short is first ended with cut_mark.
  void append(std::string_view action, std::string_view lines) const;

  // Appends one line of the manager's own, after the action's pending output.
  void note(std::string_view action, std::string_view line) const;

  // Output of an action not read yet. It is drained before each note of its
  // action, so that a note comes after all that the program wrote before the
  // manager saw what it notes.
  class Pending {
   public:
    virtual void drain() = 0;

   protected:
    ~Pending() = default;
  };
  void attach(std::string_view action, Pending& pending) const;
  void detach(std::string_view action, Pending& pending) const;

 private:
  [[nodiscard]] int open_log(const std::string& file) const;

  int folder_fd_;
  std::size_t size_cap_;
  // Which outputs are being read: bookkeeping beside the logs, not their content.
  mutable std::multimap<std::string, Pending*, std::less<>> pending_;
};

}  // namespace zarn_proc_dev
