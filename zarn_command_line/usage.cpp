#include "zarn_command_line/usage.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace zarn_command_line {
namespace {

std::optional<std::string> flag_given_a_value(const CLI::App& app, const std::vector<std::string>& arguments) {
  for (const std::string& argument : arguments) {
    if (argument == "--") break;  // what follows is no option
    const auto equals = argument.find('=');
    if (!argument.starts_with('-') || equals == std::string::npos) continue;
    const std::string name = argument.substr(0, equals);
    for (const CLI::Option* option : app.get_options()) {
      if (option->get_items_expected_max() == 0 && option->check_name(name)) {
        return fmt::format("{}: the option takes no value", name);
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> parse(CLI::App& app, std::vector<std::string> arguments) {
  if (auto given = flag_given_a_value(app, arguments)) return given;
  app.allow_extras();  // listed below in the order given
  // CLI11 takes the arguments last to first.
  std::reverse(arguments.begin(), arguments.end());
  try {
    app.parse(arguments);
    if (auto extras = app.remaining(); !extras.empty()) {
      // CLI11 2.1 names them last to first; the list is in the order given.
      std::reverse(extras.begin(), extras.end());
      throw CLI::ExtrasError(app.get_name(), std::move(extras));
    }
  } catch (const CLI::ParseError& error) {
    return error.what();
  }
  return std::nullopt;
}

std::string usage_error(std::string_view program, std::string_view message) {
  return fmt::format("{0}: {1}\nUsage: {0} [OPTIONS]\nTry '{0} --help' for more information.\n", program, message);
}

}  // namespace zarn_command_line
