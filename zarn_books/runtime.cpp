#include "zarn_books/runtime.hpp"

#include <malloc.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <future>
#include <new>
#include <system_error>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include "zarn_text/os_error.hpp"

namespace zarn_books {
namespace {

namespace asio = boost::asio;

// The runtime: an event loop that one worker per CPU runs. Never destroyed,
// since the process ends with its workers parked or still starting (see
// run_command).
class Runtime {
 public:
  // Concurrency hint 1: a command's steps run one after another, so each
  // continuation stays on the thread that ran the step before it, and no
  // idle worker is woken for it.
  Runtime() : io_(1), work_(io_.get_executor()) {}

  [[nodiscard]] asio::io_context& io() { return io_; }

  // The command's outcome: its own end, or else the first exception that a
  // handler of its work throws, which would leave it waiting for ever.
  void settle(CommandOutcome outcome) {
    if (!settled_.test_and_set()) promise_.set_value(std::move(outcome));
  }
  [[nodiscard]] std::future<CommandOutcome> outcome() { return promise_.get_future(); }

  // Starts `workers` threads that run the loop, this one the last of them.
  void start_workers(std::size_t workers) {
    for (std::size_t i = 1; i < workers; ++i) {
      try {
        std::thread(&Runtime::work, this).detach();
      } catch (const std::system_error&) {
        break;  // out of threads: the runtime works with those it has
      }
    }
    work();
  }

 private:
  // Asio hands an exception that a handler throws to the thread running the
  // loop (its own thread pool ends the process then): it fails the command.
  void work() {
    for (;;) {
      try {
        io_.run();
        return;
      } catch (...) {
        try {
          settle(std::unexpected(zarn_proc_sdk::Error(current_exception_text())));
        } catch (...) {
          settle(std::unexpected(out_of_memory_));
        }
      }
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::atomic_flag settled_;
  std::promise<CommandOutcome> promise_;
  const zarn_proc_sdk::Error out_of_memory_{"out of memory"};  // needs no memory to copy
};

}  // namespace

std::size_t available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<std::size_t>(std::max(CPU_COUNT(&set), 1));
}

CommandOutcome run_command(Command command) {
  // glibc gives every thread that allocates a heap arena of its own; for a
  // command that lives milliseconds, setting up and freeing them costs more
  // than the threads themselves. One shared arena is plenty here.
  mallopt(M_ARENA_MAX, 1);
  try {
    // Starting a thread per CPU costs more than the whole command, so the
    // workers are started beside the command by one of them, rather than
    // before it; the first to be there takes the command.
    //
    // The runtime is never shut down. Once the command is done nothing is
    // left to run, and waking and joining a thread per CPU would cost more
    // again; the process ends instead (end_process), its workers parked or
    // still starting.
    auto* runtime = new Runtime();
    auto outcome = runtime->outcome();
    asio::co_spawn(runtime->io(), std::move(command), [runtime](std::exception_ptr failure, CommandOutcome result) {
      if (!failure) return runtime->settle(std::move(result));
      try {
        std::rethrow_exception(failure);
      } catch (...) {
        runtime->settle(std::unexpected(zarn_proc_sdk::Error(current_exception_text())));
      }
    });
    std::thread(&Runtime::start_workers, runtime, available_cpus()).detach();
    return outcome.get();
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
