#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/describe/class.hpp>

#include "zarn_proc_sdk/protocol/json_record.hpp"

// The JSON-RPC 2.0 envelope around every request and answer, declared once
// for clients and servers, each side picking the types of the members that
// it reads or writes. Not installed: programs see the records inside the
// envelope and the codes of its errors (rpc_error_code.hpp), not the envelope.

namespace zarn_proc_sdk {

/// The text of the `jsonrpc` member of every request and answer.
inline constexpr std::string_view jsonrpc_version = "2.0";

/// The method with which a JSON-RPC server describes itself, and which any
/// such server answers, if only with an error: what zarn_proc_dev's probes
/// of `openrpc_http_url` and `openrpc_socket` ask.
inline constexpr std::string_view discover_method = "rpc.discover";

/// A JSON-RPC request, generic over what each side needs: a client writes
/// its method's params record (`Params`) and a number (`Id`, see
/// JsonRpcRequest); a server reads the params as `std::optional<RawJson>`,
/// to read them as the method's record later, and takes any id as
/// `std::optional<RawJson>`. Named "JsonRpcRequest" in the JSON reader's
/// messages.
template <class Params, class Id>
struct BasicJsonRpcRequest {
  std::string jsonrpc;  ///< "2.0" (jsonrpc_version).
  std::string method;   ///< The method's name, such as "service.status".
  Params params{};      ///< The method's params; an empty optional is left out of the text.
  Id id{};              ///< The request's id, which its answer carries back.

  /// @cond
  BOOST_DESCRIBE_CLASS(BasicJsonRpcRequest, (), (jsonrpc, method, params, id), (), ())
  /// @endcond
};

/// The request that a client sends: the params record of its method, and a
/// request id, 1 for a client's first request.
template <class Params>
using JsonRpcRequest = BasicJsonRpcRequest<Params, std::uint64_t>;

/// The error object of a JSON-RPC answer.
struct JsonRpcError {
  std::int64_t code = 0;          ///< The error code, such as -32601 for an unknown method (RpcErrorCode).
  std::string message;            ///< The process manager's description of the error.
  std::optional<RawJson> data{};  ///< Further data about the error, any JSON value.

  /// Member by member.
  friend bool operator==(const JsonRpcError&, const JsonRpcError&) = default;
};
ZARN_JSON_RECORD(JsonRpcError, code, message, data)

/// A JSON-RPC answer, `error` when the call failed, else `result`; generic
/// over the type of its id: a client reads the number that it sent
/// (JsonRpcResponse), a server writes the request's id as it came
/// (`RawJson`), and a health probe that only asks whether a JSON-RPC server
/// answers takes any id or none (`std::optional<RawJson>`). Named
/// "JsonRpcResponse" in the JSON reader's messages.
template <class Id>
struct BasicJsonRpcResponse {
  std::string jsonrpc;                  ///< "2.0" (jsonrpc_version); a client does not check it.
  std::optional<RawJson> result{};      ///< The result, read later as the method's result record.
  std::optional<JsonRpcError> error{};  ///< Present when the process manager refused the call.
  Id id{};                              ///< The request's id (a client does not compare it with its own).

  /// Member by member.
  friend bool operator==(const BasicJsonRpcResponse&, const BasicJsonRpcResponse&) = default;

  /// @cond
  BOOST_DESCRIBE_CLASS(BasicJsonRpcResponse, (), (jsonrpc, result, error, id), (), ())
  /// @endcond
};

/// The answer as a client reads it: its id must be a number from 0 to 2^64-1.
using JsonRpcResponse = BasicJsonRpcResponse<std::uint64_t>;

/// @cond
// The names in the JSON reader's messages ("expected struct JsonRpcResponse").
template <class Params, class Id>
constexpr std::string_view json_record_name(const BasicJsonRpcRequest<Params, Id>*) {
  return "JsonRpcRequest";
}
template <class Id>
constexpr std::string_view json_record_name(const BasicJsonRpcResponse<Id>*) {
  return "JsonRpcResponse";
}
/// @endcond

}  // namespace zarn_proc_sdk
