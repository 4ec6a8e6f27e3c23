#include "zarn_proc_dev/processes/kill_other.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <asm-generic/socket.h>
#include <fmt/format.h>

#include "zarn_proc_dev/paths/private_folder.hpp"
#include "zarn_proc_dev/paths/unix_socket.hpp"
#include "zarn_proc_dev/processes/pidfd.hpp"
#include "zarn_proc_dev/waiting/duration.hpp"
#include "zarn_text/os_error.hpp"

// Linux 6.5; the C library's headers may not have it yet.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace zarn_proc_dev {
namespace {

namespace asio = boost::asio;
using zarn_text::os_error;
using Outcome = std::expected<void, std::string>;

constexpr std::chrono::milliseconds poll_interval{20};
// How long a holder may take to go once SIGKILL was sent.
constexpr std::chrono::seconds kill_grace{5};

struct Absent {};
struct Stale {};
struct Held {
  Pidfd listener;  // the process that listens there
};
using Finding = std::variant<Absent, Stale, Held, std::string>;  // a text: why we cannot go on

// A descriptor, closed with the object.
struct Descriptor {
  explicit Descriptor(int fd) : fd(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
  int fd;
};

// What is at `place` (`path`, for the messages): nothing, a socket of ours
// nobody listens on, or who listens. The file is opened as itself, without
// following a symlink, and what is connected to is that very file: no name
// is looked up again between the check of its owner and the connection.
Finding examine(const SocketPlace& place, const std::string& path) {
  const Descriptor file{openat(place.folder.fd(), place.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)};
  if (file.fd < 0) {
    if (errno == ENOENT) return Absent{};
    return fmt::format("cannot examine {}: {}", path, os_error(errno));
  }
  struct stat info {};
  if (fstat(file.fd, &info) != 0) return fmt::format("cannot examine {}: {}", path, os_error(errno));
  if (!S_ISSOCK(info.st_mode)) return fmt::format("{} is not a socket; leaving it alone", path);
  // Before anything is asked of whoever listens there.
  if (info.st_uid != geteuid()) {
    return fmt::format("{} belongs to uid {}, another user; leaving it alone", path, info.st_uid);
  }
  const auto connected = connect_to_file(file.fd);
  if (!connected) {
    switch (connected.error()) {
      case ECONNREFUSED: return Stale{};
      case EAGAIN: return fmt::format("something listens on {} but takes no connection; cannot tell who", path);
      default: return fmt::format("cannot connect to {}: {}", path, os_error(connected.error()));
    }
  }
  // A pidfd of the listener, as the connection names it: unlike its pid, it
  // can never come to mean another process.
  int pidfd = -1;
  socklen_t length = sizeof pidfd;
  const bool named = getsockopt(*connected, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0 && pidfd >= 0;
  const int error = errno;
  close(*connected);
  if (!named) return fmt::format("cannot tell which process listens on {}: {}", path, os_error(error));
  return Held{Pidfd(pidfd)};
}

enum class Gone { yes, not_in_time, cancelled };

// Waits until the process has ended (a zombie has closed what it held), or `deadline`.
asio::awaitable<Gone> gone_by(const Pidfd& process, Clock::time_point deadline, const Clearing& clearing) {
  for (;;) {
    if (process.ended() || process.signal(0) == ESRCH) co_return Gone::yes;
    if (clearing.cancelled()) co_return Gone::cancelled;
    const auto now = Clock::now();
    if (now >= deadline) co_return Gone::not_in_time;
    co_await clearing.wakeup->wait(std::min(deadline, now + poll_interval));
  }
}

bool of_our_user(const ProcessIdentity& identity) {
  const uid_t we = geteuid();
  return identity.real_uid == we && identity.effective_uid == we && identity.saved_uid == we &&
         identity.filesystem_uid == we;
}

// The first of its user ids that is not ours, for the message.
uid_t other_uid(const ProcessIdentity& identity) {
  const uid_t we = geteuid();
  for (const uid_t uid : {identity.effective_uid, identity.real_uid, identity.saved_uid}) {
    if (uid != we) return uid;
  }
  return identity.filesystem_uid;
}

// Ends the process that listens on `path`, as a stop would.
asio::awaitable<Outcome> end_holder(std::string path, Pidfd holder, ProcessIdentity identity,
                                    const Clearing& clearing) {
  const pid_t pid = identity.pid;
  if (pid == getpid()) co_return std::unexpected(fmt::format("{} is zarn_proc_dev's own socket", path));
  if (!identity.in_our_pid_namespace) {
    co_return std::unexpected(
        fmt::format("{} is held by pid {}, which runs in another pid namespace; leaving it alone", path, pid));
  }
  if (!of_our_user(identity)) {
    co_return std::unexpected(
        fmt::format("{} is held by pid {} of uid {}, another user; leaving it alone", path, pid, other_uid(identity)));
  }
  clearing.note(fmt::format("{} is held by pid {} of our user; sending it SIGTERM", path, pid));
  if (const int error = holder.signal(SIGTERM); error != 0 && error != ESRCH) {
    co_return std::unexpected(fmt::format("cannot signal pid {}, which holds {}: {}", pid, path, os_error(error)));
  }
  Gone gone = co_await gone_by(holder, deadline_after(clearing.stop_timeout), clearing);
  if (gone == Gone::not_in_time) {
    clearing.note(fmt::format("pid {} did not end in time; sending it SIGKILL", pid));
    (void)holder.signal(SIGKILL);
    gone = co_await gone_by(holder, deadline_after(kill_grace), clearing);
  }
  if (gone == Gone::cancelled) co_return Outcome{};
  if (gone == Gone::not_in_time) co_return std::unexpected(fmt::format("pid {} holds {} and does not end", pid, path));
  clearing.note(fmt::format("pid {} ended", pid));
  co_return Outcome{};
}

// Removes a socket of ours that nobody listens on, through its folder.
Outcome remove_stale(const SocketPlace& place, const std::string& path, const Clearing& clearing) {
  if (unlinkat(place.folder.fd(), place.name.c_str(), 0) != 0 && errno != ENOENT) {
    return std::unexpected(fmt::format("cannot remove the stale socket {}: {}", path, os_error(errno)));
  }
  clearing.note(fmt::format("removed the stale socket {}", path));
  return {};
}

}  // namespace

asio::awaitable<Outcome> clear_sockets(std::vector<std::string> paths, Clearing clearing) {
  for (const std::string& path : paths) {
    if (clearing.cancelled()) co_return Outcome{};
    // Walked as the manager's own socket is: no one but us and root can
    // lead the walk elsewhere.
    const auto place = find_socket_place(path);
    if (!place) co_return std::unexpected(place.error());
    if (!*place) continue;  // a folder on the way is missing: nothing is there
    // Once the holder is gone, look again: it may leave its socket behind.
    for (int look = 0; look < 2; ++look) {
      if (clearing.cancelled()) co_return Outcome{};
      Finding finding = examine(**place, path);
      if (std::holds_alternative<Absent>(finding)) break;
      if (const auto* reason = std::get_if<std::string>(&finding)) co_return std::unexpected(*reason);
      if (std::holds_alternative<Stale>(finding)) {
        if (auto removed = remove_stale(**place, path, clearing); !removed) co_return removed;
        break;
      }
      Pidfd holder = std::move(std::get<Held>(finding).listener);
      const auto identity = identify(holder);
      if (!identity && identity.error() == ESRCH) {
        // It may have ended as we looked, and its socket with it.
        if (look == 0) continue;
        co_return std::unexpected(fmt::format(
            "the process that listened on {} has ended and left it to another, which cannot be told; leaving it alone",
            path));
      }
      if (!identity && identity.error() == EXDEV) {
        co_return std::unexpected(
            fmt::format("cannot tell who listens on {}: it runs in another pid namespace; leaving it alone", path));
      }
      if (!identity) {
        co_return std::unexpected(fmt::format("cannot tell who listens on {}: {}", path, os_error(identity.error())));
      }
      if (look == 1) co_return std::unexpected(fmt::format("{} is still held after its holder ended", path));
      std::string held = path;
      auto ended = co_await end_holder(std::move(held), std::move(holder), *identity, clearing);
      if (!ended) co_return ended;
    }
  }
  co_return Outcome{};
}

}  // namespace zarn_proc_dev
