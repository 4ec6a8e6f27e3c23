#pragma once

#include "zarn_books/console.hpp"
#include "zarn_books/runtime.hpp"
#include "zarn_books/settings.hpp"

namespace zarn_books {

// Asks the process manager once for the service's state and prints
// "Service: zarn_books" and "Status:  Some(\"running\")" (or None).
[[nodiscard]] Command run_status(Console& console, const Settings& settings);

}  // namespace zarn_books
