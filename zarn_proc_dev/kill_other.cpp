/*
 * Frees a list of socket paths, one after another, before their new owner starts. clear_sockets
 * lets examine classify each path, then acts on the finding: nothing there needs no work, a stale
 * file goes to remove_stale, a listener to end_holder, and a text ends the whole run with that
 * reason, leaving later paths untouched. end_holder signals through a pidfd and polls with
 * gone_by, first after SIGTERM and then after SIGKILL. Waiting suspends the coroutine, not its
 * thread.
 */
#include "zarn_proc_dev/kill_other.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zarn_proc_dev/duration.hpp"
#include "zarn_proc_dev/unix_socket.hpp"
#include "zarn_text/os_error.hpp"

namespace zarn_proc_dev {
namespace {

namespace asio = boost::asio;
using zarn_text::os_error;
using Outcome = std::expected<void, std::string>;

constexpr std::chrono::milliseconds poll_interval{20};
// How long a holder may take to go once SIGKILL was sent.
constexpr std::chrono::seconds kill_grace{5};

// glibc's wrappers of these are not declared for C++ in its 2.36 headers.
int pidfd_open(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0U)); }
int pidfd_send_signal(int pidfd, int signal) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0U));
}

struct Absent {};
// The owner of the socket file, which remove_stale compares with our effective uid before it
// unlinks.
struct Stale {
  uid_t owner;
};
// The listener's pid, uid and gid, as the kernel reports them for the connection that examine
// makes.
struct Held {
  ucred holder;
};
using Finding = std::variant<Absent, Stale, Held, std::string>;  // a text: why we cannot go on

// What is at `path`: nothing, a socket nobody listens on, or who listens.
Finding examine(const std::string& path) {
  struct stat info {};
  // lstat does not follow a symlink, so a link to a socket is refused below as no socket.
  if (lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return Absent{};
    return fmt::format("cannot examine {}: {}", path, os_error(errno));
  }
  if (!S_ISSOCK(info.st_mode)) return fmt::format("{} is not a socket; leaving it alone", path);
  // Connecting is the test for a listener: success means that one is there, ECONNREFUSED that only
  // the file is left.
  const auto connected = connect_now(path);
  if (!connected) {
    switch (connected.error()) {
      case ECONNREFUSED: return Stale{info.st_uid};
      // The file went away between lstat and the connection attempt.
      case ENOENT: return Absent{};
      case ENAMETOOLONG: return fmt::format("{} is too long for a socket path", path);
      case EAGAIN: return fmt::format("something listens on {} but takes no connection; cannot tell who", path);
      default: return fmt::format("cannot connect to {}: {}", path, os_error(connected.error()));
    }
  }
  ucred holder{};
  socklen_t length = sizeof holder;
  const bool known = getsockopt(*connected, SOL_SOCKET, SO_PEERCRED, &holder, &length) == 0;
  // Kept before close, which may overwrite errno.
  const int error = errno;
  close(*connected);
  if (!known) return fmt::format("cannot tell who listens on {}: {}", path, os_error(error));
  return Held{holder};
}

asio::awaitable<void> sleep(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// A zombie has closed all it held; its parent may take its time to reap it.
bool zombie(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[512];
  const ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  if (got <= 0) return false;
  // The state letter follows the process name, which stands in parentheses and may contain some
  // itself. Hence the search from the end: in "42 (a) b) Z 1" the last ')' is the one after b, and
  // two characters on stands Z.
  const std::string_view stat(text, static_cast<std::size_t>(got));
  const auto end_of_name = stat.rfind(')');
  return end_of_name != std::string_view::npos && end_of_name + 2 < stat.size() && stat[end_of_name + 2] == 'Z';
}

// Waits until the process is gone, or `deadline`; whether it is gone.
asio::awaitable<bool> gone_by(int pidfd, pid_t pid, Clock::time_point deadline) {
  for (;;) {
    // Signal 0 delivers nothing and only tells whether the process can still be signalled; ESRCH
    // means that it is gone.
    if (pidfd_send_signal(pidfd, 0) != 0 && errno == ESRCH) co_return true;
    if (zombie(pid)) co_return true;
    // Tested after both checks, so that a process gets one look even when the deadline has passed
    // already.
    if (Clock::now() >= deadline) co_return false;
    co_await sleep(poll_interval);
  }
}

// Ends the process that holds `path`, as a stop would.
asio::awaitable<Outcome> end_holder(std::string path, ucred holder, std::chrono::milliseconds stop_timeout,
                                    std::function<void(const std::string&)> note) {
  // Without this check the program would send the signals below to itself.
  if (holder.pid == getpid()) co_return std::unexpected(fmt::format("{} is zarn_proc_dev's own socket", path));
  // The uids must be equal, so even a program run as root leaves another user's process alone.
  if (holder.uid != geteuid()) {
    co_return std::unexpected(
        fmt::format("{} is held by pid {} of uid {}, another user; leaving it alone", path, holder.pid, holder.uid));
  }
  // The kernel reports pid 0 for a peer that our pid namespace cannot see.
  if (holder.pid <= 0) co_return std::unexpected(fmt::format("cannot tell which process listens on {}", path));
  // A descriptor of the process itself: its pid cannot be reused under us.
  const int pidfd = pidfd_open(holder.pid);
  if (pidfd < 0) {
    // The holder ended before it could be opened, which is what was wanted.
    if (errno == ESRCH) co_return Outcome{};
    co_return std::unexpected(fmt::format("cannot reach pid {}: {}", holder.pid, os_error(errno)));
  }
  note(fmt::format("{} is held by pid {} of our user; sending it SIGTERM", path, holder.pid));
  // The result is not needed: if the process has ended meanwhile, gone_by finds that out at its
  // first look.
  pidfd_send_signal(pidfd, SIGTERM);
  bool gone = co_await gone_by(pidfd, holder.pid, deadline_after(stop_timeout));
  if (!gone) {
    note(fmt::format("pid {} did not end in time; sending it SIGKILL", holder.pid));
    pidfd_send_signal(pidfd, SIGKILL);
    gone = co_await gone_by(pidfd, holder.pid, deadline_after(kill_grace));
  }
  close(pidfd);
  if (!gone) co_return std::unexpected(fmt::format("pid {} holds {} and does not end", holder.pid, path));
  note(fmt::format("pid {} ended", holder.pid));
  co_return Outcome{};
}

Outcome remove_stale(const std::string& path, uid_t owner, const std::function<void(const std::string&)>& note) {
  if (owner != geteuid()) {
    return std::unexpected(fmt::format("{} belongs to uid {}, another user; leaving it alone", path, owner));
  }
  // ENOENT counts as success: someone else has removed the file, and the path is free.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(fmt::format("cannot remove the stale socket {}: {}", path, os_error(errno)));
  }
  note(fmt::format("removed the stale socket {}", path));
  return {};
}

}  // namespace

asio::awaitable<Outcome> clear_sockets(std::vector<std::string> paths, std::chrono::milliseconds stop_timeout,
                                       std::function<void(const std::string&)> note) {
  for (const std::string& path : paths) {
    // Once the holder is gone, look again: it may leave its socket behind.
    for (int look = 0; look < 2; ++look) {
      // A holder that unlinks its socket on exit gives Held, then Absent. One ended by SIGKILL
      // leaves the file, so the second look gives Stale and removes it.
      Finding finding = examine(path);
      if (std::holds_alternative<Absent>(finding)) break;
      if (const auto* reason = std::get_if<std::string>(&finding)) co_return std::unexpected(*reason);
      if (const auto* stale = std::get_if<Stale>(&finding)) {
        if (auto removed = remove_stale(path, stale->owner, note); !removed) co_return removed;
        break;
      }
      // A second listener, such as a child that shares the socket or a process that took the path
      // over, fails the start instead of being ended in its turn.
      if (look == 1) co_return std::unexpected(fmt::format("{} is still held after its holder ended", path));
      const ucred holder = std::get<Held>(finding).holder;
      std::string held = path;
      auto ended = co_await end_holder(std::move(held), holder, stop_timeout, note);
      if (!ended) co_return ended;
    }
  }
  co_return Outcome{};
}

}  // namespace zarn_proc_dev
