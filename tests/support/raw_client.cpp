/*
 * Talks to a Unix stream socket without an HTTP library, so a test controls and sees the exact
 * bytes. A request made by rpc_post goes out through raw_exchange, and body_of cuts the body from
 * the unparsed answer.
 */
#include "support/raw_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

namespace zarn_test {

std::string raw_exchange(const std::string& socket_path, const std::string& bytes, std::chrono::milliseconds timeout) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return "<connect failed>";
  }
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take only part of the bytes, so the loop goes on from where it stopped.
    // MSG_NOSIGNAL makes a peer that has closed an error here instead of a SIGPIPE that would end
    // the test program.
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  shutdown(fd, SHUT_WR);  // all is sent: the peer may see the end
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Computed anew each round, so the timeout bounds the whole answer, not the wait for one
    // chunk.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
    char chunk[4096];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    received.append(chunk, static_cast<std::size_t>(n));
  }
  close(fd);
  return received;
}

std::string rpc_post(const std::string& body) {
  return fmt::format(
      "POST /rpc HTTP/1.1\r\ncontent-type: application/json\r\nhost: localhost\r\ncontent-length: {}\r\n\r\n{}",
      body.size(), body);
}

std::string body_of(const std::string& response) {
  const auto end_of_head = response.find("\r\n\r\n");
  return end_of_head == std::string::npos ? std::string{} : response.substr(end_of_head + 4);
}

}  // namespace zarn_test
