/*
 * Serves a JSON-RPC handler over HTTP/1.1 on a Unix socket. listen_on prepares the folder, removes
 * a stale socket and returns the listening acceptor that accept_connections then loops on. Each
 * accepted connection gets its own serve, which checks the peer's uid, reads one request, has
 * answer turn it into a response, and closes. The handler is passed by reference, so it must
 * outlive the loop and the exchanges still running when the loop ends.
 */
#include "zarn_proc_dev/listener.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include "zarn_proc_dev/say.hpp"
#include "zarn_text/os_error.hpp"

namespace zarn_proc_dev {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using Stream = beast::basic_stream<Protocol, asio::any_io_executor, beast::unlimited_rate_policy>;

// A client gets this long to send its request and read the answer.
constexpr std::chrono::seconds exchange_limit{30};
// A larger body makes the read fail, and the client gets a 400 without the handler being called.
constexpr std::size_t request_body_limit = 1024 * 1024;

using zarn_text::os_error;

// Goes up to the nearest folder that exists, then creates the missing ones on the way back: with
// only /run there, /run/a/b makes a, then b. Folders that exist already keep their mode. An empty
// path, the parent of a bare file name, ends the climb.
std::expected<void, std::string> make_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (std::filesystem::exists(dir, ec)) return {};
  if (auto made = make_private_dirs(dir.parent_path()); !made) return made;
  // EEXIST means that another process made the folder since the check above.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(fmt::format("cannot create {}: {}", dir.string(), os_error(errno)));
  }
  return {};
}

// Whether something accepts connections on the socket at `path`.
bool answers(const std::filesystem::path& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The zeroed address and the size less one keep the path terminated; listen_on has refused
  // longer paths before.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

// Admits our own uid and root, going by the credentials that the kernel keeps for the connection.
// A peer whose credentials cannot be read is turned away.
bool peer_is_trusted(Protocol::socket& socket) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  if (credentials.uid == getuid() || credentials.uid == 0) return true;
  say(fmt::format("refused a connection from uid {} (pid {})", credentials.uid, credentials.pid));
  return false;
}

http::response<http::string_body> plain(http::status status, std::string text) {
  http::response<http::string_body> response{status, 11};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = std::move(text) + "\n";
  return response;
}

http::response<http::string_body> answer(const http::request_parser<http::string_body>& parser, RpcHandler& handler) {
  const auto& request = parser.get();
  // Beast writes a version as major times ten plus minor, so 11 is HTTP/1.1.
  if (request.version() != 11) return plain(http::status::bad_request, "only HTTP/1.1 is spoken here");
  if (request.target() != "/rpc") return plain(http::status::not_found, "the JSON-RPC endpoint is /rpc");
  if (request.method() != http::verb::post) {
    auto response = plain(http::status::method_not_allowed, "send JSON-RPC requests with POST");
    response.set(http::field::allow, "POST");
    return response;
  }
  if (!parser.content_length() && !parser.chunked()) {
    return plain(http::status::bad_request, "the request needs a content-length");
  }
  const auto body = handler.handle(request.body());
  // JSON-RPC gives a notification no response, but HTTP needs one: no text from the handler
  // becomes a 204 without a body.
  if (!body) return http::response<http::string_body>{http::status::no_content, 11};
  http::response<http::string_body> response{http::status::ok, 11};
  response.set(http::field::content_type, "application/json");
  response.body() = *body;
  return response;
}

asio::awaitable<void> serve(Protocol::socket socket, RpcHandler& handler) {
  // Returning destroys the socket, so a refused peer sees the connection close without an answer.
  if (!peer_is_trusted(socket)) co_return;
  Stream stream(std::move(socket));
  // Set once, so one deadline covers reading and writing: a client that takes 25 seconds to send
  // its request leaves at most 5 for the rest.
  stream.expires_after(exchange_limit);
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.body_limit(request_body_limit);
  error_code ec;
  co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  // A probe closes without a byte; a client that goes away gets nothing.
  if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::connection_reset) co_return;
  auto response = ec ? plain(http::status::bad_request, "malformed request: " + ec.message()) : answer(parser, handler);
  response.keep_alive(false);
  // Derives the content length from the body, so it must come after the body is set and before the
  // write.
  response.prepare_payload();
  co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
  stream.socket().shutdown(Protocol::socket::shutdown_both, ec);
}

}  // namespace

std::expected<Protocol::acceptor, std::string> listen_on(asio::io_context& io,
                                                         const std::filesystem::path& socket_path) {
  // The comparison leaves room for the terminating null: with Linux's 108 bytes, a path of 107
  // still fits.
  if (socket_path.native().size() >= sizeof(sockaddr_un{}.sun_path)) {
    return std::unexpected(fmt::format("socket path {} is too long", socket_path.string()));
  }
  if (auto made = make_private_dirs(socket_path.parent_path()); !made) return std::unexpected(made.error());

  struct stat info {};
  if (lstat(socket_path.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode)) {
      return std::unexpected(fmt::format("{} exists and is not a socket; not touching it", socket_path.string()));
    }
    if (answers(socket_path)) {
      return std::unexpected(fmt::format("a process manager already answers on {}", socket_path.string()));
    }
    // The stale file must go first, since bind fails with EADDRINUSE on a path that exists.
    if (unlink(socket_path.c_str()) != 0) {
      return std::unexpected(
          fmt::format("cannot remove the stale socket {}: {}", socket_path.string(), os_error(errno)));
    }
  }

  Protocol::acceptor acceptor(io);
  error_code ec;
  const Protocol::endpoint endpoint(socket_path.string());
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    // Created with mode 0600 from the start: no moment in which others may connect.
    const mode_t previous = umask(0177);
    // The umask takes 0177 from 0777 and leaves 0600. It applies to the whole process, so it is
    // changed only around bind, and put back even if bind fails, since the error arrives in ec and
    // not as an exception.
    acceptor.bind(endpoint, ec);
    umask(previous);
  }
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return std::unexpected(fmt::format("cannot listen on {}: {}", socket_path.string(), os_error(ec.value())));
  }
  return acceptor;
}

asio::awaitable<void> accept_connections(Protocol::acceptor& acceptor, RpcHandler& handler) {
  for (;;) {
    error_code ec;
    Protocol::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    // Closing or cancelling the acceptor ends the loop; other errors do not.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors, say: give the others a moment to finish.
      say("accept failed: " + ec.message());
      // The waiting connection stays in the queue, so without a pause accept would fail again at
      // once and the loop would spin.
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    // Runs beside the loop, so a slow client does not hold up the next accept. The socket moves
    // into the exchange, which closes it when it ends.
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), handler), asio::detached);
  }
}

}  // namespace zarn_proc_dev
