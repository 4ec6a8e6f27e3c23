#include "zarn_proc_dev/processes/cgroup_watch.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <bits/chrono.h>
#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zarn_proc_dev/processes/cgroup.hpp"
#include "zarn_proc_dev/waiting/duration.hpp"
#include "zarn_proc_dev/waiting/wakeup.hpp"
#include "zarn_text/escape.hpp"
#include "zarn_text/os_error.hpp"

namespace zarn_proc_dev {

namespace asio = boost::asio;
using zarn_text::os_error;

struct CgroupWatch::State {
  State(const asio::any_io_executor& executor, int fd) : executor(executor), inotify(executor, fd) {}

  // The waits on one cgroup.
  struct Watched {
    explicit Watched(const asio::any_io_executor& executor) : changed(executor) {}
    Wakeup changed;
    std::size_t waits = 0;
  };

  asio::any_io_executor executor;
  asio::posix::stream_descriptor inotify;
  std::map<int, Watched> watched;  // by watch descriptor
  bool reading = false;            // read_events() runs
  alignas(inotify_event) std::array<char, 4096> events{};
  std::optional<std::string> broken;

  void wake_all() {
    for (auto& [watch, waits] : watched) waits.changed.notify();
  }
};

namespace {

using State = CgroupWatch::State;

// A cgroup.events through its cgroup's descriptor, as inotify takes a path.
std::string events_path(const Cgroup& cgroup) { return fmt::format("/proc/self/fd/{}/cgroup.events", cgroup.fd()); }

std::string cannot_watch(const Cgroup& cgroup, int error) {
  return fmt::format("cannot watch {}/cgroup.events: {}", zarn_text::single_line(cgroup.path().string()),
                     os_error(error));
}

// Wakes the waits on each cgroup of the `got` bytes of events in `events`.
void dispatch(State& state, const char* events, std::size_t got) {
  for (std::size_t at = 0; at + sizeof(inotify_event) <= got;) {
    inotify_event event{};
    std::memcpy(&event, events + at, sizeof event);
    at += sizeof event + event.len;
    if ((event.mask & IN_Q_OVERFLOW) != 0) {
      state.wake_all();
    } else if (const auto found = state.watched.find(event.wd); found != state.watched.end()) {
      found->second.changed.notify();
    }
  }
}

// Wakes the waits on each cgroup whose cgroup.events changed, while any
// wait is left.
asio::awaitable<void> read_events(std::shared_ptr<State> state) {
  while (!state->watched.empty()) {
    boost::system::error_code ec;
    const std::size_t got = co_await state->inotify.async_read_some(asio::buffer(state->events),
                                                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) continue;  // the last wait left; maybe another came
    if (ec) {
      state->broken = fmt::format("cannot read the events of cgroups: {}", os_error(ec.value()));
      state->wake_all();
      break;
    }
    dispatch(*state, state->events.data(), got);
  }
  state->reading = false;
}

// One wait's place among those on its cgroup, given up however the wait
// ends (the coroutine's frame may also be destroyed with its io_context).
struct Waiting {
  std::shared_ptr<State> state;
  int watch;

  ~Waiting() {
    const auto found = state->watched.find(watch);
    if (found == state->watched.end() || --found->second.waits > 0) return;
    state->watched.erase(found);
    inotify_rm_watch(state->inotify.native_handle(), watch);
    // The reader would otherwise wait for an event that no one wants.
    if (state->watched.empty() && state->reading) {
      boost::system::error_code ignored;
      state->inotify.cancel(ignored);
    }
  }
};

// until_empty(), with what it needs of the watch.
asio::awaitable<std::expected<bool, std::string>> wait_empty(std::shared_ptr<State> state, const Cgroup& cgroup,
                                                             Clock::time_point deadline, Wakeup* also) {
  const int watch = inotify_add_watch(state->inotify.native_handle(), events_path(cgroup).c_str(), IN_MODIFY);
  if (watch < 0) {
    const int error = errno;
    // A cgroup removed meanwhile has no file to watch, and no process.
    if (const auto now = cgroup.populated(); now && !*now) co_return true;
    co_return std::unexpected(cannot_watch(cgroup, error));
  }
  auto& watched = state->watched.try_emplace(watch, state->executor).first->second;
  ++watched.waits;
  const Waiting waiting{state, watch};
  if (!state->reading) {
    state->reading = true;
    asio::co_spawn(state->executor, read_events(state), asio::detached);
  }
  // Read after the watch was added, so that no change falls between the two.
  for (;;) {
    const auto now = cgroup.populated();
    if (!now) co_return std::unexpected(now.error());
    if (!*now) co_return true;
    if (state->broken) co_return std::unexpected(*state->broken);
    if (Clock::now() >= deadline) co_return false;
    if (also == nullptr) {
      co_await watched.changed.wait(deadline);
      continue;
    }
    co_await Wakeup::wait_either(watched.changed, *also, deadline);
    // Woken by either: the caller looks at what else it waits for.
    const auto after = cgroup.populated();
    if (!after) co_return std::unexpected(after.error());
    co_return !*after;
  }
}

}  // namespace

std::expected<CgroupWatch, std::string> CgroupWatch::open(asio::any_io_executor executor) {
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("cannot watch cgroups: {}", os_error(errno)));
  return CgroupWatch(std::make_shared<State>(executor, fd));
}

asio::awaitable<std::expected<bool, std::string>> CgroupWatch::until_empty(const Cgroup& cgroup,
                                                                           Clock::time_point deadline,
                                                                           Wakeup* also) const {
  return wait_empty(state_, cgroup, deadline, also);
}

std::expected<bool, std::string> wait_until_empty(const Cgroup& cgroup, std::chrono::milliseconds bound) {
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("cannot watch cgroups: {}", os_error(errno)));
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } const closer{fd};
  const bool watching = inotify_add_watch(fd, events_path(cgroup).c_str(), IN_MODIFY) >= 0;
  const int watch_error = errno;
  const auto deadline = deadline_after(bound);
  for (;;) {
    const auto now = cgroup.populated();
    if (!now) return std::unexpected(now.error());
    if (!*now) return true;
    if (!watching) return std::unexpected(cannot_watch(cgroup, watch_error));
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    alignas(inotify_event) char drained[4096];
    while (read(fd, drained, sizeof drained) > 0) {
    }
  }
}

}  // namespace zarn_proc_dev
