#include "zarn_books/runtime.hpp"

#include <malloc.h>
#include <sched.h>

#include <exception>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include "zarn_text/os_error.hpp"

namespace zarn_books {

std::size_t available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<std::size_t>(std::max(CPU_COUNT(&set), 1));
}

CommandOutcome run_command(Command command) {
  using zarn_proc_sdk::Error;
  // glibc gives every thread that allocates a heap arena of its own; for a
  // command that lives milliseconds, setting up and freeing them costs more
  // than the threads themselves. One shared arena is plenty here.
  mallopt(M_ARENA_MAX, 1);
  // The runtime lives until the process ends, a moment after the command.
  static boost::asio::thread_pool* runtime = nullptr;
  try {
    runtime = new boost::asio::thread_pool(available_cpus());
  } catch (const std::system_error& error) {
    return std::unexpected(Error(zarn_text::os_error(error.code().value())));
  }
  auto done = boost::asio::co_spawn(*runtime, std::move(command), boost::asio::use_future);
  CommandOutcome outcome;
  try {
    outcome = done.get();
  } catch (const std::exception& error) {
    outcome = std::unexpected(Error(error.what()));
  }
  // Nothing is left to run: the command's exchanges all ended inside it. The
  // idle workers stay blocked until the process ends; waking and joining a
  // thread per CPU would cost more than the whole command did.
  return outcome;
}

}  // namespace zarn_books
