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

// Runs the program's command to completion on the calling thread, which it
// blocks until the command is done. Before the command starts, the runtime
// has started its pool: one worker per available CPU, with every signal
// blocked (signals are the calling thread's), waiting for work that is
// handed to it. The command, and whatever it starts on its own executor,
// runs on the calling thread's event loop, so that none of its steps waits
// for another thread to wake.
//
// Failing to start a worker fails the command with the system's error
// ("Resource temporarily unavailable (os error 11)"), and so does an
// exception that ends the command or that a handler of its work throws
// (std::bad_alloc included). The pool is started once per process and never
// shut down: the program ends with end_process.
[[nodiscard]] CommandOutcome run_command(Command command);

// The text of the exception being handled, for the failure it causes:
// "out of memory", a system error's "<description> (os error N)", or what().
[[nodiscard]] std::string current_exception_text();

// Ends the process with `status` at once. The runtime's workers are parked
// in the pool, so no static destructor may run beside them; nothing is
// buffered (the console writes each line as it comes).
[[noreturn]] void end_process(int status);

}  // namespace zarn_books
