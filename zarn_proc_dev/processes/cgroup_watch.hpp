#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "zarn_proc_dev/processes/cgroup.hpp"
#include "zarn_proc_dev/waiting/duration.hpp"
#include "zarn_proc_dev/waiting/wakeup.hpp"

// Learning that a cgroup's processes are all gone. The kernel changes a
// cgroup's cgroup.events when its last live process ends, and inotify tells
// of that change: nothing is polled.
namespace zarn_proc_dev {

// The waits of one io_context, sharing one inotify instance (the kernel
// allows few per user) with one watch per cgroup waited on.
class CgroupWatch {
 public:
  // Opens the inotify instance; fails with the reason.
  [[nodiscard]] static std::expected<CgroupWatch, std::string> open(boost::asio::any_io_executor executor);

  // Returns true once no live process is left in `cgroup` or in a cgroup
  // below it (its cgroup.events says "populated 0"; a zombie does not
  // count, and a cgroup removed holds none), or false at `deadline` while
  // some are, or as soon as `also` (the caller's own, if given) is notified.
  // Each change of that file wakes the waits on that cgroup alone, through
  // the event loop; nothing of the wait is left once it has returned. Fails
  // with the reason when cgroup.events cannot be watched or read. `cgroup`
  // and `also` must outlive the wait; the watch need not.
  [[nodiscard]] boost::asio::awaitable<std::expected<bool, std::string>> until_empty(
      const Cgroup& cgroup, Clock::time_point deadline = Clock::time_point::max(), Wakeup* also = nullptr) const;

  // What the waits and the reader of events share; inside the source only.
  struct State;

 private:
  explicit CgroupWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The same wait without an event loop, for start-up: blocks until no live
// process is left in `cgroup` (true) or for `bound` at most (false), woken
// by inotify. Fails with the reason.
[[nodiscard]] std::expected<bool, std::string> wait_until_empty(const Cgroup& cgroup, std::chrono::milliseconds bound);

}  // namespace zarn_proc_dev
