#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zarn_proc_dev/waiting/wakeup.hpp"

// Clearing the sockets an action is about to own (its kill_other.socket
// paths) before it starts.
namespace zarn_proc_dev {

// What clearing is told and how it waits.
struct Clearing {
  std::chrono::milliseconds stop_timeout{};      // a holder gets this long after SIGTERM
  std::function<void(const std::string&)> note;  // each step
  Wakeup* wakeup = nullptr;                      // notified when `cancelled` may have changed
  std::function<bool()> cancelled;               // true: stop waiting, and clear nothing more
};

// Clears each of `paths` for an action. Each is walked as the manager's own
// socket path is (find_socket_place): a folder on the way that is missing
// means nothing is there; one that another user could change fails the
// start. The socket file is looked at without following a symlink, and one
// of another user is left alone before anything is signalled. A socket file
// nobody listens on is removed. A process of our own user that listens there
// gets SIGTERM, then SIGKILL after the stop timeout, as a stop would; it is
// signalled only through a pidfd of the very process that listens
// (SO_PEERPIDFD), its user checked on that process as it is now. Something
// that is not a socket, a listener in another pid namespace, one that cannot
// be pinned down (it has ended and left the socket to another process, or
// the kernel cannot name it) or that cannot be told fails the start with the
// reason. Once cancelled it returns at once, without an error.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> clear_sockets(std::vector<std::string> paths,
                                                                                     Clearing clearing);

}  // namespace zarn_proc_dev
