#include "zarn_books/lifecycle_commands.hpp"

#include <chrono>
#include <cstring>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "zarn_books/catalogue.hpp"
#include "zarn_books/console.hpp"
#include "zarn_books/runtime.hpp"
#include "zarn_books/settings.hpp"
#include "zarn_books/stop_signals.hpp"
#include "zarn_proc_sdk/error.hpp"
#include "zarn_proc_sdk/factory.hpp"
#include "zarn_proc_sdk/lifecycle.hpp"
#include "zarn_proc_sdk/protocol/service_records.hpp"
#include "zarn_proc_sdk/reporter.hpp"
#include "zarn_proc_sdk/timeout.hpp"
#include "zarn_text/os_error.hpp"

namespace zarn_books {
namespace {

using zarn_proc_sdk::Error;

// Passes the SDK's reports on to the console: lines go to standard output, waiting notices to the
// transient progress line. It keeps a reference, so the console must outlive it.
class ConsoleReporter final : public zarn_proc_sdk::Reporter {
 public:
  explicit ConsoleReporter(Console& console) : console_(console) {}
  void line(std::string_view text) override { console_.out(text); }
  void waiting(std::string_view goal, zarn_proc_sdk::Clock::duration elapsed) override {
    // Whole seconds, rounded down: 2900 ms shows as 2s.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    console_.progress(fmt::format("Waiting for {} to {}... {}s", SERVICE_NAME, goal, seconds));
  }

 private:
  Console& console_;
};

std::expected<std::filesystem::path, Error> executable_dir() {
  std::error_code ec;
  // The link names the running executable itself, however the program was invoked, and the managed
  // programs are looked for beside it.
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(Error(zarn_text::os_error(ec.value())));
  return executable.parent_path();
}

// The coroutine keeps references to the console and the settings, not copies, so both must live
// until it has finished.
Command start_service(Console& console, const Settings& settings) {
  auto client = co_await zarn_proc_sdk::connect_default(settings.client);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto directory = executable_dir();
  if (!directory) co_return std::unexpected(std::move(directory.error()));
  // This has to come before the registration, because the definition is built from the folder
  // unchecked.
  if (auto usable = check_executable_dir(*directory); !usable) co_return std::unexpected(std::move(usable.error()));
  auto registration = zarn_proc_sdk::to_config(build_service_definition(*directory, resolve_socket_dir()));
  // The reporter lives in the coroutine's frame and so stays valid while start_and_wait is
  // suspended.
  ConsoleReporter reporter(console);
  auto started =
      co_await zarn_proc_sdk::start_and_wait(*client, std::move(registration), settings.start_timeout, reporter);
  if (!started) co_return std::unexpected(std::move(started.error()));
  console.out(fmt::format("{} started successfully", SERVICE_NAME));
  co_return CommandOutcome{};
}

// Stopping needs only the service's name, so neither the executable folder nor the socket
// directory is worked out here.
Command stop_service(Console& console, const Settings& settings) {
  auto client = co_await zarn_proc_sdk::connect_default(settings.client);
  if (!client) co_return std::unexpected(std::move(client.error()));
  ConsoleReporter reporter(console);
  auto stopped =
      co_await zarn_proc_sdk::stop_and_wait(*client, std::string(SERVICE_NAME), settings.stop_timeout, reporter);
  if (!stopped) co_return std::unexpected(std::move(stopped.error()));
  console.out(fmt::format("{} stopped successfully", SERVICE_NAME));
  co_return CommandOutcome{};
}

}  // namespace

// Both public commands go through until_stop_signal, so the coroutines above contain no signal
// handling of their own.
Command run_start(Console& console, const Settings& settings) {
  return until_stop_signal(start_service(console, settings), console);
}

Command run_stop(Console& console, const Settings& settings) {
  return until_stop_signal(stop_service(console, settings), console);
}

}  // namespace zarn_books
