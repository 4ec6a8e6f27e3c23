#pragma once

#include <chrono>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "zarn_proc_sdk/error.hpp"
#include "zarn_proc_sdk/openrpc/transport.hpp"
#include "zarn_proc_sdk/openrpc_client.hpp"

namespace zarn_proc_sdk {

struct ClientSettings {
  // Bound of each exchange with the process manager.
  std::chrono::milliseconds exchange_limit = openrpc::default_exchange_limit;
};

// Which part of the environment gave the process manager's socket.
enum class SocketOrigin {
  chosen,      // ZARN_PROC_SOCKET or ZARN_SOCKET_DIR
  home,        // $HOME/zarn/var/sockets/...
  shared_tmp,  // /tmp/zarn/var/sockets/..., for want of HOME: any user may have made it
};

struct SocketLocation {
  std::string path;
  SocketOrigin origin;
};

// Where the process manager listens, from the environment: ZARN_PROC_SOCKET;
// else ZARN_SOCKET_DIR, or $HOME/zarn/var/sockets (/tmp/... without HOME),
// followed by zarn_proc/rpc.sock. Values that are not UTF-8 count as unset.
[[nodiscard]] SocketLocation discover_socket();

// The path of discover_socket().
[[nodiscard]] std::string default_socket_path();

// Joins a relative component onto a base with exactly one '/' between them;
// an empty base gives the component alone.
[[nodiscard]] std::string join_path(std::string base, std::string_view component);

// The client for the socket of discover_socket(), once a probe connection to
// it has succeeded. Under /tmp, only a socket served by this user or root is
// taken, there and on every later connection; another user's fails the
// connection, naming that user's uid.
[[nodiscard]] asio::awaitable<std::expected<ProcessManagerClient, Error>> connect_default(ClientSettings settings = {});

}  // namespace zarn_proc_sdk
