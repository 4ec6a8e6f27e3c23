/*
 * Passes a single turn down a line: take() queues, hand_on() wakes the front.
 */
#include "zarn_proc_dev/waiting/turns.hpp"

#include <functional>
#include <optional>

#include "zarn_proc_dev/waiting/wakeup.hpp"

namespace zarn_proc_dev {

boost::asio::awaitable<std::optional<Turns::Turn>> Turns::take(Wakeup& wakeup, std::function<bool()> give_up) {
  if (!taken_ && waiting_.empty()) {
    taken_ = true;
    co_return Turn(*this);
  }
  Waiter waiter{.wakeup = &wakeup};
  const auto place = waiting_.insert(waiting_.end(), &waiter);
  // turn_came is tested before give_up(), else a turn already handed over would be lost.
  while (!waiter.turn_came) {
    if (give_up()) {
      waiting_.erase(place);
      co_return std::nullopt;
    }
    co_await wakeup.wait();
  }
  co_return Turn(*this);
}

void Turns::hand_on() {
  if (waiting_.empty()) {
    taken_ = false;
    return;
  }
  // taken_ stays true, so no newcomer overtakes a woken waiter yet to resume.
  Waiter* next = waiting_.front();
  waiting_.pop_front();
  next->turn_came = true;
  next->wakeup->notify();
}

}  // namespace zarn_proc_dev
