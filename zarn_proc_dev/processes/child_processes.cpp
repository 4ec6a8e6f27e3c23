#include "zarn_proc_dev/processes/child_processes.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <bits/types/idtype_t.h>
#include <bits/types/siginfo_t.h>
#include <bits/types/sigset_t.h>
#include <fmt/format.h>
#include <boost/asio/post.hpp>

#include "zarn_proc_dev/processes/process.hpp"
#include "zarn_proc_dev/waiting/wakeup.hpp"
#include "zarn_text/os_error.hpp"

namespace zarn_proc_dev {

namespace asio = boost::asio;

// One start, as the starting thread and the event loop see it.
struct ChildProcesses::Slot {
  // The child's pid while it is being started: written by the child (first
  // thing) and by the starting thread, read by the event loop; atomic loads
  // and stores only. Until it is cleared the child is not reaped, so the
  // number is still the child's.
  pid_t starting = 0;
  std::atomic<bool> began{false};      // the starting thread took it up
  std::atomic<bool> abandoned{false};  // given up before it began: not to be started at all
  // On the event loop alone.
  std::shared_ptr<Shared> shared;  // whose `closed` tells whether the ChildProcesses is still there
  Wakeup* wakeup = nullptr;
  std::function<void(pid_t, int)> ended;
  std::optional<std::expected<Child, std::string>> outcome;
  int end_fd = -1;  // with a child that is not taken yet: a pidfd of it, to watch its end by
  bool given_up = false;
  bool taken = false;
};

namespace {

using zarn_text::os_error;

// How soon a child's end is looked at again where the kernel would not watch
// its pidfd, or said it ended before it could be reaped.
constexpr std::chrono::milliseconds look_again{20};

// The wait status that waitpid() would give for what waitid() says.
int wait_status_of(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED: return (info.si_status & 0xff) << 8;
    case CLD_KILLED: return info.si_status & 0x7f;
    case CLD_DUMPED: return (info.si_status & 0x7f) | 0x80;
    default: return 0;
  }
}

}  // namespace

ChildProcesses::ChildProcesses(asio::any_io_executor loop) : loop_(std::move(loop)) {}

std::unique_ptr<asio::thread_pool> ChildProcesses::thread_without_signals() {
  // A new thread starts with its creator's mask: signals are the event loop's to take.
  struct Blocked {
    Blocked() {
      sigset_t all;
      sigfillset(&all);
      pthread_sigmask(SIG_BLOCK, &all, &before);
    }
    ~Blocked() { pthread_sigmask(SIG_SETMASK, &before, nullptr); }
    sigset_t before{};
  } const blocked;
  return std::make_unique<asio::thread_pool>(1);
}

ChildProcesses::~ChildProcesses() {
  bool under_way = false;
  {
    const std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
    under_way = shared_->under_way > 0;
  }
  if (!under_way) {
    starter_->join();
    return;
  }
  // Its thread waits for a child that no signal ends: joining it would wait
  // as long. Whatever that thread uses stays, reachable from here, until the
  // process ends, which ends the thread too.
  static auto* const left_running = new std::vector<std::unique_ptr<asio::thread_pool>>();
  left_running->push_back(std::move(starter_));
}

ChildProcesses::Start ChildProcesses::start(Launch launch, std::function<void(pid_t, int)> ended, Wakeup& wakeup) {
  auto slot = std::make_shared<Slot>();
  slot->shared = shared_;
  slot->wakeup = &wakeup;
  slot->ended = std::move(ended);
  std::erase_if(slots_, [](const std::weak_ptr<Slot>& held) { return held.expired(); });
  slots_.push_back(slot);
  {
    const std::lock_guard lock(shared_->mutex);
    ++shared_->under_way;
  }
  asio::post(*starter_, [this, shared = shared_, slot, launch = std::move(launch), loop = loop_]() mutable {
    std::optional<std::expected<Child, std::string>> outcome;
    int end_fd = -1;
    if (!slot->abandoned.load(std::memory_order_acquire)) {
      slot->began.store(true, std::memory_order_release);
      outcome.emplace(spawn(launch, &slot->starting));
      // A pidfd of the event loop's own, by which it learns of the end: the
      // child's own goes with the Child, whose holder closes it when it likes.
      if (*outcome) end_fd = fcntl(outcome->value().pidfd.fd(), F_DUPFD_CLOEXEC, 3);
      if (*outcome && end_fd < 0) {
        const int error = errno;
        // Started, but not to be watched: ended and reaped here, where it
        // is this thread's child to reap.
        (void)signal_group(outcome->value(), true, SIGKILL);
        siginfo_t info{};
        waitid(P_PIDFD, static_cast<id_t>(outcome->value().pidfd.fd()), &info, WEXITED);
        outcome.emplace(
            std::unexpected(fmt::format("cannot watch {} once started: {}", launch.argv[0], os_error(error))));
      }
    }
    const std::lock_guard lock(shared->mutex);
    --shared->under_way;
    if (!outcome) return;
    if (shared->closed) {
      // No one is left to take it, or to reap it: it goes with the process.
      if (*outcome) (void)signal_group(outcome->value(), true, SIGKILL);
      if (end_fd >= 0) close(end_fd);
      return;
    }
    // Posted while the event loop is surely there: the destructor closes
    // `shared` under the same lock before anything goes.
    asio::post(loop, [this, shared, slot, outcome = std::move(*outcome), end_fd]() mutable {
      if (shared->closed) {
        if (outcome) (void)signal_group(*outcome, true, SIGKILL);
        if (end_fd >= 0) close(end_fd);
        return;
      }
      deliver(slot, std::move(outcome), end_fd);
    });
  });
  return Start(*this, std::move(slot));
}

void ChildProcesses::deliver(const std::shared_ptr<Slot>& slot, std::expected<Child, std::string> outcome, int end_fd) {
  if (slot->given_up) {
    if (outcome) discard(*outcome, end_fd);
    return;
  }
  slot->outcome.emplace(std::move(outcome));
  slot->end_fd = end_fd;
  slot->wakeup->notify();
}

void ChildProcesses::watch(const Child& child, int end_fd, std::function<void(pid_t, int)> ended) {
  auto& entry = watched_[child.pid];
  entry = std::make_unique<Watched>(loop_, std::move(ended));
  entry->serial = ++serials_;
  boost::system::error_code error;
  entry->end.assign(end_fd, error);
  if (error) entry->fd = end_fd;  // looked at every so often instead
  await_end(child.pid);
}

void ChildProcesses::await_end(pid_t pid) {
  Watched& entry = *watched_.at(pid);
  const auto serial = entry.serial;
  const auto look = [this, pid, serial](const boost::system::error_code& error) {
    if (error) return;
    const auto found = watched_.find(pid);
    if (found != watched_.end() && found->second->serial == serial) reap_known(pid);
  };
  if (entry.end.is_open()) {
    entry.end.async_wait(asio::posix::stream_descriptor::wait_read, look);
  } else {
    entry.retry.expires_after(look_again);
    entry.retry.async_wait(look);
  }
}

void ChildProcesses::reap_known(pid_t pid) {
  const auto found = watched_.find(pid);
  Watched& entry = *found->second;
  const int fd = entry.end.is_open() ? entry.end.native_handle() : entry.fd;
  siginfo_t info{};
  if (waitid(P_PIDFD, static_cast<id_t>(fd), &info, WEXITED | WNOHANG) != 0) {
    // Nothing else reaps the children watched here, so only an interruption
    // can come: looked at again.
    if (errno != EINTR) {
      watched_.erase(found);
      return;
    }
    info.si_pid = 0;
  }
  if (info.si_pid == 0) {
    // Said to have ended, but not to be reaped yet (a tracer waits first):
    // looked at again shortly, by the clock, since its pidfd will not say so
    // again.
    if (entry.end.is_open()) entry.fd = entry.end.release();
    await_end(pid);
    return;
  }
  auto ended = std::move(entry.ended);
  watched_.erase(found);
  if (ended) ended(pid, wait_status_of(info));
}

void ChildProcesses::discard(const Child& child, int end_fd) {
  (void)signal_group(child, true, SIGKILL);
  watch(child, end_fd, {});
}

void ChildProcesses::reap() {
  // The first thread's children alone (__WNOTHREAD): the orphans. The
  // starting thread's are the children that starts made, each reaped through
  // its pidfd once its starter has it in hand.
  for (;;) {
    siginfo_t info{};
    if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | __WNOTHREAD) != 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (info.si_pid == 0) return;
  }
}

void ChildProcesses::forget(pid_t pid) {
  if (const auto found = watched_.find(pid); found != watched_.end()) found->second->ended = {};
}

void ChildProcesses::kill_starting() const {
  for (const auto& held : slots_) {
    if (const auto slot = held.lock()) Start::kill_slot(*slot);
  }
}

bool ChildProcesses::start_under_way() const {
  const std::lock_guard lock(shared_->mutex);
  return shared_->under_way > 0;
}

ChildProcesses::Start::~Start() {
  if (!slot_ || slot_->taken) return;
  slot_->given_up = true;
  // The starting thread is told even when this outlives the ChildProcesses.
  slot_->abandoned.store(true, std::memory_order_release);
  if (slot_->shared->closed) return;
  if (slot_->outcome && *slot_->outcome) children_->discard(**slot_->outcome, std::exchange(slot_->end_fd, -1));
}

bool ChildProcesses::Start::began() const { return slot_->began.load(std::memory_order_acquire); }

bool ChildProcesses::Start::done() const { return slot_->outcome.has_value(); }

pid_t ChildProcesses::Start::starting_pid() const { return __atomic_load_n(&slot_->starting, __ATOMIC_ACQUIRE); }

void ChildProcesses::Start::kill() const { kill_slot(*slot_); }

void ChildProcesses::Start::kill_slot(const Slot& slot) {
  if (const pid_t pid = __atomic_load_n(&slot.starting, __ATOMIC_ACQUIRE); pid > 0) ::kill(pid, SIGKILL);
}

std::expected<Child, std::string> ChildProcesses::Start::take() {
  auto outcome = std::move(*slot_->outcome);
  slot_->outcome.reset();
  slot_->taken = true;
  if (outcome) children_->watch(*outcome, std::exchange(slot_->end_fd, -1), std::move(slot_->ended));
  return outcome;
}

}  // namespace zarn_proc_dev
