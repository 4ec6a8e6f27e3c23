#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "zarn_proc_sdk/error.hpp"

namespace zarn_books {

using CommandOutcome = std::expected<void, zarn_proc_sdk::Error>;
using Command = boost::asio::awaitable<CommandOutcome>;

// CPUs this process may run on (its affinity mask), at least one.
[[nodiscard]] std::size_t available_cpus();

// Runs the program's command to completion on an event loop that one worker
// per available CPU runs, blocking the calling thread until it is done.
// Failing to start the workers fails the command, and so does an exception
// that ends it or that a handler of its work throws (std::bad_alloc
// included). The runtime is never shut down: the program ends with
// end_process.
[[nodiscard]] CommandOutcome run_command(Command command);

// The text of the exception being handled, for the failure it causes:
// "out of memory", a system error's "<description> (os error N)", or what().
[[nodiscard]] std::string current_exception_text();

// Ends the process with `status` at once. The runtime's workers may still be
// starting or be parked in the pool, so no static destructor may run beside
// them; nothing is buffered (the console writes each line as it comes).
[[noreturn]] void end_process(int status);

}  // namespace zarn_books
