#include "zarn_books/runtime.hpp"

#include <sched.h>

#include <exception>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

namespace zarn_books {

std::size_t available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<std::size_t>(std::max(CPU_COUNT(&set), 1));
}

CommandOutcome run_command(Command command) {
  using zarn_proc_sdk::Error;
  std::optional<boost::asio::thread_pool> pool;
  try {
    pool.emplace(available_cpus());
  } catch (const std::system_error& error) {
    return std::unexpected(Error(fmt::format("{} (os error {})", error.code().message(), error.code().value())));
  }
  auto done = boost::asio::co_spawn(*pool, std::move(command), boost::asio::use_future);
  CommandOutcome outcome;
  try {
    outcome = done.get();
  } catch (const std::exception& error) {
    outcome = std::unexpected(Error(error.what()));
  }
  pool->stop();
  pool->join();
  return outcome;
}

}  // namespace zarn_books
