#pragma once

#include <string>
#include <string_view>

/// @file
/// Where the process manager listens: the rule by which clients find its
/// socket, and by which a process manager started without one picks it.

namespace zarn_proc_sdk {

/// Which part of the environment gave the process manager's socket.
enum class SocketOrigin {
  chosen,      ///< `ZARN_PROC_SOCKET` or `ZARN_SOCKET_DIR`.
  home,        ///< `$HOME/zarn/var/sockets/...`.
  shared_tmp,  ///< `/tmp/zarn/var/sockets/...`, for want of `HOME`: any user may have made it.
};

/// Where the process manager listens, and which part of the environment said so.
struct SocketLocation {
  std::string path;     ///< The socket's path.
  SocketOrigin origin;  ///< Where the path came from.
};

/// Where the process manager listens, from the environment: `ZARN_PROC_SOCKET`;
/// else `ZARN_SOCKET_DIR`, or `$HOME/zarn/var/sockets` (`/tmp/...` without
/// `HOME`), followed by `zarn_proc/rpc.sock`. A value that is not UTF-8 counts
/// as unset. Never fails: nothing checks that the path exists.
[[nodiscard]] SocketLocation discover_socket();

/// The path of discover_socket().
[[nodiscard]] std::string default_socket_path();

/// Joins a relative `component` onto `base` with exactly one '/' between
/// them; an empty `base` gives the component alone.
[[nodiscard]] std::string join_path(std::string base, std::string_view component);

}  // namespace zarn_proc_sdk
