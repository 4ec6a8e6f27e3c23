#pragma once

#include "zarn_books/console.hpp"
#include "zarn_books/runtime.hpp"
#include "zarn_books/settings.hpp"

namespace zarn_books {

// Registers the service and its actions, restarts it and waits until it
// runs; prints "zarn_books started (pid: ...)" and "zarn_books started successfully".
[[nodiscard]] Command run_start(Console& console, const Settings& settings);

// Stops the service unless it is down already and waits until it is
// reported stopped; ends with "zarn_books stopped successfully".
//
// Both end the program by SIGINT, SIGTERM or SIGHUP when one comes, after
// erasing the progress line (stop_signals.hpp).
[[nodiscard]] Command run_stop(Console& console, const Settings& settings);

}  // namespace zarn_books
