#include "zarn_proc_sdk/openrpc/transport.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <asm-generic/socket.h>
#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "zarn_proc_sdk/openrpc/reason_phrase.hpp"
#include "zarn_text/os_error.hpp"
#include "zarn_text/utf8.hpp"

namespace zarn_proc_sdk::openrpc {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using Protocol = asio::local::stream_protocol;
using Stream = beast::basic_stream<Protocol, asio::any_io_executor, beast::unlimited_rate_policy>;

auto redirect(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

bool is_os_error(const error_code& ec) {
  return ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category();
}

// The operating system's error behind `ec`, for callers to compare with
// std::errc; false for the errors of Beast and Asio themselves.
std::error_code os_error_of(const error_code& ec) {
  return is_os_error(ec) ? std::error_code(ec.value(), std::system_category()) : std::error_code();
}

// Errors reported by the operating system keep their number, as users of
// other system tools expect.
std::string describe(const error_code& ec) { return is_os_error(ec) ? zarn_text::os_error(ec.value()) : ec.message(); }

std::string describe_duration(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return fmt::format("{}s", duration.count() / 1000);
  return fmt::format("{}ms", duration.count());
}

// The bound of one exchange, and how its expiry is reported. A limit that
// the clock cannot reach from now on is no bound at all.
struct Bound {
  std::optional<std::chrono::steady_clock::time_point> expiry;
  std::string timeout_text;

  explicit Bound(std::chrono::milliseconds limit)
      : expiry(expiry_after(limit)), timeout_text("timed out after " + describe_duration(limit)) {}

  static std::optional<std::chrono::steady_clock::time_point> expiry_after(std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    // Compared in milliseconds, where the limit cannot overflow.
    if (limit > std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)) {
      return std::nullopt;
    }
    return now + limit;
  }

  void apply(Stream& stream) const {
    if (expiry) {
      stream.expires_at(*expiry);
    } else {
      stream.expires_never();
    }
  }

  // The exchange's failure at `step`: its bound passed, it was cancelled,
  // or what `ec` tells.
  [[nodiscard]] TransportError failure(std::string_view step, const error_code& ec) const {
    using enum TransportError::Interruption;
    if (ec == beast::error::timeout) {
      return {.kind = TransportError::Kind::Transport,
              .text = fmt::format("{}: {}", step, timeout_text),
              .os_error = std::error_code(ETIMEDOUT, std::system_category()),
              .interruption = timeout};
    }
    return {.kind = TransportError::Kind::Transport,
            .text = fmt::format("{}: {}", step, describe(ec)),
            .os_error = os_error_of(ec),
            .interruption = ec == asio::error::operation_aborted ? cancellation : none};
  }
};

TransportError failure(TransportError::Kind kind, std::string_view step, std::string detail,
                       std::error_code os_error = {}) {
  return {.kind = kind, .text = fmt::format("{}: {}", step, detail), .os_error = os_error};
}

// Why the peer of a connected socket is refused under `rule`, with the OS
// error behind it if there is one; nothing when it is taken.
struct Refusal {
  std::string reason;
  std::error_code os_error;
};
std::optional<Refusal> refusal(int fd, PeerRule rule) {
  if (rule == PeerRule::anyone) return std::nullopt;
  ucred peer{};
  socklen_t length = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    const int error = errno;
    return Refusal{fmt::format("cannot tell who serves it: {}", zarn_text::os_error(error)),
                   std::error_code(error, std::system_category())};
  }
  if (peer.uid == geteuid() || peer.uid == 0) return std::nullopt;
  return Refusal{fmt::format("served by uid {}, neither this user nor root", peer.uid), {}};
}

// Connects the stream's socket to a peer that `rule` allows and sets the
// exchange's bound on what follows.
std::expected<void, TransportError> open(Stream& stream, const std::string& socket_path, const Bound& bound,
                                         PeerRule rule) {
  const auto connect_failure = [&](std::string detail, std::error_code os_error = {}) {
    return std::unexpected(failure(TransportError::Kind::Connection,
                                   fmt::format("Failed to connect to {}", socket_path), detail, os_error));
  };
  // The endpoint constructor throws for long paths; refuse them first.
  if (socket_path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    return connect_failure("path must be shorter than SUN_LEN");
  }
  // Opened here, close-on-exec: Asio would open it without, and a program
  // that the caller starts meanwhile would hold the connection open.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    const int error = errno;
    return connect_failure(zarn_text::os_error(error), std::error_code(error, std::system_category()));
  }
  auto& socket = stream.socket();
  error_code ec;
  socket.assign(Protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return connect_failure(describe(ec), os_error_of(ec));
  }
  socket.non_blocking(true, ec);
  if (ec) return connect_failure(describe(ec), os_error_of(ec));
  // A Unix-domain connect never waits: it succeeds or fails at once. Asio's
  // connect would take the EAGAIN of a full listen backlog for "in progress"
  // and let the failure surface later, from the first send.
  const Protocol::endpoint endpoint(socket_path);
  if (::connect(socket.native_handle(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) {
    const int error = errno;
    return connect_failure(zarn_text::os_error(error), std::error_code(error, std::system_category()));
  }
  if (auto refused = refusal(socket.native_handle(), rule)) {
    return connect_failure(std::move(refused->reason), refused->os_error);
  }
  bound.apply(stream);
  return {};
}

bool is_valid_target(std::string_view target) {
  if (target.empty()) return false;
  for (const char c : target) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return false;
  }
  return true;
}

// Written as one write(2), so it cannot interleave with other lines.
void report_connection_error(const error_code& ec) {
  const std::string line = fmt::format("OpenRPC transport: connection error: {}\n", describe(ec));
  [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line.data(), line.size());
}

// Ends the connection after a complete exchange. A failure here reaches no
// caller, so it is only reported.
void finish(Stream& stream) {
  error_code ec;
  stream.socket().shutdown(Protocol::socket::shutdown_both, ec);
  if (ec && ec != boost::system::errc::not_connected) report_connection_error(ec);
  stream.close();
}

asio::awaitable<std::expected<void, TransportError>> probe(std::string socket_path,
                                                           std::chrono::milliseconds exchange_limit, PeerRule rule) {
  const auto executor = co_await asio::this_coro::executor;
  Stream stream(executor);
  const Bound bound(exchange_limit);
  const auto opened = open(stream, socket_path, bound, rule);
  if (!opened) co_return std::unexpected(opened.error());
  stream.close();
  co_return std::expected<void, TransportError>{};
}

asio::awaitable<std::expected<std::string, TransportError>> exchange(std::string socket_path, std::string request_path,
                                                                     std::string body, std::chrono::milliseconds limit,
                                                                     PeerRule rule) {
  const Bound bound(limit);
  const auto fail = [&](std::string_view step, const error_code& ec) {
    return std::unexpected(bound.failure(step, ec));
  };

  const auto executor = co_await asio::this_coro::executor;
  Stream stream(executor);
  const auto opened = open(stream, socket_path, bound, rule);
  if (!opened) co_return std::unexpected(opened.error());

  // A target with spaces or control bytes would change the request line.
  if (!is_valid_target(request_path)) {
    co_return std::unexpected(
        failure(TransportError::Kind::Transport, "Failed to build request", "invalid request target"));
  }
  http::request<http::string_body> request{http::verb::post, request_path, 11};
  request.set("content-type", "application/json");
  request.set("host", "localhost");
  request.set("content-length", std::to_string(body.size()));
  request.body() = std::move(body);

  error_code ec;
  co_await http::async_write(stream, request, redirect(ec));
  if (ec) co_return fail("Request failed", ec);

  // The parser bounds the head and the body, but not chunk-size lines,
  // chunk extensions or trailers: the buffer bounds what waits to be parsed,
  // and `taken` all that the parser has taken.
  beast::flat_buffer buffer(response_buffer_limit);
  std::size_t taken = 0;
  std::optional<http::response_parser<http::string_body>> parser;
  unsigned status = 0;
  for (;;) {  // Interim 1xx answers precede the final one.
    parser.emplace();
    parser->body_limit(response_body_limit);
    taken += co_await http::async_read_header(stream, buffer, *parser, redirect(ec));
    // A declared length over the limit is found with the head, but it is the body that is too large.
    if (ec == http::error::body_limit) co_return fail("Failed to read response body", ec);
    if (ec) co_return fail("Request failed", ec);
    status = parser->get().result_int();
    if (status < 100 || status >= 200 || status == 101) break;
  }

  // Trailers are no part of the answer, but Beast reads them as header
  // fields, so that a trailer named Content-Length or Transfer-Encoding
  // would fail the body. The parser reaches the last chunk once the whole
  // trailer block is in the buffer, which bounds it: the read ends there,
  // the body complete, and the trailers are never parsed.
  bool last_chunk = false;
  auto end_at_last_chunk = [&last_chunk](std::uint64_t size, std::string_view /*extensions*/, error_code& chunk_ec) {
    if (size != 0) return;
    last_chunk = true;
    chunk_ec = http::error::end_of_chunk;
  };
  parser->on_chunk_header(end_at_last_chunk);
  while (!parser->is_done()) {
    taken += co_await http::async_read_some(stream, buffer, *parser, redirect(ec));
    if (last_chunk) break;
    if (!ec && taken > response_limit) ec = http::error::buffer_overflow;
    if (ec) co_return fail("Failed to read response body", ec);
  }
  finish(stream);

  std::string response_body = parser->release().body();
  if (status < 200 || status > 299) {
    auto refused = failure(TransportError::Kind::Transport,
                           fmt::format("HTTP {} {} from {}", status, reason_phrase(status), request_path),
                           zarn_text::utf8::to_lossy(response_body));
    refused.http_status = static_cast<int>(status);
    co_return std::unexpected(std::move(refused));
  }
  co_return response_body;
}

// A Beast stream's own timer completes on the stream's executor; on a pool of
// threads that must be a strand, or the timer and the operation it bounds
// race. So each probe and exchange runs on a strand of its own, unless the
// caller's loop already runs its handlers one at a time: an io_context made
// for one thread (concurrency hint 1) needs none, and a strand there would
// only cost a coroutine and a hand-off at every step.
bool runs_on_one_thread(const asio::any_io_executor& executor) {
  const auto* loop = executor.target<asio::io_context::executor_type>();
  // Asio keeps the hint in the context's scheduler and shows it nowhere else.
  return loop != nullptr && asio::use_service<asio::detail::scheduler>(loop->context()).concurrency_hint() == 1;
}

// `operation`, to run on a strand of its own unless `executor` runs on one thread.
template <class T>
asio::awaitable<T> serialized(asio::awaitable<T> operation, const asio::any_io_executor& executor) {
  if (runs_on_one_thread(executor)) return operation;
  return asio::co_spawn(asio::make_strand(executor), std::move(operation), asio::use_awaitable);
}

}  // namespace

RpcTransport::RpcTransport(std::string socket_path, std::chrono::milliseconds exchange_limit, PeerRule peer_rule)
    : socket_path_(std::move(socket_path)),
      request_path_("/rpc"),
      exchange_limit_(exchange_limit),
      peer_rule_(peer_rule) {}

RpcTransport::RpcTransport(RpcTransport&& other) noexcept
    : socket_path_(std::move(other.socket_path_)),
      request_path_(std::move(other.request_path_)),
      exchange_limit_(other.exchange_limit_),
      peer_rule_(other.peer_rule_),
      next_request_id_(other.next_request_id_.load()) {}

asio::awaitable<std::expected<RpcTransport, TransportError>> connect_unix(std::string socket_path,
                                                                          std::chrono::milliseconds exchange_limit,
                                                                          PeerRule peer_rule) {
  const auto executor = co_await asio::this_coro::executor;
  const auto probed = co_await serialized(probe(socket_path, exchange_limit, peer_rule), executor);
  if (!probed) co_return std::unexpected(probed.error());
  co_return RpcTransport(std::move(socket_path), exchange_limit, peer_rule);
}

asio::awaitable<std::expected<std::string, TransportError>> send_unix(std::string socket_path, std::string request_path,
                                                                      std::string body, std::chrono::milliseconds limit,
                                                                      PeerRule peer_rule) {
  const auto executor = co_await asio::this_coro::executor;
  co_return co_await serialized(
      exchange(std::move(socket_path), std::move(request_path), std::move(body), limit, peer_rule), executor);
}

}  // namespace zarn_proc_sdk::openrpc
