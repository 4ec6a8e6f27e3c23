#include "zarn_books/runtime.hpp"

#include <malloc.h>
#include <sched.h>
#include <unistd.h>

#include <exception>
#include <new>
#include <system_error>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include "zarn_text/os_error.hpp"

namespace zarn_books {
namespace {

namespace asio = boost::asio;

// Starts `workers` more threads in the pool, this one the last of them.
void start_workers(asio::thread_pool* pool, std::size_t workers) {
  for (std::size_t i = 1; i < workers; ++i) {
    try {
      std::thread([pool] { pool->attach(); }).detach();
    } catch (const std::system_error&) {
      break;  // out of threads: the pool works with those it has
    }
  }
  pool->attach();
}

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
    // A pool of one thread, which its scheduler is told to expect (Asio's
    // concurrency hint 1): a command's steps run one after another, so each
    // continuation stays on the thread that ran the step before it, and no
    // idle worker is woken for it. The other workers, one per further CPU,
    // are started beside the command rather than before it, since starting
    // them costs more than the whole command.
    //
    // The pool is never shut down. Once the command is done nothing is left
    // to run, and waking and joining a thread per CPU would cost more again;
    // the process ends instead (end_process), its workers parked or still
    // starting.
    auto* pool = new asio::thread_pool(1);
    if (const std::size_t more = available_cpus() - 1; more > 0) std::thread(start_workers, pool, more).detach();
    return asio::co_spawn(*pool, std::move(command), asio::use_future).get();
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
