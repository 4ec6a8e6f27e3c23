/*
 * Makes clients for a socket once connecting to it has succeeded. Both entry points run one shared
 * coroutine, which checks the settings, connects and wraps the transport; the default one first
 * finds the socket and decides whose server it accepts. Each goes through detail::cancellable, so
 * an abort comes back as an Error instead of an exception.
 */
#include "zarn_proc_sdk/factory.hpp"

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "zarn_proc_sdk/cancellation.hpp"
#include "zarn_proc_sdk/client_core.hpp"
#include "zarn_proc_sdk/error.hpp"
#include "zarn_proc_sdk/openrpc/transport.hpp"
#include "zarn_proc_sdk/openrpc_client.hpp"
#include "zarn_proc_sdk/protocol/socket_location.hpp"

namespace zarn_proc_sdk {
namespace {

namespace asio = boost::asio;

// client_settings.hpp writes its default out without the transport's header; this stops the build
// if the two values drift apart.
static_assert(ClientSettings{}.exchange_limit == openrpc::default_exchange_limit);

asio::awaitable<Result<ProcessManagerClient>> connect_with(std::string socket_path, ClientSettings settings,
                                                           openrpc::PeerRule peer_rule) {
  // Zero passes; -5ms ends here as "negative exchange limit (-5ms)", before any connection is
  // tried.
  if (settings.exchange_limit < std::chrono::milliseconds::zero()) {
    co_return std::unexpected(
        Error::operation(OperationFailure::InvalidArgument,
                         fmt::format("negative exchange limit ({}ms)", settings.exchange_limit.count())));
  }
  auto transport = co_await openrpc::connect_unix(std::move(socket_path), settings.exchange_limit, peer_rule);
  if (!transport) co_return std::unexpected(detail::client_error_from(std::move(transport.error())));
  co_return ProcessManagerClient(std::make_unique<const detail::ClientCore>(std::move(*transport)));
}

asio::awaitable<Result<ProcessManagerClient>> connect_default_with(ClientSettings settings) {
  auto [socket_path, origin] = discover_socket();
  // Anyone may have made the folder under /tmp, and serve its socket there.
  const auto peer_rule =
      origin == SocketOrigin::shared_tmp ? openrpc::PeerRule::this_user_or_root : openrpc::PeerRule::anyone;
  // The path is copied, not moved, because the error text below still names it.
  auto client = co_await connect_with(socket_path, settings, peer_rule);
  if (!client) {
    co_return std::unexpected(
        client.error().within(fmt::format("failed to connect to default socket {}", socket_path)));
  }
  co_return std::move(client);
}

}  // namespace

asio::awaitable<Result<ProcessManagerClient>> connect(std::string socket_path, ClientSettings settings) {
  return detail::cancellable(connect_with(std::move(socket_path), settings, openrpc::PeerRule::anyone));
}

asio::awaitable<Result<ProcessManagerClient>> connect_default(ClientSettings settings) {
  // An abort thrown while connecting skips the context added in connect_default_with, so that
  // error reads just "cancelled".
  return detail::cancellable(connect_default_with(settings));
}

}  // namespace zarn_proc_sdk
