#pragma once

#include <expected>
#include <string>

namespace zarn_proc_dev {

// Connects to the Unix socket at `path` without waiting: the descriptor
// (non-blocking, close-on-exec; the caller closes it) or the errno of the
// failure. A listener whose backlog is full fails with EAGAIN; a path too
// long for a socket address with ENAMETOOLONG.
[[nodiscard]] std::expected<int, int> connect_now(const std::string& path);

}  // namespace zarn_proc_dev
