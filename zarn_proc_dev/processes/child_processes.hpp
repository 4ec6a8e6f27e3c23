#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "zarn_proc_dev/processes/process.hpp"

namespace zarn_proc_dev {

// The child processes that the manager starts. Each is started off the
// event loop, on a thread of its own, so that requests are served while a
// program is being executed; each one's end is told to whoever started it.
// Everything but the starting itself happens on the event loop.
class ChildProcesses {
 public:
  explicit ChildProcesses(boost::asio::any_io_executor loop);
  ChildProcesses(const ChildProcesses&) = delete;
  ChildProcesses& operator=(const ChildProcesses&) = delete;
  // Waits for a start under way to finish.
  ~ChildProcesses();

  // Starts the program as spawn() does, on the starting thread, and resumes
  // on the event loop. Once the child has ended and been reaped, `ended` is
  // called on the event loop with its pid and wait status, unless forget()
  // came first; never before start() has returned. Fails as spawn() does.
  [[nodiscard]] boost::asio::awaitable<std::expected<Child, std::string>> start(Launch launch,
                                                                                std::function<void(pid_t, int)> ended);

  // Reaps every child that has ended (call it on SIGCHLD), the orphans of the
  // programs that come back to the manager as well. While a start is under
  // way it waits until that is done, so that no child is reaped before its
  // starter knows its pid.
  void reap();

  // `ended` is no longer called for `pid`.
  void forget(pid_t pid);

  // Sends SIGKILL to the child being started, if there is one: a start that
  // hangs before its program runs (in the folder of a file system that does
  // not answer) then ends, and the start with it.
  void kill_starting() const;

 private:
  boost::asio::any_io_executor loop_;
  std::map<pid_t, std::function<void(pid_t, int)>> watched_;
  std::size_t starting_ = 0;
  bool reap_waits_ = false;
  pid_t starting_pid_ = 0;  // written by the child and the starting thread: atomic loads and stores only
  // Last: it is joined before the rest goes. Its thread blocks every signal
  // from its first instruction, so that only the event loop's thread takes one.
  boost::asio::thread_pool starter_ = thread_without_signals();

  static boost::asio::thread_pool thread_without_signals();
};

}  // namespace zarn_proc_dev
