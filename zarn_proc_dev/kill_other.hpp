#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

// Clearing the sockets an action is about to own (its kill_other.socket
// paths) before it starts.
namespace zarn_proc_dev {

// Each step is told to `note`. A socket file nobody listens on is removed
// (if it is ours); a process of our own user that listens there gets SIGTERM,
// then SIGKILL after `stop_timeout`, as a stop would. A socket of another
// user, something that is not a socket, or a listener that cannot be told
// fails the start with the reason.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> clear_sockets(
    std::vector<std::string> paths, std::chrono::milliseconds stop_timeout,
    std::function<void(const std::string&)> note);

}  // namespace zarn_proc_dev
