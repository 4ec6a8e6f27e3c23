#pragma once

// Unix stream sockets that a test serves itself, made with system calls
// alone, so that a forked child may make them before it executes or ends.
#include <sys/un.h>

#include <string>

namespace zarn_test {

// The address of the socket at `path`; its `sun_path` is empty when the
// path does not fit.
sockaddr_un unix_address(const std::string& path);

// A socket (close-on-exec) bound at `path` that does not listen: once
// closed, it is a socket file that refuses connections, as a killed server
// leaves it. Its descriptor, or -1 with errno set.
int bind_unix(const std::string& path);

// A socket (close-on-exec) bound at `path` and listening with `backlog`.
// Its descriptor, or -1 with errno set.
int listen_unix(const std::string& path, int backlog = 16);

}  // namespace zarn_test
