#include "zarn_proc_dev/server/listener.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <expected>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asm-generic/socket.h>
#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/basic_stream.hpp>

#include "zarn_proc_dev/logs/say.hpp"
#include "zarn_proc_dev/paths/private_folder.hpp"
#include "zarn_proc_dev/paths/unix_socket.hpp"
#include "zarn_proc_dev/server/http_exchange.hpp"
#include "zarn_proc_dev/server/rpc_handler.hpp"
#include "zarn_text/os_error.hpp"

namespace zarn_proc_dev {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

namespace beast = boost::beast;
using boost::system::error_code;
using Stream = beast::basic_stream<Protocol, asio::any_io_executor, beast::unlimited_rate_policy>;
using Clock = std::chrono::steady_clock;

// A client gets this long to send its request and read the answer.
constexpr std::chrono::seconds exchange_limit{30};
// Descriptors kept free for logs, pipes, probes and the processes' start.
constexpr std::size_t reserved_descriptors = 64;
constexpr std::size_t most_connections = 1024;

using zarn_text::os_error;

// Whether accept() fails this way for good: the socket is no longer one that
// listens. Anything else (no descriptor or memory left, a connection that
// went before it was taken) passes.
bool never_again(const error_code& ec) {
  return ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument || ec == asio::error::not_socket ||
         ec == asio::error::operation_not_supported || ec == asio::error::fault;
}

// Whether something listens on the socket `name` in the folder; a full backlog says so too.
bool answers(int folder_fd, const std::string& name) {
  const auto connected = connect_in(folder_fd, name);
  if (!connected) return connected.error() == EAGAIN;
  close(*connected);
  return true;
}

// The kernel supplies the uid of the peer, so nothing the client sends matters here. When the uid
// cannot be read, the connection is refused.
bool peer_is_trusted(Protocol::socket& socket) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  if (credentials.uid == getuid() || credentials.uid == 0) return true;
  say(fmt::format("refused a connection from uid {} (pid {})", credentials.uid, credentials.pid));
  return false;
}

// The peer is checked before admit(), so that a client of another user cannot push out a
// connection that is waiting.
asio::awaitable<void> serve(Protocol::socket socket, RpcHandler& handler, Connections& connections) {
  if (!peer_is_trusted(socket)) co_return;
  Stream stream(std::move(socket));
  const auto admitted = connections.admit(stream.socket());
  if (!admitted) co_return;
  // Gives the place back on every way out of the coroutine. It is declared after the stream and so
  // destroyed before it: the entry goes while the socket it points to still exists.
  struct Forget {
    Connections& connections;
    Connections::Handle handle;
    ~Forget() { connections.forget(handle); }
  } forget{connections, *admitted};

  // Set once for the whole exchange: a request that takes 20 seconds to arrive leaves 10 for the
  // answer.
  stream.expires_after(exchange_limit);
  auto reading = std::make_unique<RequestReading>();
  // While this waits, admit() may close the socket for a newer connection. Clearing the flag right
  // after the read takes this connection out of that choice.
  error_code ec = co_await read_request(stream, *reading);
  (*admitted)->reading = false;
  // A probe closes without a byte; a client that goes away, or a connection
  // closed to make room, gets nothing.
  if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::connection_reset ||
      ec == asio::error::operation_aborted || !stream.socket().is_open()) {
    co_return;
  }
  auto response = answer(*reading, ec, handler);
  reading.reset();  // the request's memory goes before the answer is written
  response.keep_alive(false);
  response.prepare_payload();
  co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
  stream.socket().shutdown(Protocol::socket::shutdown_both, ec);
}

}  // namespace

// Small limits are halved, larger ones keep the reserve free: 100 gives 50, 1024 gives 960, 4096
// is cut to 1024. At 128 both rules give 64, so there is no jump between them. The result is at
// least 1, even for a limit of 0.
std::size_t Connections::capacity_for(std::size_t descriptor_limit) {
  if (descriptor_limit <= reserved_descriptors * 2) return std::max<std::size_t>(descriptor_limit / 2, 1);
  return std::min(descriptor_limit - reserved_descriptors, most_connections);
}

// The list can be longer than the count: with a capacity of 2 and two clients waiting, a third
// closes the oldest, the count goes from 2 to 1 and back to 2, and the list holds three entries
// until the closed one's coroutine calls forget().
std::optional<Connections::Handle> Connections::admit(Protocol::socket& socket) {
  if (counted_ >= capacity_) {
    const auto idlest = std::find_if(open_.begin(), open_.end(), [](const Entry& entry) { return entry.reading; });
    if (idlest == open_.end()) return std::nullopt;
    // Its descriptor is free at once; its coroutine ends on its next turn.
    error_code ignored;
    idlest->socket->close(ignored);
    // Both flags must change now, before that coroutine runs again: `reading` so that another
    // admit() does not choose this entry twice, `counted` so that forget() does not subtract it a
    // second time.
    idlest->reading = false;
    idlest->counted = false;
    --counted_;
  }
  // Only the address is kept, so the socket must stay where it is until forget(). List iterators
  // stay valid when other entries come and go, which lets the handle be kept.
  open_.push_back({.socket = &socket});
  ++counted_;
  return std::prev(open_.end());
}

void Connections::forget(Handle handle) {
  if (handle->counted) --counted_;
  open_.erase(handle);
}

bool SocketFile::remove() const {
  struct stat info {};
  if (fstatat(folder_fd_, name_.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISSOCK(info.st_mode) || info.st_dev != device_ || info.st_ino != inode_) return false;
  return unlinkat(folder_fd_, name_.c_str(), 0) == 0;
}

std::expected<Listener, std::string> listen_on(asio::io_context& io, const Folder& folder,
                                               const std::filesystem::path& socket_path) {
  const std::string shown = socket_path.string();
  // sun_path holds 108 bytes including the terminating null, so 107 is the longest path that
  // passes.
  if (socket_path.native().size() >= sizeof(sockaddr_un{}.sun_path)) {
    return std::unexpected(fmt::format("socket path {} is too long", shown));
  }
  const std::string name = socket_path.filename().string();
  struct stat info {};
  if (fstatat(folder.fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISSOCK(info.st_mode)) {
      return std::unexpected(fmt::format("{} exists and is not a socket; not touching it", shown));
    }
    if (answers(folder.fd(), name)) {
      return std::unexpected(fmt::format("a process manager already answers on {}", shown));
    }
    if (unlinkat(folder.fd(), name.c_str(), 0) != 0) {
      return std::unexpected(fmt::format("cannot remove the stale socket {}: {}", shown, os_error(errno)));
    }
  } else if (errno != ENOENT) {
    return std::unexpected(fmt::format("cannot examine {}: {}", shown, os_error(errno)));
  }

  const auto failed = [&](int error) {
    return std::unexpected(fmt::format("cannot listen on {}: {}", shown, os_error(error)));
  };
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failed(errno);
  Protocol::acceptor acceptor(io);
  error_code ec;
  // From here on the acceptor owns the descriptor and closes it on any early return; only when
  // assign fails is it still ours to close.
  acceptor.assign(Protocol(), fd, ec);
  if (ec) {
    close(fd);
    return failed(ec.value());
  }
  // Created with mode 0600 from the start: no moment in which others may connect.
  const mode_t previous = umask(0177);
  const auto bound = bind_in(fd, folder.fd(), name);
  // The umask belongs to the whole process, so it is put back before the result of the bind is
  // looked at; an early return must not leave it changed. A socket is created with 0777 less the
  // umask, and 0777 less 0177 is 0600.
  umask(previous);
  if (!bound) return failed(bound.error());
  // Device and inode are recorded so that SocketFile::remove() can later tell this socket from
  // another file that took its name.
  if (fstatat(folder.fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return failed(errno);
  SocketFile file(folder.fd(), name, info.st_dev, info.st_ino);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    [[maybe_unused]] const bool removed = file.remove();
    return failed(ec.value());
  }
  return Listener{std::move(acceptor), std::move(file)};
}

asio::awaitable<std::expected<void, std::string>> accept_connections(Protocol::acceptor& acceptor, RpcHandler& handler,
                                                                     Connections& connections) {
  constexpr std::chrono::milliseconds first_pause{10};
  constexpr std::chrono::milliseconds longest_pause{1000};
  std::chrono::milliseconds pause = first_pause;
  Clock::time_point last_said{};
  std::size_t unsaid = 0;
  for (;;) {
    error_code ec;
    Protocol::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return std::expected<void, std::string>{};
    if (ec && never_again(ec)) co_return std::unexpected(fmt::format("accept failed: {}", os_error(ec.value())));
    if (!ec) {
      // Asio accepts without close-on-exec. A run's child marks every
      // descriptor so before it executes; this holds for whatever else may
      // start a program here.
      fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
      pause = first_pause;
      asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), handler, connections),
                     [](const std::exception_ptr& error) { say_exception("a connection", error); });
      continue;
    }
    // Out of descriptors, say: wait for some to be freed, longer each time,
    // and say so about once a second.
    if (Clock::now() - last_said >= std::chrono::seconds(1)) {
      say(unsaid > 0 ? fmt::format("accept failed: {} (and {} more times)", ec.message(), unsaid)
                     : "accept failed: " + ec.message());
      last_said = Clock::now();
      unsaid = 0;
    } else {
      ++unsaid;
    }
    asio::steady_timer timer(acceptor.get_executor(), pause);
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    pause = std::min(pause * 2, longest_pause);
  }
}

}  // namespace zarn_proc_dev
