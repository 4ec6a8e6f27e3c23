#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <list>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "zarn_proc_dev/paths/private_folder.hpp"
#include "zarn_proc_dev/server/rpc_handler.hpp"

namespace zarn_proc_dev {

using Protocol = boost::asio::local::stream_protocol;

// The socket file that listen_on made, reached through its folder's descriptor.
class SocketFile {
 public:
  SocketFile(int folder_fd, std::string name, dev_t device, ino_t inode)
      : folder_fd_(folder_fd), name_(std::move(name)), device_(device), inode_(inode) {}

  // Removes it, unless its name no longer is the socket that was bound there
  // (then nothing is touched); whether it was removed.
  [[nodiscard]] bool remove() const;

 private:
  int folder_fd_;  // the socket folder's, which outlives this
  std::string name_;
  dev_t device_;
  ino_t inode_;
};

struct Listener {
  Protocol::acceptor acceptor;
  SocketFile file;
};

// Listens on `socket_path`, whose folder has been prepared (prepare_folders)
// and is open as `folder`: the socket is examined, bound and later removed
// through that descriptor, never again through the path. Refuses a path of
// 108 bytes or more (no client could reach it), a name where a live process
// manager answers or that is not a socket; removes a stale socket; listens
// with mode 0600. Call it while no other thread runs (see bind_in).
[[nodiscard]] std::expected<Listener, std::string> listen_on(boost::asio::io_context& io, const Folder& folder,
                                                             const std::filesystem::path& socket_path);

// The connections being served, at most `capacity` at once. One more closes
// the one that has waited longest for its request, so that idle connections
// cannot keep others out; if all have their requests, the newest is refused.
class Connections {
 public:
  explicit Connections(std::size_t capacity) : capacity_(capacity) {}

  // How many may be open at once, well below the descriptor limit.
  [[nodiscard]] static std::size_t capacity_for(std::size_t descriptor_limit);

  struct Entry {
    Protocol::socket* socket = nullptr;
    bool reading = true;  // still waiting for its request
    bool counted = true;  // not closed to make room
  };
  using Handle = std::list<Entry>::iterator;

  // Counts the connection until forget(); nothing when it has to be refused.
  [[nodiscard]] std::optional<Handle> admit(Protocol::socket& socket);
  void forget(Handle handle);

 private:
  std::size_t capacity_;
  std::list<Entry> open_;  // oldest first
  std::size_t counted_ = 0;
};

// Serves one HTTP exchange per connection, for the socket's own user and
// root only, until the acceptor is closed. Running out of descriptors makes
// it pause, not spin. Fails with the reason ("accept failed: ...") when the
// socket can accept no more, which leaves the manager deaf.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> accept_connections(Protocol::acceptor& acceptor,
                                                                                          RpcHandler& handler,
                                                                                          Connections& connections);

}  // namespace zarn_proc_dev
