#include "zarn_proc_dev/processes/child_processes.hpp"

#include <pthread.h>
#include <sys/wait.h>

#include <csignal>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zarn_proc_dev {
namespace {

namespace asio = boost::asio;
using Started = std::expected<Child, std::string>;

}  // namespace

ChildProcesses::ChildProcesses(asio::any_io_executor loop) : loop_(std::move(loop)) {}

asio::thread_pool ChildProcesses::thread_without_signals() {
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
  return asio::thread_pool(1);
}

ChildProcesses::~ChildProcesses() { starter_.join(); }

asio::awaitable<Started> ChildProcesses::start(Launch launch, std::function<void(pid_t, int)> ended) {
  // Named first: g++ 12 miscompiles temporaries inside a co_await expression.
  auto on_starter = [this](auto handler, Launch launch) {
    auto work = asio::make_work_guard(handler);
    asio::post(starter_, [handler = std::move(handler), work = std::move(work), launch = std::move(launch),
                          starting = &starting_pid_]() mutable {
      auto started = spawn(launch, starting);
      auto executor = work.get_executor();
      asio::post(executor, [handler = std::move(handler), started = std::move(started)]() mutable {
        std::move(handler)(std::move(started));
      });
    });
  };
  ++starting_;
  auto started = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Started)>(
      on_starter, asio::use_awaitable, std::move(launch));
  --starting_;
  if (started) watched_.insert_or_assign(started->pid, std::move(ended));
  // Through the event loop: the starter takes its child in hand first.
  if (starting_ == 0 && reap_waits_) asio::post(loop_, [this] { reap(); });
  co_return started;
}

void ChildProcesses::reap() {
  if (starting_ > 0) {
    reap_waits_ = true;
    return;
  }
  reap_waits_ = false;
  int status = 0;
  pid_t pid = 0;
  while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
    const auto found = watched_.find(pid);
    // An orphan of a program, or a child that was forgotten.
    if (found == watched_.end()) continue;
    auto ended = std::move(found->second);
    watched_.erase(found);
    ended(pid, status);
  }
}

void ChildProcesses::forget(pid_t pid) { watched_.erase(pid); }

void ChildProcesses::kill_starting() const {
  // Not reaped while it is being started, so the pid is still the child's.
  if (const pid_t pid = __atomic_load_n(&starting_pid_, __ATOMIC_ACQUIRE); pid > 0) kill(pid, SIGKILL);
}

}  // namespace zarn_proc_dev
