/*
 * Parks each waiting coroutine on its own timer, which notify() cancels to resume it early.
 */
#include "zarn_proc_dev/wakeup.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zarn_proc_dev {

void Wakeup::notify() {
  for (auto* timer : waiting_) timer->cancel();
}

boost::asio::awaitable<void> Wakeup::wait(Clock::time_point deadline) {
  boost::asio::steady_timer timer(executor_, deadline);
  const auto entry = waiting_.insert(waiting_.end(), &timer);
  boost::system::error_code ignored;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  // The list points at a timer in this coroutine's frame, so the entry must go first.
  waiting_.erase(entry);
}

}  // namespace zarn_proc_dev
