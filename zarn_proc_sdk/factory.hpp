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

// Where the process manager listens, from the environment: ZARN_PROC_SOCKET;
// else ZARN_SOCKET_DIR, or $HOME/zarn/var/sockets (/tmp/... without HOME),
// followed by zarn_proc/rpc.sock. Values that are not UTF-8 count as unset.
[[nodiscard]] std::string default_socket_path();

// Joins a relative component onto a base with exactly one '/' between them;
// an empty base gives the component alone.
[[nodiscard]] std::string join_path(std::string base, std::string_view component);

// The client for the socket of default_socket_path(), once a probe
// connection to it has succeeded.
[[nodiscard]] asio::awaitable<std::expected<ProcessManagerClient, Error>> connect_default(ClientSettings settings = {});

}  // namespace zarn_proc_sdk
