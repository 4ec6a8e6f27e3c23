#pragma once

#include <expected>
#include <string>

namespace zarn_proc_dev {

// Connects to the Unix socket at `path` without waiting: the descriptor
// (non-blocking, close-on-exec; the caller closes it) or the errno of the
// failure. A listener whose backlog is full fails with EAGAIN; a path too
// long for a socket address with ENAMETOOLONG.
[[nodiscard]] std::expected<int, int> connect_now(const std::string& path);

// The same for the socket file open as `file_fd` (with O_PATH): that very
// file, whatever its name leads to by then, reached through
// /proc/self/fd/<file_fd>, which always fits a socket address, and without
// changing the working directory.
[[nodiscard]] std::expected<int, int> connect_to_file(int file_fd);

// The same for the socket `name` in the folder open as `folder_fd`, reached
// through that descriptor and not through any path.
[[nodiscard]] std::expected<int, int> connect_in(int folder_fd, const std::string& name);

// Binds `socket_fd` to `name` in the folder open as `folder_fd`, reached
// through that descriptor; nothing, or the errno of the failure.
[[nodiscard]] std::expected<void, int> bind_in(int socket_fd, int folder_fd, const std::string& name);

// connect_in and bind_in change the working directory for a moment (a socket
// address is a path, and only the working directory lets a short one name a
// folder by its descriptor): call them while no other thread runs.

}  // namespace zarn_proc_dev
