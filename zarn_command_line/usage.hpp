#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

// What the command lines of both programs share, beyond what CLI11 does by
// itself: flags take no value, unexpected arguments are named in the order
// given, and a usage error reads the same way in each.
namespace zarn_command_line {

// Parses the arguments after the program name with `app`. Returns the
// message of the usage error, or nothing when there is none:
// - an argument that gives a flag a value ("--status=", "--help=true",
//   "-V=x"; CLI11 would take the first two for the bare flag) is refused with
//   "--status: the option takes no value";
// - then CLI11's own message ("--start excludes --stop", "--startup-grace:
//   must be 0 or more");
// - then "The following arguments were not expected: a b c".
[[nodiscard]] std::optional<std::string> parse(CLI::App& app, std::vector<std::string> arguments);

// The text of a usage error on standard error: the program's name and the
// message, the usage line, and where help is.
[[nodiscard]] std::string usage_error(std::string_view program, std::string_view message);

}  // namespace zarn_command_line
