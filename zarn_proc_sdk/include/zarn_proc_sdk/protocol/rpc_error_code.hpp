#pragma once

#include <cstdint>
#include <string_view>

/// @file
/// The error codes of JSON-RPC 2.0, with which a process manager refuses a
/// call (Error::rpc_code()).

namespace zarn_proc_sdk {

/// The error codes that JSON-RPC 2.0 reserves, as a process manager answers
/// with them in an error object. zarn_proc_dev answers with the first four;
/// it also refuses a call about a service it does not hold with
/// `InvalidParams` and the message "unknown service: <name>", which tells it
/// from other invalid params (Error::rpc_message()).
enum class RpcErrorCode : std::int64_t {
  ParseError = -32700,      ///< The request is not JSON (or not UTF-8).
  InvalidRequest = -32600,  ///< The JSON is not a JSON-RPC 2.0 request.
  MethodNotFound = -32601,  ///< No method has that name.
  InvalidParams = -32602,   ///< The params do not fit the method, or name what the process manager does not hold.
  InternalError = -32603,   ///< The process manager failed to carry the call out.
};

/// The text of `code` that an error's message begins with, as in
/// "Invalid params: missing field `name`": "Parse error", "Invalid request",
/// "Method not found", "Invalid params" or "Internal error". Never fails: a
/// value outside the enum gives "Error".
[[nodiscard]] constexpr std::string_view text_of(RpcErrorCode code) noexcept {
  switch (code) {
    case RpcErrorCode::ParseError: return "Parse error";
    case RpcErrorCode::InvalidRequest: return "Invalid request";
    case RpcErrorCode::MethodNotFound: return "Method not found";
    case RpcErrorCode::InvalidParams: return "Invalid params";
    case RpcErrorCode::InternalError: return "Internal error";
  }
  return "Error";
}

}  // namespace zarn_proc_sdk
