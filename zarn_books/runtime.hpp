#pragma once

#include <cstddef>
#include <expected>

#include <boost/asio/awaitable.hpp>

#include "zarn_proc_sdk/error.hpp"

namespace zarn_books {

using CommandOutcome = std::expected<void, zarn_proc_sdk::Error>;
using Command = boost::asio::awaitable<CommandOutcome>;

// CPUs this process may run on (its affinity mask), at least one.
[[nodiscard]] std::size_t available_cpus();

// Runs the program's command to completion on a thread pool with one worker
// per available CPU, blocking the calling thread until it is done. The pool
// runs nothing after that and ends with the process. Failing to create the
// pool fails the command.
[[nodiscard]] CommandOutcome run_command(Command command);

}  // namespace zarn_books
