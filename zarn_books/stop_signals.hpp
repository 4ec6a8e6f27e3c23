#pragma once

#include "zarn_books/console.hpp"
#include "zarn_books/runtime.hpp"

namespace zarn_books {

// The signals by which a user or the system asks the program to end:
// SIGINT (Ctrl-C), SIGTERM and SIGHUP.

// Runs `command` until it ends or one of those signals comes. On a signal,
// the progress line is erased and the program ends by that same signal with
// its default action, so that a shell sees the death by signal it expects.
// A signal that the program was started with set to be ignored (nohup's
// SIGHUP, a background job's SIGINT) stays ignored.
[[nodiscard]] Command until_stop_signal(Command command, Console& console);

}  // namespace zarn_books
