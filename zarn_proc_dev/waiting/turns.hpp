#pragma once

#include <functional>
#include <list>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "zarn_proc_dev/waiting/wakeup.hpp"

namespace zarn_proc_dev {

// Work that coroutines of the one io_context do one at a time, in the order
// they asked for it: each waiter is woken through the event loop when its
// turn comes, so whatever else waits there runs between two turns, and a
// crowd of waiters costs nothing while it waits.
class Turns {
 public:
  Turns() = default;
  Turns(const Turns&) = delete;
  Turns& operator=(const Turns&) = delete;

  // A turn, held until it goes; then the next waiter's turn begins.
  class Turn {
   public:
    Turn(Turn&& other) noexcept : turns_(std::exchange(other.turns_, nullptr)) {}
    Turn& operator=(Turn&&) = delete;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() {
      if (turns_ != nullptr) turns_->hand_on();
    }

   private:
    friend class Turns;
    explicit Turn(Turns& turns) : turns_(&turns) {}
    Turns* turns_;
  };

  // Waits for a turn. `wakeup` is the caller's own, notified when its turn
  // comes; when it is notified for another reason and `give_up()` holds,
  // the caller leaves the line: nothing. The Turns outlive every turn.
  [[nodiscard]] boost::asio::awaitable<std::optional<Turn>> take(Wakeup& wakeup, std::function<bool()> give_up);

 private:
  struct Waiter {
    Wakeup* wakeup;
    bool turn_came = false;
  };
  void hand_on();

  bool taken_ = false;
  std::list<Waiter*> waiting_;  // in the order they came
};

}  // namespace zarn_proc_dev
