// Turns are taken one at a time, in the order asked, and a waiter that gives
// up leaves the line without holding up the others.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zarn_proc_dev/waiting/turns.hpp"
#include "zarn_proc_dev/waiting/wakeup.hpp"

namespace {

namespace asio = boost::asio;
using zarn_proc_dev::Turns;
using zarn_proc_dev::Wakeup;

class TurnTaking : public testing::Test {
 protected:
  // Takes a turn, holds it over a few rounds of the event loop, and says so.
  asio::awaitable<void> take(std::string name, Wakeup& wakeup, bool& give_up) {
    auto stop_waiting = [&give_up] { return give_up; };
    auto turn = co_await turns_.take(wakeup, std::move(stop_waiting));
    if (!turn) {
      said_.push_back(name + " gave up");
      co_return;
    }
    said_.push_back(name + " in");
    for (int round = 0; round < 3; ++round) co_await asio::post(io_, asio::use_awaitable);
    said_.push_back(name + " out");
  }

  asio::io_context io_;
  Turns turns_;
  std::vector<std::string> said_;
};

TEST_F(TurnTaking, IsOneAtATimeInTheOrderAsked) {
  Wakeup a(io_.get_executor()), b(io_.get_executor()), c(io_.get_executor());
  bool never = false;
  asio::co_spawn(io_, take("a", a, never), asio::detached);
  asio::co_spawn(io_, take("b", b, never), asio::detached);
  asio::co_spawn(io_, take("c", c, never), asio::detached);
  io_.run();
  EXPECT_EQ(said_, (std::vector<std::string>{"a in", "a out", "b in", "b out", "c in", "c out"}));
}

TEST_F(TurnTaking, AWaiterThatGivesUpLeavesTheLine) {
  Wakeup a(io_.get_executor()), b(io_.get_executor()), c(io_.get_executor());
  bool never = false;
  bool b_gives_up = false;
  asio::co_spawn(io_, take("a", a, never), asio::detached);
  asio::co_spawn(io_, take("b", b, b_gives_up), asio::detached);
  asio::co_spawn(io_, take("c", c, never), asio::detached);
  // Once all three have asked, b gives up while a holds its turn.
  asio::post(io_, [&] {
    b_gives_up = true;
    b.notify();
  });
  io_.run();
  EXPECT_EQ(said_, (std::vector<std::string>{"a in", "b gave up", "a out", "c in", "c out"}));
}

}  // namespace
