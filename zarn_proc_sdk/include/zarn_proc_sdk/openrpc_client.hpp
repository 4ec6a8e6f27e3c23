#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "zarn_proc_sdk/error.hpp"
#include "zarn_proc_sdk/protocol/methods.hpp"
#include "zarn_proc_sdk/protocol/service_records.hpp"  // IWYU pragma: export
#include "zarn_proc_sdk/typed_calls.hpp"

/// @file
/// The typed JSON-RPC 2.0 client of the process manager.

namespace zarn_proc_sdk {

/// @cond
namespace detail {
class ClientCore;
}  // namespace detail
/// @endcond

/// The typed client of the process manager, made by connect() or
/// connect_default(). Calls may overlap; each has its own connection and
/// request id, and a failed call leaves the client usable. Nothing is retried.
///
/// Each call returns the method's result record, or fails with an error of
/// one of these kinds:
/// - `Serialization`: the params hold text that is not valid UTF-8;
/// - `Connection`: the socket cannot be connected (Error::os_error() tells
///   the OS error);
/// - `Transport`: the HTTP exchange failed, went over its limits, or its
///   status is not 2xx (Error::http_status()); or it went over the
///   exchange limit (`OperationFailure::Timeout`, Error::os_error()
///   `std::errc::timed_out`);
/// - `Deserialization`: the answer is not UTF-8, not a JSON-RPC response, or
///   its result does not fit the result record;
/// - `Rpc`: the process manager answered with an error object
///   (Error::rpc_code(), Error::rpc_message(), Error::rpc_data());
/// - `InvalidResponse`: the answer holds neither a result nor an error;
///
/// or, without a kind, with `OperationFailure::Cancelled` when it is
/// cancelled.
///
/// A call is a coroutine: it runs on the executor of the coroutine that
/// `co_await`s it, which it resumes there, and it takes the client by
/// reference, so the client must outlive the call. The reference manual's
/// first page tells how a call is cancelled and what may throw.
///
/// With g++ 12, call with a name alone (`service_status("svc")`), or name a
/// params record before co_await-ing a call with it: an aggregate temporary
/// inside a co_await expression is miscompiled.
///
/// A client moves (with its request ids); one moved from may only be
/// assigned to or destroyed.
class ProcessManagerClient : public TypedCalls<ProcessManagerClient> {
 public:
  /// @cond
  // Made by connect() and connect_default().
  explicit ProcessManagerClient(std::unique_ptr<const detail::ClientCore> core);
  /// @endcond
  /// Takes over the other client's socket, limits and request ids.
  ProcessManagerClient(ProcessManagerClient&& other) noexcept;
  /// Takes over the other client's socket, limits and request ids.
  ProcessManagerClient& operator=(ProcessManagerClient&& other) noexcept;
  ~ProcessManagerClient();

  /// Calls `method`, one of methods::all, with `params`: the call that each
  /// typed call (TypedCalls) makes. Fails as the class says.
  template <methods::Listed M>
  [[nodiscard]] boost::asio::awaitable<Result<typename M::Output>> call(M method, typename M::Input params) const;

 private:
  std::unique_ptr<const detail::ClientCore> core_;
};

}  // namespace zarn_proc_sdk
