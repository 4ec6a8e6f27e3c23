#pragma once

#include <boost/asio/awaitable.hpp>

#include "zarn_proc_sdk/error.hpp"
#include "zarn_proc_sdk/openrpc/transport.hpp"
#include "zarn_proc_sdk/protocol/envelope.hpp"
#include "zarn_proc_sdk/protocol/methods.hpp"
#include "zarn_proc_sdk/protocol/service_records.hpp"

/// @file
/// The typed JSON-RPC 2.0 client of the process manager.

namespace zarn_proc_sdk {

namespace asio = boost::asio;

/// The client's error for a failure of the transport: of kind `Connection`
/// or `Transport` as the transport's, showing its text behind the kind's
/// prefix, with its OS error and HTTP status.
[[nodiscard]] Error client_error_from(openrpc::TransportError error);

/// The typed client of the process manager, made by connect() or
/// connect_default(). Calls may overlap; each has its own connection and
/// request id, and a failed call leaves the client usable. Nothing is retried.
///
/// Each call returns the method's result record, or fails with an error of
/// one of these kinds:
/// - `Serialization`: the params hold text that is not valid UTF-8;
/// - `Connection`: the socket cannot be connected (Error::os_error() tells
///   the OS error);
/// - `Transport`: the HTTP exchange failed, timed out, went over its limits,
///   or its status is not 2xx (Error::http_status());
/// - `Deserialization`: the answer is not UTF-8, not a JSON-RPC response, or
///   its result does not fit the result record;
/// - `Rpc`: the process manager answered with an error object
///   (Error::rpc_code(), Error::rpc_data());
/// - `InvalidResponse`: the answer holds neither a result nor an error.
///
/// A call is a coroutine: it runs on the executor of the coroutine that
/// `co_await`s it, which it resumes there, and it takes the client by
/// reference, so the client must outlive the call. The reference manual's
/// first page tells how a call is cancelled and what may throw.
///
/// With g++ 12, name a params record before co_await-ing a call with it:
/// an aggregate temporary inside a co_await expression is miscompiled.
class ProcessManagerClient {
 public:
  /// A client that sends its requests through `transport`.
  explicit ProcessManagerClient(openrpc::RpcTransport transport);

  /// Calls `method`, one of methods::all, with `params`: the call that each
  /// member below makes. Fails as the class says.
  template <methods::Listed M>
  [[nodiscard]] asio::awaitable<Result<typename M::Output>> call(M method, typename M::Input params) const;

  /// Calls "action.set": stores an action. Fails as the class says.
  [[nodiscard]] asio::awaitable<Result<ActionSetOutput>> action_set(ActionSetInput params) const {
    return call(methods::action_set, std::move(params));
  }
  /// Calls "service.set": stores a service. Fails as the class says.
  [[nodiscard]] asio::awaitable<Result<ServiceSetOutput>> service_set(ServiceSetInput params) const {
    return call(methods::service_set, std::move(params));
  }
  /// Calls "service.restart": starts a service again. Fails as the class says.
  [[nodiscard]] asio::awaitable<Result<ServiceRestartOutput>> service_restart(ServiceRestartInput params) const {
    return call(methods::service_restart, std::move(params));
  }
  /// Calls "service.stop": stops a service. Fails as the class says.
  [[nodiscard]] asio::awaitable<Result<ServiceStopOutput>> service_stop(ServiceStopInput params) const {
    return call(methods::service_stop, std::move(params));
  }
  /// Calls "service.status": how a service is. Fails as the class says.
  [[nodiscard]] asio::awaitable<Result<ServiceStatusOutput>> service_status(ServiceStatusInput params) const {
    return call(methods::service_status, std::move(params));
  }

 private:
  openrpc::RpcTransport transport_;
};

}  // namespace zarn_proc_sdk
