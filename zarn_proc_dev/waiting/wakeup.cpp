/*
 * Builds notification on timers: a wait lists a timer set to its deadline, and notify() cancels
 * those listed. Nothing is remembered, so a notify() with no waiter is lost.
 */
#include "zarn_proc_dev/waiting/wakeup.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zarn_proc_dev/waiting/duration.hpp"

namespace zarn_proc_dev {

struct Wakeup::Waiter {
  Waiter(const boost::asio::any_io_executor& executor, Clock::time_point deadline) : timer(executor, deadline) {}
  boost::asio::steady_timer timer;
};

void Wakeup::notify() {
  // cancel() only queues the handlers, so no coroutine resumes here and erases its entry mid-loop.
  for (auto* waiter : waiting_) waiter->timer.cancel();
}

boost::asio::awaitable<void> Wakeup::wait(Clock::time_point deadline) {
  Waiter waiter(executor_, deadline);
  const auto entry = waiting_.insert(waiting_.end(), &waiter);
  boost::system::error_code ignored;
  // A cancelled wait ends with an error code; redirected, it does not throw, and the erase below
  // still runs.
  co_await waiter.timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  waiting_.erase(entry);
}

boost::asio::awaitable<void> Wakeup::wait_either(Wakeup& one, Wakeup& other, Clock::time_point deadline) {
  // One timer stands in both lists, so either notify() ends the wait.
  Waiter waiter(one.executor_, deadline);
  const auto in_one = one.waiting_.insert(one.waiting_.end(), &waiter);
  const auto in_other = other.waiting_.insert(other.waiting_.end(), &waiter);
  boost::system::error_code ignored;
  co_await waiter.timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  one.waiting_.erase(in_one);
  other.waiting_.erase(in_other);
}

}  // namespace zarn_proc_dev
