#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "zarn_proc_sdk/client_settings.hpp"
#include "zarn_proc_sdk/error.hpp"
#include "zarn_proc_sdk/openrpc_client.hpp"
#include "zarn_proc_sdk/protocol/socket_location.hpp"  // IWYU pragma: export

/// @file
/// Building a client for the process manager's socket, found by the rule of
/// socket_location.hpp or given.

namespace zarn_proc_sdk {

/// The client for the process manager at `socket_path`, once a probe
/// connection to it (closed at once, nothing sent) has succeeded.
///
/// Fails with a `Connection` error when the socket cannot be connected:
/// "Connection error: Failed to connect to <path>: <reason>"; without a
/// kind, with "negative exchange limit (<limit>)"
/// (`OperationFailure::InvalidArgument`) before it connects, or with
/// Error::cancelled().
[[nodiscard]] boost::asio::awaitable<Result<ProcessManagerClient>> connect(std::string socket_path,
                                                                           ClientSettings settings = {});

/// connect() to the socket of discover_socket(). Under `/tmp` (for want of
/// `HOME`), only a socket served by this user or by root is taken, there and
/// on every later connection.
///
/// Fails with a `Connection` error: "failed to connect to default socket
/// <path>: " followed by the text of connect()'s error; a socket under `/tmp`
/// served by another user fails so too, naming that user's uid.
[[nodiscard]] boost::asio::awaitable<Result<ProcessManagerClient>> connect_default(ClientSettings settings = {});

}  // namespace zarn_proc_sdk
