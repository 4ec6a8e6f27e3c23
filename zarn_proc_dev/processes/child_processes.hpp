#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "zarn_proc_dev/processes/process.hpp"
#include "zarn_proc_dev/waiting/wakeup.hpp"

namespace zarn_proc_dev {

// The child processes that the manager starts. Each is started off the
// event loop, on a thread of its own, one after another, so that requests
// are served while a program is being executed; each one's end is told to
// whoever started it. Everything but the starting itself happens on the
// event loop, which runs on the process's first thread.
//
// Reaping: each child that a start made is reaped through its pidfd, once
// the kernel says (by that pidfd) that it has ended, and only after its
// starter has taken it in hand. The orphans of the programs, which come back
// to the manager as their subreaper, are the children of the first thread
// alone (the kernel gives them to the first live thread), while the children
// that the starting thread makes are that thread's: reap() waits for the
// first thread's children only, so it can never reap a child whose starter
// does not know it yet, and a start that hangs holds nothing back but the
// starts after it.
class ChildProcesses {
  struct Slot;

 public:
  explicit ChildProcesses(boost::asio::any_io_executor loop);
  ChildProcesses(const ChildProcesses&) = delete;
  ChildProcesses& operator=(const ChildProcesses&) = delete;
  // Joins the starting thread, unless a start is still under way (a child
  // stuck in the kernel before its program runs, that no signal ends): that
  // thread is then left as it is, with what it uses, for the process's exit
  // to end.
  ~ChildProcesses();

  // One start, from start() until its child is taken or the start is given
  // up: a Start that goes before take() gives it up. A child that such a
  // start made after all is killed and reaped, and told to no one.
  class Start {
   public:
    Start(Start&& other) noexcept = default;
    Start& operator=(Start&&) = delete;
    Start(const Start&) = delete;
    Start& operator=(const Start&) = delete;
    ~Start();

    // The starting thread has begun it: a child may exist.
    [[nodiscard]] bool began() const;
    // Its outcome is there, for take().
    [[nodiscard]] bool done() const;
    // The pid of its child while it is being started, else 0.
    [[nodiscard]] pid_t starting_pid() const;
    // Sends SIGKILL to its child while it is being started: a start that
    // hangs before the program runs (in the folder of a file system that
    // does not answer) then ends, and the start with it, unless the child
    // waits where not even SIGKILL reaches.
    void kill() const;
    // Once done(), and once only: the child, whose end is told from now on
    // as start() says, or why it could not be started (spawn()'s reasons).
    [[nodiscard]] std::expected<Child, std::string> take();

   private:
    friend class ChildProcesses;
    Start(ChildProcesses& children, std::shared_ptr<Slot> slot) : children_(&children), slot_(std::move(slot)) {}
    static void kill_slot(const Slot& slot);
    ChildProcesses* children_;
    std::shared_ptr<Slot> slot_;
  };

  // Starts the program as spawn() does, on the starting thread, once the
  // starts asked for before it are done. `wakeup`, the caller's own, is
  // notified on the event loop when the start is done, unless the Start
  // went first. Once the child has ended and been reaped, `ended` is called
  // on the event loop with its pid and wait status, unless forget() came
  // first; never before take().
  [[nodiscard]] Start start(Launch launch, std::function<void(pid_t, int)> ended, Wakeup& wakeup);

  // Reaps the orphans of the programs that have ended (call it on SIGCHLD,
  // on the process's first thread, which runs the event loop).
  void reap();

  // `ended` is no longer called for `pid`; it is still reaped.
  void forget(pid_t pid);

  // Sends SIGKILL to the child being started, if there is one (see Start::kill).
  void kill_starting() const;

  // Whether the starting thread is still in a start, which may be one given
  // up (its child stuck in the kernel): that thread can then be neither
  // joined nor stopped, so the process must end without waiting for it.
  [[nodiscard]] bool start_under_way() const;

 private:
  // What the starting thread and the event loop share.
  struct Shared {
    std::mutex mutex;
    bool closed = false;        // this is gone: the thread hands the event loop nothing more
    std::size_t under_way = 0;  // starts posted to the thread and not finished there
  };
  // A child whose end is awaited through its pidfd.
  struct Watched {
    Watched(const boost::asio::any_io_executor& loop, std::function<void(pid_t, int)> ended)
        : end(loop), retry(loop), ended(std::move(ended)) {}
    Watched(const Watched&) = delete;
    Watched& operator=(const Watched&) = delete;
    ~Watched() {
      if (fd >= 0) ::close(fd);
    }
    // A pidfd of it of our own, readable once it has ended; or, where the
    // event loop would not watch it, `fd`, looked at every so often.
    boost::asio::posix::stream_descriptor end;
    int fd = -1;
    boost::asio::steady_timer retry;
    std::function<void(pid_t, int)> ended;  // none once forgotten
    std::uint64_t serial = 0;               // this child's, among those of its pid
  };

  // The outcome of a start, on the event loop.
  void deliver(const std::shared_ptr<Slot>& slot, std::expected<Child, std::string> outcome, int end_fd);
  // From now on `child` is reaped through `end_fd`, a pidfd of it that this
  // takes, and `ended` told.
  void watch(const Child& child, int end_fd, std::function<void(pid_t, int)> ended);
  void await_end(pid_t pid);
  void reap_known(pid_t pid);
  // A child that no one will take in hand: killed with what is left of its
  // group, reaped and told to no one.
  void discard(const Child& child, int end_fd);

  boost::asio::any_io_executor loop_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::map<pid_t, std::unique_ptr<Watched>> watched_;
  std::uint64_t serials_ = 0;  // tells the handlers of a watched child from those of a later one of its pid
  std::vector<std::weak_ptr<Slot>> slots_;  // of the starts not done yet
  // Last: it is joined before the rest goes. Its thread blocks every signal
  // from its first instruction, so that only the event loop's thread takes one.
  std::unique_ptr<boost::asio::thread_pool> starter_ = thread_without_signals();

  static std::unique_ptr<boost::asio::thread_pool> thread_without_signals();
};

}  // namespace zarn_proc_dev
