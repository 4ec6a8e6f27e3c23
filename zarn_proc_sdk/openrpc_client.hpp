#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/describe/class.hpp>

#include "zarn_proc_sdk/error.hpp"
#include "zarn_proc_sdk/json_record.hpp"
#include "zarn_proc_sdk/methods.hpp"
#include "zarn_proc_sdk/openrpc/transport.hpp"
#include "zarn_proc_sdk/service_records.hpp"

/// @file
/// The typed JSON-RPC 2.0 client of the process manager and the envelope
/// records of its requests and answers.

namespace zarn_proc_sdk {

namespace asio = boost::asio;

/// The request envelope around a method's params.
template <class Params>
struct JsonRpcRequest {
  std::string jsonrpc;   ///< Always "2.0".
  std::string method;    ///< The method's name, such as "service.status".
  Params params;         ///< The method's params record.
  std::uint64_t id = 0;  ///< The request id, 1 for a client's first request.

  /// @cond
  BOOST_DESCRIBE_CLASS(JsonRpcRequest, (), (jsonrpc, method, params, id), (), ())
  /// @endcond
};

/// The error object of a JSON-RPC answer.
struct JsonRpcError {
  std::int64_t code = 0;          ///< The error code, such as -32601 for an unknown method.
  std::string message;            ///< The process manager's description of the error.
  std::optional<RawJson> data{};  ///< Further data about the error, any JSON value.

  /// Member by member.
  friend bool operator==(const JsonRpcError&, const JsonRpcError&) = default;
};
ZARN_JSON_RECORD(JsonRpcError, code, message, data)

/// A JSON-RPC answer: `error` when the call failed, else `result`.
struct JsonRpcResponse {
  std::string jsonrpc;                  ///< "2.0" (not checked).
  std::optional<RawJson> result{};      ///< The result, read later as the method's result record.
  std::optional<JsonRpcError> error{};  ///< Present when the process manager refused the call.
  std::uint64_t id = 0;                 ///< The request's id (not compared with it).

  /// Member by member.
  friend bool operator==(const JsonRpcResponse&, const JsonRpcResponse&) = default;
};
ZARN_JSON_RECORD(JsonRpcResponse, jsonrpc, result, error, id)

/// The client's error for a failure of the transport: of kind `Connection`
/// or `Transport` as the transport's, showing its text behind the kind's
/// prefix.
[[nodiscard]] Error client_error_from(openrpc::TransportError error);

/// The typed client of the process manager, made by connect() or
/// connect_default(). Calls may overlap; each has its own connection and
/// request id, and a failed call leaves the client usable. Nothing is retried.
///
/// Each call returns the method's result record, or fails with an error of
/// one of these kinds:
/// - `Serialization`: the params hold text that is not valid UTF-8;
/// - `Connection`: the socket cannot be connected;
/// - `Transport`: the HTTP exchange failed, timed out, went over its limits,
///   or its status is not 2xx;
/// - `Deserialization`: the answer is not UTF-8, not a JSON-RPC response, or
///   its result does not fit the result record;
/// - `Rpc`: the process manager answered with an error object;
/// - `InvalidResponse`: the answer holds neither a result nor an error.
///
/// With g++ 12, name a params record before co_await-ing a call with it:
/// an aggregate temporary inside a co_await expression is miscompiled.
class ProcessManagerClient {
 public:
  /// A client that sends its requests through `transport`.
  explicit ProcessManagerClient(openrpc::RpcTransport transport);

  /// Calls "action.set": stores an action. Fails as the class says.
  [[nodiscard]] asio::awaitable<Result<ActionSetOutput>> action_set(ActionSetInput params) const;
  /// Calls "service.set": stores a service. Fails as the class says.
  [[nodiscard]] asio::awaitable<Result<ServiceSetOutput>> service_set(ServiceSetInput params) const;
  /// Calls "service.restart": starts a service again. Fails as the class says.
  [[nodiscard]] asio::awaitable<Result<ServiceRestartOutput>> service_restart(ServiceRestartInput params) const;
  /// Calls "service.stop": stops a service. Fails as the class says.
  [[nodiscard]] asio::awaitable<Result<ServiceStopOutput>> service_stop(ServiceStopInput params) const;
  /// Calls "service.status": how a service is. Fails as the class says.
  [[nodiscard]] asio::awaitable<Result<ServiceStatusOutput>> service_status(ServiceStatusInput params) const;

 private:
  template <class Input, class Output>
  asio::awaitable<Result<Output>> call(Method<Input, Output> method, Input params) const;

  openrpc::RpcTransport transport_;
};

}  // namespace zarn_proc_sdk
