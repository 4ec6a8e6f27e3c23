#include "zarn_books/program.hpp"

#include <signal.h>

#include <algorithm>
#include <csignal>
#include <expected>
#include <new>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "zarn_books/cli.hpp"
#include "zarn_books/console.hpp"
#include "zarn_books/lifecycle_commands.hpp"
#include "zarn_books/runtime.hpp"
#include "zarn_books/settings.hpp"
#include "zarn_books/status_command.hpp"
#include "zarn_command_line/standard_descriptors.hpp"
#include "zarn_proc_sdk/error.hpp"

namespace zarn_books {
namespace {

constexpr int failure_status = 1;

// Writes a failure line; when even that finds no memory, in pieces that need none.
void report(Console& console, std::string_view prefix, std::string_view text) {
  try {
    console.err(fmt::format("{}: {}", prefix, text));
  } catch (const std::bad_alloc&) {
    for (const std::string_view piece : {prefix, std::string_view(": "), text, std::string_view("\n")}) {
      console.err_text(piece);
    }
  }
}

int dispatch(const Cli& cli, Console& console, const Settings& settings) {
  Command (*command)(Console&, const Settings&) = nullptr;
  std::string failure_prefix;
  if (cli.start) {
    command = run_start;
    failure_prefix = fmt::format("Failed to start {}", SERVICE_NAME);
  } else if (cli.stop) {
    command = run_stop;
    failure_prefix = fmt::format("Failed to stop {}", SERVICE_NAME);
  } else if (cli.status) {
    command = run_status;
    failure_prefix = "Failed to get status";
  } else {
    return show_help(console).status;
  }
  CommandOutcome outcome;
  try {
    outcome = run_command(command(console, settings));
  } catch (...) {  // creating the command; run_command turns what ends one into its failure
    outcome = std::unexpected(zarn_proc_sdk::Error(current_exception_text()));
  }
  if (!outcome) {
    report(console, failure_prefix, outcome.error().text());
    return failure_status;
  }
  return 0;
}

int parse_and_dispatch(int argc, char** argv, Console& console, const Settings& settings) {
  // With argc 0 the range of arguments is empty: std::min(argc, 1) keeps its start from passing
  // its end.
  const auto parsed = parse_command_line(program_name(argc > 0 ? argv[0] : nullptr),
                                         std::vector<std::string>(argv + std::min(argc, 1), argv + argc), console);
  // An Exit carries a status that parsing has settled already, so no command runs.
  if (const auto* exit = std::get_if<Exit>(&parsed)) return exit->status;
  return dispatch(std::get<Cli>(parsed), console, settings);
}

}  // namespace

int run_program(int argc, char** argv, const Settings& settings) {
  zarn_command_line::open_closed_standard_descriptors();
  // With SIGPIPE ignored, a write to a pipe without a reader fails with EPIPE instead of ending
  // the process.
  std::signal(SIGPIPE, SIG_IGN);

  Console console;
  int status = 0;
  // Nothing may abort: an exception outside a command (a command's own ends
  // it as its failure) fails the program the same way.
  try {
    status = parse_and_dispatch(argc, argv, console, settings);
    if (status == 0) {
      if (const auto failure = console.output_failure()) {
        console.err(*failure);
        return failure_status;
      }
    }
  } catch (...) {
    // Building the exception's text may itself run out of memory; the fallback is a literal, which
    // needs none.
    try {
      report(console, COMMAND_NAME, current_exception_text());
    } catch (...) {
      report(console, COMMAND_NAME, "out of memory");
    }
    return failure_status;
  }
  return status;
}

}  // namespace zarn_books
