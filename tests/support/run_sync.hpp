#pragma once

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "support/watchdog.hpp"

namespace zarn_test {

namespace detail {
template <class T>
boost::asio::awaitable<void> store(boost::asio::awaitable<T> operation, std::optional<T>& result) {
  result.emplace(co_await std::move(operation));
}
}  // namespace detail

// Runs one coroutine to completion on an event loop of its own, on the
// calling thread. One still waiting after `within` is abandoned with an
// exception, which fails the test; one that never yields to its loop ends the
// test program a little later (see Watchdog).
template <class T>
T run_sync(boost::asio::awaitable<T> operation, std::chrono::milliseconds within = std::chrono::seconds(90)) {
  const Watchdog watchdog(within + std::chrono::seconds(10), "an operation run by run_sync");
  std::optional<T> result;
  {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, detail::store(std::move(operation), result), boost::asio::use_future);
    io.run_for(within);
    if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      throw std::runtime_error("the operation did not end within " + std::to_string(within.count()) + " ms");
    }
    done.get();
  }
  return std::move(*result);
}

}  // namespace zarn_test
