#pragma once

#include <expected>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "zarn_proc_sdk/error.hpp"

namespace zarn_proc_sdk::detail {

// GCC 12 with -O2 reports -Wmismatched-new-delete for the frames of coroutines:
// it sees the frame's aligned_alloc through Asio's inlined operator new but
// not the matching free in its operator delete. A false positive (GCC bug
// 109224); the build with Debian's flags and -Werror stops on it otherwise.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// `operation`, ending with Error::cancelled() when it is cancelled: Asio
// throws operation_aborted into a cancelled coroutine at its next wait, and
// a cancelled exchange ends with that error of its own.
template <class T>
boost::asio::awaitable<Result<T>> cancellable(boost::asio::awaitable<Result<T>> operation) {
  try {
    co_return co_await std::move(operation);
  } catch (const boost::system::system_error& error) {
    if (error.code() != boost::asio::error::operation_aborted) throw;
  }
  co_return std::unexpected(Error::cancelled());
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace zarn_proc_sdk::detail
