/*
 * Decodes a response in two passes: first the JSON-RPC envelope, then the result inside it as the
 * method's own record. The checks run from the outside in, and the first that fails decides the
 * error. An error object becomes an Rpc error that keeps its code, message and data.
 */
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "zarn_proc_sdk/error.hpp"
#include "zarn_proc_sdk/protocol/envelope.hpp"
#include "zarn_proc_sdk/protocol/json_read.hpp"
#include "zarn_text/utf8.hpp"

namespace zarn_proc_sdk {

// Turns the bytes of a JSON-RPC response into the method's result record or
// into the error that the response stands for.
template <class Output>
Result<Output> decode_response(std::string_view bytes) {
  using enum RpcClientError;
  if (const auto fault = zarn_text::utf8::find_error(bytes)) {
    return std::unexpected(Error(Deserialization, "Response is not valid UTF-8: " + fault->describe()));
  }
  auto response = json::read<JsonRpcResponse>(bytes);
  if (!response) {
    const auto& failure = response.error();
    return std::unexpected(Error(Deserialization, fmt::format("Failed to parse response: {} at line {} column {}",
                                                              failure.message, failure.line, failure.column)));
  }
  // Looked at before the result, so a response that holds both counts as an error.
  if (response->error) {
    const auto& error = *response->error;
    std::optional<std::string> data;
    if (error.data) data = error.data->text;
    return std::unexpected(Error::rpc(error.code, error.message, data));
  }
  if (!response->result) return std::unexpected(Error(InvalidResponse, "Response contains neither result nor error"));
  auto result = json::read<Output>(response->result->text);
  // Only the message is passed on: a position here would count from the start of the result's
  // text, not of the response.
  if (!result)
    return std::unexpected(Error(Deserialization, "Failed to deserialize result: " + result.error().message));
  return std::move(*result);
}

}  // namespace zarn_proc_sdk
