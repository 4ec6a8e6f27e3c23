/*
 * Makes Unix stream sockets for tests; bind_unix builds on unix_address, and listen_unix on
 * bind_unix, with failures told by -1 and errno.
 */
#include "support/unix_listener.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zarn_test {

sockaddr_un unix_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The copy includes the terminating null, hence the strict comparison.
  if (path.size() < sizeof address.sun_path) std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

int bind_unix(const std::string& path) {
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const sockaddr_un address = unix_address(path);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // close may itself change errno, so the reason that bind failed is kept across it for the
    // caller.
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

int listen_unix(const std::string& path, int backlog) {
  const int fd = bind_unix(path);
  if (fd < 0) return -1;
  if (::listen(fd, backlog) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

}  // namespace zarn_test
