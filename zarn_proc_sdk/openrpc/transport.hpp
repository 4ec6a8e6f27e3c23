#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>

#include <boost/asio/awaitable.hpp>

// The transport under the client: carries one JSON-RPC request body to the
// process manager and brings the response body back, over HTTP/1.1 on a
// Unix-domain stream socket, one connection per request. Inside the library
// only: the client's errors show what it reports.
namespace zarn_proc_sdk::openrpc {

/// Every exchange (connect, send, response head, body) is bounded by this in
/// all, unless given another bound; the longest bound there is means none.
inline constexpr std::chrono::milliseconds default_exchange_limit{std::chrono::seconds{30}};

/// Bytes of one response: at most this much body...
inline constexpr std::size_t response_body_limit = 8 * 1024 * 1024;
/// ...and at most this much waiting to be parsed at any time (a head, a
/// chunk-size line with its extensions, a trailer block)...
inline constexpr std::size_t response_buffer_limit = 64 * 1024;
/// ...and at most this much in all, head, chunk framing and trailers included.
inline constexpr std::size_t response_limit = response_body_limit + response_buffer_limit;

/// A failure of the transport. The client turns it into its own error kinds,
/// which show `text` behind their prefix.
struct TransportError {
  /// Where the exchange failed.
  enum class Kind {
    Connection,  ///< The socket could not be connected.
    Transport,   ///< The HTTP exchange failed, timed out, went over a limit, or its status is not 2xx.
  };
  /// What ended the exchange, when it did not fail by itself.
  enum class Interruption {
    none,          ///< Nothing: it failed by itself.
    timeout,       ///< Its bound passed (os_error: ETIMEDOUT).
    cancellation,  ///< It was cancelled (os_error: ECANCELED).
  };
  Kind kind;                                       ///< Where the exchange failed.
  std::string text;                                ///< What failed, such as "Failed to connect to <path>: <reason>".
  std::error_code os_error{};                      ///< The operating system's error behind it; false for none.
  std::optional<int> http_status = {};             ///< The status of an answer refused for its status.
  Interruption interruption = Interruption::none;  ///< What ended it, if not a failure of its own.
};

/// Whom a connection may reach. A socket in a folder that every user can
/// write to may be another user's: there only a socket served by this
/// process's user or by root is taken, judged by the peer's credentials.
enum class PeerRule {
  anyone,             ///< Any peer.
  this_user_or_root,  ///< Only a peer whose uid is this process's or root's.
};

/// The process manager's endpoint as the client uses it: the socket path,
/// the request target "/rpc", the bound of each exchange, whom it may reach
/// and the counter of request ids. It keeps no connection open.
class RpcTransport {
 public:
  /// An endpoint at `socket_path`; nothing is connected yet.
  RpcTransport(std::string socket_path, std::chrono::milliseconds exchange_limit,
               PeerRule peer_rule = PeerRule::anyone);
  /// Takes over the path, the bound, the peer rule and the count of request ids.
  RpcTransport(RpcTransport&& other) noexcept;
  RpcTransport& operator=(RpcTransport&&) = delete;
  RpcTransport(const RpcTransport&) = delete;
  RpcTransport& operator=(const RpcTransport&) = delete;
  ~RpcTransport() = default;

  /// The path of the process manager's socket.
  [[nodiscard]] const std::string& socket_path() const { return socket_path_; }
  /// The target of the requests: "/rpc".
  [[nodiscard]] const std::string& request_path() const { return request_path_; }
  /// The bound of each exchange.
  [[nodiscard]] std::chrono::milliseconds exchange_limit() const { return exchange_limit_; }
  /// Whom the exchanges may reach.
  [[nodiscard]] PeerRule peer_rule() const { return peer_rule_; }

  /// Hands out request ids 1, 2, 3, ...; safe to call from any thread.
  [[nodiscard]] std::uint64_t take_request_id() const { return next_request_id_.fetch_add(1); }

 private:
  std::string socket_path_;
  std::string request_path_;
  std::chrono::milliseconds exchange_limit_;
  PeerRule peer_rule_;
  mutable std::atomic<std::uint64_t> next_request_id_{1};
};

/// Checks that the socket accepts a connection (closed again at once, nothing
/// sent) from a peer that `peer_rule` allows, and builds the transport for it.
/// Fails with a `Connection` error, "Failed to connect to <path>: <reason>",
/// when the socket cannot be connected, its path is too long for a socket
/// address, or the rule refuses the peer (the reason then names its uid).
[[nodiscard]] boost::asio::awaitable<std::expected<RpcTransport, TransportError>> connect_unix(
    std::string socket_path, std::chrono::milliseconds exchange_limit = default_exchange_limit,
    PeerRule peer_rule = PeerRule::anyone);

/// One exchange: POSTs `body` to `request_path` on a new connection and
/// returns the whole response body of a 2xx answer. Fails with a
/// `Connection` error when the socket cannot be connected or `peer_rule`
/// refuses the peer (the socket may have been replaced since the probe),
/// before anything is sent; and with a `Transport` error when the request
/// cannot be sent, the answer cannot be read or goes over the limits above,
/// its status is not 2xx, or the exchange has not ended `limit` after its
/// start.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, TransportError>> send_unix(
    std::string socket_path, std::string request_path, std::string body,
    std::chrono::milliseconds limit = default_exchange_limit, PeerRule peer_rule = PeerRule::anyone);

}  // namespace zarn_proc_sdk::openrpc
