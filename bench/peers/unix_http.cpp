/*
 * Sends an HTTP POST over a Unix stream socket and reads its answer as two separate steps.
 * Constructing an Exchange connects, serializes the request and sends it; answer() then feeds what
 * arrives on the same descriptor to the parser until the message is complete. The descriptor
 * belongs to the object until answer() takes it over, and whichever holds it closes it. post()
 * runs both steps in one go, while accepts() stops after connecting.
 */
#include "bench/peers/unix_http.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <utility>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "bench/peers/bench_error.hpp"

namespace zarn_bench {
namespace {

namespace http = boost::beast::http;

constexpr std::size_t answer_limit = 64 * 1024 * 1024;
constexpr std::size_t read_chunk = 64 * 1024;

// A connected socket, or -1 with errno set.
int connect_to(const std::string& path, std::chrono::milliseconds step_timeout) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // One byte is kept for the ending zero, which the zeroed address supplies: with the 108 bytes
  // Linux has, 107 characters fit and 108 are refused.
  if (path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // tv_usec must stay below a million, so whole seconds are split off: 1500 ms becomes 1 s and
  // 500000 us. A zero timeout would mean no bound at all.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(step_timeout);
  const timeval bound{.tv_sec = seconds.count(),
                      .tv_usec = std::chrono::duration_cast<std::chrono::microseconds>(step_timeout - seconds).count()};
  // A blocking connect to a full backlog waits, bounded by the send timeout.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound) != 0 ||
      connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // close() may overwrite errno, which the caller needs for its message.
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// send() may take only part of the bytes, so the rest is offered again. MSG_NOSIGNAL makes a peer
// that has closed show up as an error instead of a SIGPIPE that would end the process.
void send_all(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) fail_with_errno("sending to " + path);
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

}  // namespace

Exchange::Exchange(const std::string& socket_path, std::string_view target, std::string_view content_type,
                   std::string_view body, std::chrono::milliseconds step_timeout)
    : socket_path_(socket_path), fd_(connect_to(socket_path, step_timeout)) {
  if (fd_ < 0) fail_with_errno("connecting to " + socket_path);
  http::request<http::string_body> request{http::verb::post, target, 11};
  request.set(http::field::host, "localhost");
  request.set(http::field::content_type, content_type);
  request.body() = body;
  // Sets Content-Length from the body, so it has to come after the body is assigned.
  request.prepare_payload();
  std::ostringstream text;
  text << request;
  try {
    send_all(fd_, text.str(), socket_path);
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the descriptor is
    // closed here.
    close(fd_);
    throw;
  }
}

Exchange::~Exchange() {
  if (fd_ >= 0) close(fd_);
}

HttpAnswer Exchange::answer() {
  if (fd_ < 0) throw BenchError("an answer read twice");
  // With -1 left behind, a second call throws and the destructor does not close the number again,
  // even when this read fails.
  const int fd = std::exchange(fd_, -1);
  struct Closing {
    int fd;
    ~Closing() { close(fd); }
  } closing{fd};
  http::response_parser<http::string_body> parser;
  parser.body_limit(answer_limit);
  // Without eager, put() returns after the header even when body bytes are already buffered.
  parser.eager(true);
  boost::beast::flat_buffer buffer(answer_limit + read_chunk);
  while (!parser.is_done()) {
    const auto space = buffer.prepare(read_chunk);
    const ssize_t received = recv(fd, space.data(), space.size(), 0);
    if (received < 0 && errno == EINTR) continue;
    // A timeout lands here as well, as EAGAIN. It bounds each recv() singly, not the whole answer.
    if (received < 0) fail_with_errno("reading the answer of " + socket_path_);
    boost::beast::error_code ec;
    if (received == 0) {
      // The end of the stream is a proper end for a body with neither a Content-Length nor chunks;
      // inside a declared length it is an error.
      parser.put_eof(ec);
      if (ec) throw BenchError("the answer of " + socket_path_ + " ended early: " + ec.message());
      break;
    }
    buffer.commit(static_cast<std::size_t>(received));
    while (buffer.size() > 0 && !parser.is_done()) {
      const auto used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      // The unused bytes stay in the buffer and the next recv() appends to them, so a header split
      // over two reads is parsed whole.
      if (ec == http::error::need_more) break;
      if (ec) throw BenchError("a bad answer from " + socket_path_ + ": " + ec.message());
    }
  }
  auto answer = parser.release();
  return {.status = answer.result_int(), .body = std::move(answer.body())};
}

HttpAnswer post(const std::string& socket_path, std::string_view target, std::string_view content_type,
                std::string_view body, std::chrono::milliseconds step_timeout) {
  return Exchange(socket_path, target, content_type, body, step_timeout).answer();
}

// A listening socket's backlog can complete the connection before the server calls accept(), so
// true shows a listener, not that it answers requests.
bool accepts(const std::string& socket_path) {
  const int fd = connect_to(socket_path, std::chrono::seconds(1));
  if (fd < 0) return false;
  close(fd);
  return true;
}

}  // namespace zarn_bench
