#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace zarn_test {

namespace detail {
template <class T>
boost::asio::awaitable<void> store(boost::asio::awaitable<T> operation, std::optional<T>& result) {
  result.emplace(co_await std::move(operation));
}
}  // namespace detail

// Runs one coroutine to completion on an event loop of its own.
template <class T>
T run_sync(boost::asio::awaitable<T> operation) {
  boost::asio::io_context io;
  std::optional<T> result;
  auto done = boost::asio::co_spawn(io, detail::store(std::move(operation), result), boost::asio::use_future);
  io.run();
  done.get();
  return std::move(*result);
}

}  // namespace zarn_test
