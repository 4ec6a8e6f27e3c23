#pragma once

#include <list>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "zarn_proc_dev/waiting/duration.hpp"

namespace zarn_proc_dev {

// Lets coroutines of the one io_context wait until something they watch may
// have changed: a waiter wakes when notified or at its deadline, then looks
// again at what it waits for. Each thing that changes has a Wakeup of its
// own, so that a change wakes only those that watch it.
class Wakeup {
 public:
  explicit Wakeup(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // Wakes every coroutine that waits now.
  void notify();

  // Returns when notified, or at `deadline`.
  boost::asio::awaitable<void> wait(Clock::time_point deadline = Clock::time_point::max());

  // Returns when either is notified, or at `deadline`.
  static boost::asio::awaitable<void> wait_either(Wakeup& one, Wakeup& other,
                                                  Clock::time_point deadline = Clock::time_point::max());

 private:
  struct Waiter;  // a wait's timer, kept out of this header
  boost::asio::any_io_executor executor_;
  std::list<Waiter*> waiting_;
};

}  // namespace zarn_proc_dev
