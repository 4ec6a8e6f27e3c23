#include "zarn_proc_sdk/protocol/socket_location.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "zarn_text/utf8.hpp"

namespace zarn_proc_sdk {
namespace {

std::optional<std::string> utf8_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !zarn_text::utf8::is_valid(value)) return std::nullopt;
  // Copied because a later change to the environment may invalidate getenv's pointer.
  return std::string(value);
}

}  // namespace

std::string join_path(std::string base, std::string_view component) {
  if (base.empty()) return std::string(component);
  // Only the end of `base` is checked, so `component` must not start with '/'.
  if (base.back() != '/') base += '/';
  base += component;
  return base;
}

SocketLocation discover_socket() {
  if (auto socket = utf8_variable("ZARN_PROC_SOCKET")) return {std::move(*socket), SocketOrigin::chosen};
  std::string directory;
  SocketOrigin origin = SocketOrigin::chosen;
  if (auto socket_dir = utf8_variable("ZARN_SOCKET_DIR")) {
    directory = std::move(*socket_dir);
  } else if (auto home = utf8_variable("HOME")) {
    directory = join_path(std::move(*home), "zarn/var/sockets");
    origin = SocketOrigin::home;
  } else {
    directory = "/tmp/zarn/var/sockets";
    origin = SocketOrigin::shared_tmp;
  }
  // HOME=/home/u gives /home/u/zarn/var/sockets/zarn_proc/rpc.sock.
  return {join_path(join_path(std::move(directory), "zarn_proc"), "rpc.sock"), origin};
}

std::string default_socket_path() { return discover_socket().path; }

}  // namespace zarn_proc_sdk
