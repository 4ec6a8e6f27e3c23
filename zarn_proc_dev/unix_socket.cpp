/*
 * Makes one non-blocking attempt to open a Unix stream connection.
 */
#include "zarn_proc_dev/unix_socket.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zarn_proc_dev {

std::expected<int, int> connect_now(const std::string& path) {
  sockaddr_un address{};
  // A path that exactly fills sun_path is refused too, which keeps a zero byte from address{}
  // after the copied text.
  if (path.size() >= sizeof address.sun_path) return std::unexpected(ENAMETOOLONG);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(errno);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // Saved first because close() may overwrite errno.
    const int error = errno;
    close(fd);
    return std::unexpected(error);
  }
  return fd;
}

}  // namespace zarn_proc_dev
