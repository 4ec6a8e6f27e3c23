#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "zarn_proc_dev/rpc_handler.hpp"

namespace zarn_proc_dev {

namespace asio = boost::asio;
using Protocol = asio::local::stream_protocol;

// Makes the socket's folder (missing parents with mode 0700), refuses a path
// where a live process manager answers or that is not a socket, removes a
// stale socket, and listens with mode 0600.
[[nodiscard]] std::expected<Protocol::acceptor, std::string> listen_on(asio::io_context& io,
                                                                       const std::filesystem::path& socket_path);

// Serves one HTTP exchange per connection, for the socket's own user and root only.
[[nodiscard]] asio::awaitable<void> accept_connections(Protocol::acceptor& acceptor, RpcHandler& handler);

}  // namespace zarn_proc_dev
