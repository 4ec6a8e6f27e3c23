#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zarn_books/console.hpp"

namespace zarn_books {

inline constexpr std::string_view COMMAND_NAME = "zarn_books";

// The parsed command line: at most one of the three is set.
struct Cli {
  bool start = false;
  bool stop = false;
  bool status = false;
};

// The program ends here with this status: help, version or a usage error
// was written.
struct Exit {
  int status = 0;
};

// The name for the usage line: the file name of the invoking path when it is
// UTF-8, else the command name.
[[nodiscard]] std::string program_name(const char* invoked_as);

// Parses the arguments after the program name against the command line's
// definition, writing help, version and usage errors to the console.
[[nodiscard]] std::variant<Cli, Exit> parse_command_line(std::string name, std::vector<std::string> arguments,
                                                         Console& console);

// Writes the help text with the command name in its usage line.
[[nodiscard]] Exit show_help(Console& console);

}  // namespace zarn_books
