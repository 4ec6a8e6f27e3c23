#pragma once

// The protocol's requests and answers as tests write them: the client
// library's own envelope, error codes and methods, so that what a test sends
// or scripts cannot drift from what the client and zarn_proc_dev speak. The
// few tests that hold the exact bytes on the wire (what zarn_books sends,
// what zarn_proc_dev refuses with) write those bytes out instead, on purpose.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "zarn_proc_sdk/protocol/envelope.hpp"
#include "zarn_proc_sdk/protocol/json_write.hpp"
#include "zarn_proc_sdk/protocol/methods.hpp"
#include "zarn_proc_sdk/protocol/rpc_error_code.hpp"

namespace zarn_test {

// The number of `code`, as an error object and the client's errors hold it.
constexpr std::int64_t code_of(zarn_proc_sdk::RpcErrorCode code) { return std::to_underlying(code); }

// The body of a request of `method` with the params `params`, as a client
// writes it.
template <zarn_proc_sdk::methods::Listed Method>
std::string rpc_request(Method method, const typename Method::Input& params, std::uint64_t id) {
  const zarn_proc_sdk::JsonRpcRequest<typename Method::Input> request{
      .jsonrpc = std::string(zarn_proc_sdk::jsonrpc_version),
      .method = std::string(method.name),
      .params = params,
      .id = id};
  return zarn_proc_sdk::json::to_json(request);
}

// The same with a method name and params text as they are, for what no
// record would write (a method nobody serves, params of the wrong shape).
std::string rpc_request(std::string_view method, std::string_view params_json, std::uint64_t id);

// A request of `method` without an id: a notification, which gets no answer.
template <zarn_proc_sdk::methods::Listed Method>
std::string rpc_notification(Method method, const typename Method::Input& params) {
  const zarn_proc_sdk::BasicJsonRpcRequest<typename Method::Input, std::optional<std::uint64_t>> request{
      .jsonrpc = std::string(zarn_proc_sdk::jsonrpc_version),
      .method = std::string(method.name),
      .params = params,
      .id = std::nullopt};
  return zarn_proc_sdk::json::to_json(request);
}

// The body of an answer to request `id` whose result is `result_json`.
std::string rpc_result_body(std::string_view result_json, std::uint64_t id);

// The same with the result written from its record.
template <zarn_proc_sdk::json::Record Output>
std::string rpc_result_body(const Output& result, std::uint64_t id) {
  return rpc_result_body(zarn_proc_sdk::json::to_json(result), id);
}

// The body of an answer to request `id` that carries the error `code` with
// `message`, and `data_json` when given. `code` may be one that JSON-RPC
// leaves to servers, such as -32000.
std::string rpc_error_body(std::int64_t code, std::string_view message, std::uint64_t id,
                           std::optional<std::string_view> data_json = std::nullopt);

// The same with one of the codes that JSON-RPC reserves.
inline std::string rpc_error_body(zarn_proc_sdk::RpcErrorCode code, std::string_view message, std::uint64_t id,
                                  std::optional<std::string_view> data_json = std::nullopt) {
  return rpc_error_body(code_of(code), message, id, data_json);
}

}  // namespace zarn_test
