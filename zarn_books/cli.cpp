#include "zarn_books/cli.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "zarn_books/console.hpp"
#include "zarn_books/version.hpp"
#include "zarn_command_line/usage.hpp"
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

// What a parse of some arguments found. Help and version are plain flags
// here, so that they do not act the moment CLI11 meets them.
struct Parse {
  Cli cli;
  bool help = false;
  bool version = false;
  std::optional<std::string> error;  // the message of a usage error
};

std::unique_ptr<CLI::App> make_app(const std::string& name, Parse& parse) {
  auto app = std::make_unique<CLI::App>("Zarn Books \u2014 service lifecycle manager", name);
  app->formatter(std::make_shared<Formatter>());
  app->set_help_flag();
  auto* start = app->add_flag("--start", parse.cli.start, "Register both services with zarn_proc and start them");
  auto* stop = app->add_flag("--stop", parse.cli.stop, "Stop both services via zarn_proc");
  auto* status = app->add_flag("--status", parse.cli.status, "Show service status");
  // Help and version come after the commands in the help text.
  app->add_flag("-h,--help", parse.help, "Print this help message and exit");
  app->add_flag("-V,--version", parse.version, "Display program version information and exit");
  start->excludes(stop)->excludes(status);
  stop->excludes(status);
  return app;
}

Parse parse(const std::string& name, std::vector<std::string> arguments) {
  Parse parse;
  const auto app = make_app(name, parse);
  parse.error = zarn_command_line::parse(*app, std::move(arguments));
  return parse;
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
  const Parse whole = parse(name, arguments);
  if (whole.error || whole.help || whole.version) {
    // A request for help or version wins over the errors that follow it
    // only: the shortest beginning of the line that asks or fails decides.
    // The whole line is its own longest beginning: parsed once already.
    for (std::size_t length = 1; length <= arguments.size(); ++length) {
      Parse beginning =
          length == arguments.size() ? whole : parse(name, std::vector(arguments.begin(), arguments.begin() + length));
      if (beginning.error) break;
      if (beginning.help) {
        console.out_text(make_app(name, beginning)->help());
        return Exit{0};
      }
      if (beginning.version) {
        console.out(fmt::format("{} {}", COMMAND_NAME, VERSION));
        return Exit{0};
      }
    }
  }
  if (!whole.error) return whole.cli;
  console.err_text(zarn_command_line::usage_error(name, *whole.error));
  return Exit{usage_error_status};
}

Exit show_help(Console& console) {
  auto shown = parse_command_line(std::string(COMMAND_NAME), {"--help"}, console);
  return std::get<Exit>(shown);
}

}  // namespace zarn_books
