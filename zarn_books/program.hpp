#pragma once

#include "zarn_books/settings.hpp"

namespace zarn_books {

// The whole program: makes sure of the standard descriptors, parses the
// command line, runs the chosen command and returns the exit status
// (0 success, help and version; 1 failed command; 2 usage error).
[[nodiscard]] int run_program(int argc, char** argv, const Settings& settings);

}  // namespace zarn_books
