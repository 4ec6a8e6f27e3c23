#include "zarn_books/runtime.hpp"

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <exception>
#include <expected>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <bits/types/sigset_t.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include "zarn_proc_sdk/error.hpp"
#include "zarn_text/os_error.hpp"

namespace zarn_books {
namespace {

namespace asio = boost::asio;

// The runtime's pool: one event loop that one worker per CPU runs, parked
// until work is handed to it. Never destroyed, since the process ends with
// its workers parked (end_process).
class Pool {
 public:
  Pool() : work_(io_.get_executor()) {}

  // Starts `workers` threads that run the pool's loop. They start with every
  // signal blocked, so that signals reach the thread that runs the command.
  // Throws std::system_error when a thread cannot be started; those started
  // before it stay parked.
  void start(std::size_t workers) {
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
      for (std::size_t i = 0; i < workers; ++i) std::thread([this] { io_.run(); }).detach();
    } catch (...) {
      pthread_sigmask(SIG_SETMASK, &previous, nullptr);
      throw;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
};

// Once per process; a failed start is tried again by the next command.
void start_pool() {
  static Pool* const pool = [] {
    auto* started = new Pool();
    started->start(available_cpus());
    return started;
  }();
  (void)pool;
}

}  // namespace

std::size_t available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<std::size_t>(std::max(CPU_COUNT(&set), 1));
}

CommandOutcome run_command(Command command) {
  try {
    start_pool();
    // A command's steps run one after another: on a loop of the calling
    // thread alone (concurrency hint 1), each continues where the one before
    // it ended, and no step waits for a thread to be woken. The hint also
    // tells the client's transport that its exchanges need no strand here.
    asio::io_context loop(1);
    std::optional<CommandOutcome> outcome;
    asio::co_spawn(loop, std::move(command), [&outcome](std::exception_ptr failure, CommandOutcome result) {
      if (!failure) {
        outcome = std::move(result);
        return;
      }
      try {
        std::rethrow_exception(failure);
      } catch (...) {
        outcome = std::unexpected(zarn_proc_sdk::Error(current_exception_text()));
      }
    });
    // Throws what a handler of the command's work throws. Until the command
    // has ended, its work keeps the loop running.
    loop.run();
    if (outcome) return std::move(*outcome);
    return std::unexpected(zarn_proc_sdk::Error("the command was left unfinished"));
  } catch (...) {
    return std::unexpected(zarn_proc_sdk::Error(current_exception_text()));
  }
}

std::string current_exception_text() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::system_error& error) {
    const auto& category = error.code().category();
    if (category != std::system_category() && category != std::generic_category()) return error.what();
    return zarn_text::os_error(error.code().value());
  } catch (const boost::system::system_error& error) {
    // Its what() carries a source location.
    const auto& category = error.code().category();
    if (category != boost::system::system_category() && category != boost::system::generic_category()) {
      return error.code().message();
    }
    return zarn_text::os_error(error.code().value());
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown exception";
  }
}

void end_process(int status) { _exit(status); }

}  // namespace zarn_books
