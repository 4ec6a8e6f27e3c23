#pragma once

#include <exception>
#include <string_view>

namespace zarn_proc_dev {

// One line about what the process manager does, on standard error, in one
// write, escaped to one line.
void say(std::string_view line);

// Says which exception ended a coroutine (`what`: which coroutine), and
// nothing when none did; the completion handler of co_spawn for work that
// must not end the server.
void say_exception(std::string_view what, const std::exception_ptr& error);

}  // namespace zarn_proc_dev
