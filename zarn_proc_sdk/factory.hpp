#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "zarn_proc_sdk/error.hpp"
#include "zarn_proc_sdk/openrpc/transport.hpp"
#include "zarn_proc_sdk/openrpc_client.hpp"

/// @file
/// Finding the process manager's socket and building a client for it.

namespace zarn_proc_sdk {

/// How a client talks to the process manager.
struct ClientSettings {
  /// Bound of each exchange with the process manager (connect, request, answer).
  std::chrono::milliseconds exchange_limit = openrpc::default_exchange_limit;
};

/// Which part of the environment gave the process manager's socket.
enum class SocketOrigin {
  chosen,      ///< `ZARN_PROC_SOCKET` or `ZARN_SOCKET_DIR`.
  home,        ///< `$HOME/zarn/var/sockets/...`.
  shared_tmp,  ///< `/tmp/zarn/var/sockets/...`, for want of `HOME`: any user may have made it.
};

/// Where the process manager listens, and which part of the environment said so.
struct SocketLocation {
  std::string path;     ///< The socket's path.
  SocketOrigin origin;  ///< Where the path came from.
};

/// Where the process manager listens, from the environment: `ZARN_PROC_SOCKET`;
/// else `ZARN_SOCKET_DIR`, or `$HOME/zarn/var/sockets` (`/tmp/...` without
/// `HOME`), followed by `zarn_proc/rpc.sock`. A value that is not UTF-8 counts
/// as unset. Never fails: nothing checks that the path exists.
[[nodiscard]] SocketLocation discover_socket();

/// The path of discover_socket().
[[nodiscard]] std::string default_socket_path();

/// Joins a relative `component` onto `base` with exactly one '/' between
/// them; an empty `base` gives the component alone.
[[nodiscard]] std::string join_path(std::string base, std::string_view component);

/// The client for the process manager at `socket_path`, once a probe
/// connection to it (closed at once, nothing sent) has succeeded.
///
/// Fails with a `Connection` error when the socket cannot be connected:
/// "Connection error: Failed to connect to <path>: <reason>".
[[nodiscard]] asio::awaitable<Result<ProcessManagerClient>> connect(std::string socket_path,
                                                                    ClientSettings settings = {});

/// connect() to the socket of discover_socket(). Under `/tmp` (for want of
/// `HOME`), only a socket served by this user or by root is taken, there and
/// on every later connection.
///
/// Fails with a `Connection` error: "failed to connect to default socket
/// <path>: " followed by the text of connect()'s error; a socket under `/tmp`
/// served by another user fails so too, naming that user's uid.
[[nodiscard]] asio::awaitable<Result<ProcessManagerClient>> connect_default(ClientSettings settings = {});

}  // namespace zarn_proc_sdk
