#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "zarn_proc_dev/logs/action_log.hpp"

namespace zarn_proc_dev {

// How much of a pipe is read at a time.
inline constexpr std::size_t output_read_size = 64 * 1024;

// The standard output and error of one process of an action, read through
// pipes into the action's log, line by line. Nothing is buffered beyond one
// read and one unfinished line per pipe: a program that writes faster than
// the log is written waits on its full pipe.
class ActionOutput {
 public:
  // Makes the two pipes; their reading ends (non-blocking) stay here. Fails
  // with "cannot open its log <file>: <why>" or "cannot create a pipe: <why>".
  [[nodiscard]] static std::expected<ActionOutput, std::string> open(const boost::asio::any_io_executor& executor,
                                                                     const ActionLogs& logs, std::string action);
  ActionOutput(ActionOutput&&) noexcept = default;
  ActionOutput& operator=(ActionOutput&&) = delete;
  ActionOutput(const ActionOutput&) = delete;
  ActionOutput& operator=(const ActionOutput&) = delete;
  // finish(), if it was not called.
  ~ActionOutput();

  // The writing ends for the program's descriptors 1 and 2: close-on-exec,
  // and never 0, 1 or 2 themselves.
  [[nodiscard]] int stdout_fd() const;
  [[nodiscard]] int stderr_fd() const;

  // The program was started (or failed to be): closes the writing ends here,
  // so that the pipes end with the program's processes, and starts reading.
  void started();

  // The process group has ended: reads what is left in the pipes (no more
  // than they hold), writes an unfinished last line and closes them. A run
  // does not wait for a process that left the group and keeps a pipe: its
  // further writes fail (EPIPE, or SIGPIPE).
  void finish();

  struct Stream;

 private:
  ActionOutput(std::shared_ptr<Stream> out, std::shared_ptr<Stream> err) : out_(std::move(out)), err_(std::move(err)) {}

  std::shared_ptr<Stream> out_;
  std::shared_ptr<Stream> err_;
};

}  // namespace zarn_proc_dev
