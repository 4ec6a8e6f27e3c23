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

SocketLocation discover_socket() {
  if (auto socket = utf8_variable("ZARN_PROC_SOCKET")) return {std::move(*socket), SocketOrigin::chosen};
  std::string directory;
  SocketOrigin origin = SocketOrigin::chosen;
  if (auto socket_dir = utf8_variable("ZARN_SOCKET_DIR")) {
    directory = std::move(*socket_dir);
  } else if (auto home = utf8_variable("HOME")) {
    directory = join_path(std::move(*home), "zarn/var/sockets");
    origin = SocketOrigin::home;
  } else {
    directory = "/tmp/zarn/var/sockets";
    origin = SocketOrigin::shared_tmp;
  }
  return {join_path(join_path(std::move(directory), "zarn_proc"), "rpc.sock"), origin};
}

std::string default_socket_path() { return discover_socket().path; }

namespace {

asio::awaitable<Result<ProcessManagerClient>> connect_with(std::string socket_path, ClientSettings settings,
                                                           openrpc::PeerRule peer_rule) {
  auto transport = co_await openrpc::connect_unix(std::move(socket_path), settings.exchange_limit, peer_rule);
  if (!transport) co_return std::unexpected(client_error_from(std::move(transport.error())));
  co_return ProcessManagerClient(std::move(*transport));
}

}  // namespace

asio::awaitable<Result<ProcessManagerClient>> connect(std::string socket_path, ClientSettings settings) {
  co_return co_await connect_with(std::move(socket_path), settings, openrpc::PeerRule::anyone);
}

asio::awaitable<Result<ProcessManagerClient>> connect_default(ClientSettings settings) {
  auto [socket_path, origin] = discover_socket();
  // Anyone may have made the folder under /tmp, and serve its socket there.
  const auto peer_rule =
      origin == SocketOrigin::shared_tmp ? openrpc::PeerRule::this_user_or_root : openrpc::PeerRule::anyone;
  auto client = co_await connect_with(socket_path, settings, peer_rule);
  if (!client) {
    co_return std::unexpected(
        client.error().within(fmt::format("failed to connect to default socket {}", socket_path)));
  }
  co_return std::move(client);
}

}  // namespace zarn_proc_sdk
