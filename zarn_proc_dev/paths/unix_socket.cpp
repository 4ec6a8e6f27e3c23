/*
 * Connects Unix stream sockets by path, by open file or by a name inside an open folder, and binds
 * a given socket to such a name. Each request first becomes a sockaddr_un, so a path that does not
 * fit fails before the working directory moves. The folder variants then make their system calls
 * inside in_folder, which moves the working directory of the whole process and back. Failures
 * travel up as errno values.
 */
#include "zarn_proc_dev/paths/unix_socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <string>

namespace zarn_proc_dev {
namespace {

std::expected<sockaddr_un, int> address_of(const std::string& path) {
  sockaddr_un address{};
  // The `>=` leaves one byte for the NUL that the zeroed struct supplies: with Linux's 108-byte
  // sun_path, 107 characters fit and 108 are refused.
  if (path.size() >= sizeof address.sun_path) return std::unexpected(ENAMETOOLONG);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

std::expected<int, int> connect_to(const sockaddr_un& address) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(errno);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    close(fd);
    return std::unexpected(error);
  }
  return fd;
}

// Runs `operation` (which returns 0 or an errno) with the working directory
// at `folder_fd`, and goes back to the one before, by its descriptor.
template <class Operation>
int in_folder(int folder_fd, Operation operation) {
  const int previous = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (previous < 0) return errno;
  int result = fchdir(folder_fd) == 0 ? operation() : errno;
  // The error of `operation` comes first; a failure to go back is reported only when it succeeded.
  if (fchdir(previous) != 0 && result == 0) result = errno;
  close(previous);
  return result;
}

}  // namespace

std::expected<int, int> connect_now(const std::string& path) {
  const auto address = address_of(path);
  if (!address) return std::unexpected(address.error());
  return connect_to(*address);
}

std::expected<int, int> connect_to_file(int file_fd) {
  // The kernel takes the descriptor's own file for this link, not a path.
  return connect_now("/proc/self/fd/" + std::to_string(file_fd));
}

std::expected<int, int> connect_in(int folder_fd, const std::string& name) {
  // A slash could lead out of the folder, and an empty name would leave sun_path starting with
  // NUL, which Linux takes for an abstract address, not a file.
  if (name.empty() || name.find('/') != std::string::npos) return std::unexpected(EINVAL);
  const auto address = address_of(name);
  if (!address) return std::unexpected(address.error());
  int connected = -1;
  const int error = in_folder(folder_fd, [&] {
    auto fd = connect_to(*address);
    if (!fd) return fd.error();
    connected = *fd;
    return 0;
  });
  if (error != 0) {
    // Here the connection was made and only the way back failed; the caller gets no descriptor, so
    // it is closed.
    if (connected >= 0) close(connected);
    return std::unexpected(error);
  }
  return connected;
}

std::expected<void, int> bind_in(int socket_fd, int folder_fd, const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return std::unexpected(EINVAL);
  const auto address = address_of(name);
  if (!address) return std::unexpected(address.error());
  const int error = in_folder(folder_fd, [&] {
    return bind(socket_fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0 ? 0 : errno;
  });
  if (error != 0) return std::unexpected(error);
  return {};
}

}  // namespace zarn_proc_dev
