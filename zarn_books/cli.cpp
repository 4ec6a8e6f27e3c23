#include "zarn_books/cli.hpp"

#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "zarn_text/utf8.hpp"

namespace zarn_books {
namespace {

constexpr int usage_error_status = 2;

// Lists each option with its help text and nothing more: the exclusions are
// said in the texts' own words.
class Formatter final : public CLI::Formatter {
 public:
  std::string make_option_opts(const CLI::Option*) const override { return {}; }
};

std::unique_ptr<CLI::App> make_app(const std::string& name, Cli& cli) {
  auto app = std::make_unique<CLI::App>("Zarn Books \u2014 service lifecycle manager", name);
  app->formatter(std::make_shared<Formatter>());
  // Help and version come after the commands in the help text.
  app->set_help_flag();
  const CLI::Validator no_value(
      [](const std::string& value) -> std::string { return value == "true" ? "" : "the option takes no value"; }, "",
      "");
  auto* start = app->add_flag("--start", cli.start, "Register both services with zarn_proc and start them");
  auto* stop = app->add_flag("--stop", cli.stop, "Stop both services via zarn_proc");
  auto* status = app->add_flag("--status", cli.status, "Show service status");
  for (auto* option : {start, stop, status}) option->check(no_value);
  start->excludes(stop)->excludes(status);
  stop->excludes(status);
  app->set_help_flag("-h,--help", "Print this help message and exit");
  app->set_version_flag("-V,--version", fmt::format("{} {}", COMMAND_NAME, VERSION),
                        "Display program version information and exit");
  return app;
}

}  // namespace

std::string program_name(const char* invoked_as) {
  std::string_view path = invoked_as == nullptr ? std::string_view{} : std::string_view{invoked_as};
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  const std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (file.empty() || file == "." || file == ".." || !zarn_text::utf8::is_valid(file)) return std::string(COMMAND_NAME);
  return std::string(file);
}

std::variant<Cli, Exit> parse_command_line(std::string name, std::vector<std::string> arguments, Console& console) {
  Cli cli;
  const auto app = make_app(name, cli);
  // CLI11 takes the arguments last to first.
  std::reverse(arguments.begin(), arguments.end());
  try {
    app->parse(arguments);
  } catch (const CLI::CallForHelp&) {
    console.out_text(app->help());
    return Exit{0};
  } catch (const CLI::CallForVersion& version) {
    console.out(version.what());
    return Exit{0};
  } catch (const CLI::ParseError& error) {
    console.err_text(fmt::format("{}: {}\nUsage: {} [OPTIONS]\nTry '{} --help' for more information.\n", name,
                                 error.what(), name, name));
    return Exit{usage_error_status};
  }
  return cli;
}

Exit show_help(Console& console) {
  auto shown = parse_command_line(std::string(COMMAND_NAME), {"--help"}, console);
  return std::get<Exit>(shown);
}

}  // namespace zarn_books
