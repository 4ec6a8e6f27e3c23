/*
 * Builds the service definition that registers three long-running programs with a process manager,
 * and works out the two directories it depends on. Callers pass the executable and socket
 * directories into build_service_definition, which turns one plan per program into an action
 * through a shared helper, then adds the server's health check and a required service. The
 * definition builder does not test the executable directory for whitespace itself, so
 * check_executable_dir has to be called separately, before its result is relied on.
 */
#include "zarn_books/catalogue.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zarn_books/settings.hpp"
#include "zarn_proc_sdk/error.hpp"
#include "zarn_proc_sdk/protocol/service_records.hpp"
#include "zarn_text/escape.hpp"
#include "zarn_text/utf8.hpp"

namespace zarn_books {
namespace {

using zarn_proc_sdk::ActionSpec;

// The home directory of the real user in the account database, or empty.
std::string account_home() {
  // sysconf returns -1 when it has no suggestion, so the buffer then starts at 512 bytes.
  const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 512);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int result = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    // A long entry does not fit the suggested size: grow and ask again.
    if (result == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
      // Doubling stops once the buffer reaches 1 MiB: from 512 bytes that is 11 doublings, and a
      // further ERANGE falls through to the empty result.
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // A missing account is not an error for getpwuid_r: it returns 0 and leaves found null, so
    // both have to be tested.
    if (result != 0 || found == nullptr || entry.pw_dir == nullptr) return {};
    // pw_dir points into buffer, so the text is copied into the returned string before the buffer
    // is destroyed.
    return entry.pw_dir;
  }
}

std::string home_directory() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset and falls back to the account database.
  if (home != nullptr && *home != '\0') return home;
  return account_home();
}

// Unicode's White_Space characters, any of which a process manager may split
// a command line at.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes whole code points instead of testing bytes, because 0xA0 and 0x85 also occur as
// continuation bytes: U+00E0 is C3 A0 and must not match, while U+00A0 is C2 A0 and must.
bool holds_white_space(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto step = zarn_text::utf8::decode_at(text, pos);
    if (step.valid && is_white_space(step.code_point)) return true;
    // The loop has no other increment, so it ends only if every step, including an invalid one,
    // has a length of at least 1.
    pos += step.length;
  }
  return false;
}

// The result is text for a command line, so bytes that are not UTF-8 become U+FFFD and such a path
// no longer names the file on disk.
std::string executable(const std::filesystem::path& dir, std::string_view name) {
  return zarn_text::utf8::to_lossy((dir / name).native());
}

zarn_proc_sdk::RetryPolicy retry_policy(std::int64_t start_timeout_ms) {
  return {.backoff = true,
          .delay_ms = 2000,
          .max_attempts = 5,
          .max_delay_ms = 60000,
          .stability_period_ms = std::nullopt,
          .start_timeout_ms = start_timeout_ms};
}

// The settings that differ between the programs. The views are not owned, but make_action copies
// them into strings, so they need to live only for that call.
struct ActionPlan {
  std::string_view name;
  std::string_view log_filter;
  std::string_view socket;
  std::int64_t stop_timeout_ms;
  std::int64_t start_timeout_ms;
};

ActionSpec make_action(const std::filesystem::path& executable_dir, std::string_view socket_dir,
                       const ActionPlan& plan) {
  ActionSpec spec =
      ActionSpec::create(std::string(plan.name), fmt::format("{} serve", executable(executable_dir, plan.name)));
  spec.interpreter = "exec";
  spec.stop_signal = "SIGTERM";
  spec.stop_timeout_ms = plan.stop_timeout_ms;
  spec = zarn_proc_sdk::with_log_filter(std::move(spec), std::string(plan.log_filter));
  spec.retry_policy = retry_policy(plan.start_timeout_ms);
  spec.is_process = true;
  spec.kill_other =
      zarn_proc_sdk::KillOther{.action = std::nullopt,
                               .port = std::nullopt,
                               .process_filters = std::nullopt,
                               .socket = std::vector{fmt::format("{}/zarn_books/{}", socket_dir, plan.socket)}};
  return spec;
}

}  // namespace

std::string resolve_socket_dir() {
  const char* socket_dir = std::getenv("ZARN_SOCKET_DIR");
  // A value that is not valid UTF-8 is ignored in favour of the default under the home directory.
  if (socket_dir != nullptr && zarn_text::utf8::is_valid(socket_dir)) return socket_dir;
  return fmt::format("{}/zarn/var/sockets", zarn_text::utf8::to_lossy(home_directory()));
}

std::expected<void, zarn_proc_sdk::Error> check_executable_dir(const std::filesystem::path& executable_dir) {
  // Uses the same lossy conversion as executable(), so the text tested here is the text that ends
  // up in the command.
  const std::string folder = zarn_text::utf8::to_lossy(executable_dir.native());
  if (!holds_white_space(folder)) return {};
  return std::unexpected(zarn_proc_sdk::Error(fmt::format(
      "cannot register the programs in {}: the process manager splits a script at whitespace, so the folder's path "
      "must hold none",
      zarn_text::quoted(folder))));
}

zarn_proc_sdk::ServiceDefinition build_service_definition(const std::filesystem::path& executable_dir,
                                                          std::string_view socket_dir) {
  ActionSpec server = make_action(executable_dir, socket_dir,
                                  {.name = "zarn_books_server",
                                   .log_filter = "zarn_books=info,warn",
                                   .socket = "rpc.sock",
                                   .stop_timeout_ms = 10000,
                                   .start_timeout_ms = 60000});
  // The action name and socket path repeat the server's plan above; change them together, or the
  // check will probe something else.
  server.health_checks = std::vector{zarn_proc_sdk::HealthCheck{
      .action = "zarn_books_server",
      .health_check_policy =
          zarn_proc_sdk::HealthCheckPolicy{
              .interval_ms = 2000, .retries = 3, .start_period_ms = 5000, .timeout_ms = 5000},
      .http_url = std::nullopt,
      .openrpc_http_url = std::nullopt,
      .openrpc_socket = fmt::format("{}/zarn_books/rpc.sock", socket_dir),
      .tcp_port = std::nullopt,
  }};
  ActionSpec ui = make_action(executable_dir, socket_dir,
                              {.name = "zarn_books_ui",
                               .log_filter = "zarn_books_ui=info,warn",
                               .socket = "ui.sock",
                               .stop_timeout_ms = 5000,
                               .start_timeout_ms = 30000});
  ActionSpec admin = make_action(executable_dir, socket_dir,
                                 {.name = "zarn_books_admin",
                                  .log_filter = "zarn_books_admin=info,warn",
                                  .socket = "web_admin.sock",
                                  .stop_timeout_ms = 5000,
                                  .start_timeout_ms = 30000});

  zarn_proc_sdk::ServiceDefinition definition("core", std::string(SERVICE_NAME),
                                              "Zarn Books \u2014 document collection management with AI processing",
                                              "start", "user");
  definition.add_action(std::move(server));
  definition.add_action(std::move(ui));
  definition.add_action(std::move(admin));
  definition.add_requirement("zarn_embedder");
  return definition;
}

}  // namespace zarn_books
