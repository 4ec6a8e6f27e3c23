#include "zarn_proc_sdk/factory.hpp"

#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "zarn_text/utf8.hpp"

namespace zarn_proc_sdk {
namespace {

std::optional<std::string> utf8_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !zarn_text::utf8::is_valid(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::string join_path(std::string base, std::string_view component) {
  if (base.empty()) return std::string(component);
  if (base.back() != '/') base += '/';
  base += component;
  return base;
}

std::string default_socket_path() {
  if (auto socket = utf8_variable("ZARN_PROC_SOCKET")) return std::move(*socket);
  std::string directory;
  if (auto socket_dir = utf8_variable("ZARN_SOCKET_DIR")) {
    directory = std::move(*socket_dir);
  } else {
    directory = join_path(utf8_variable("HOME").value_or("/tmp"), "zarn/var/sockets");
  }
  return join_path(join_path(std::move(directory), "zarn_proc"), "rpc.sock");
}

asio::awaitable<Result<ProcessManagerClient>> connect(std::string socket_path, ClientSettings settings) {
  auto transport = co_await openrpc::connect_unix(std::move(socket_path), settings.exchange_limit);
  if (!transport) co_return std::unexpected(client_error_from(std::move(transport.error())));
  co_return ProcessManagerClient(std::move(*transport));
}

asio::awaitable<Result<ProcessManagerClient>> connect_default(ClientSettings settings) {
  std::string socket_path = default_socket_path();
  auto client = co_await connect(socket_path, settings);
  if (!client) {
    co_return std::unexpected(
        client.error().within(fmt::format("failed to connect to default socket {}", socket_path)));
  }
  co_return std::move(client);
}

}  // namespace zarn_proc_sdk
