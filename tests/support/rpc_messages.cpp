/*
 * Builds JSON-RPC request and answer bodies from params, results and error data that are already
 * JSON text. Each function fills the client library's envelope and lets its writer produce the
 * string, so only the wrapped fragment is the test's own.
 */
#include "support/rpc_messages.hpp"

namespace zarn_test {

namespace sdk = zarn_proc_sdk;

std::string rpc_request(std::string_view method, std::string_view params_json, std::uint64_t id) {
  // RawJson carries the caller's text in place of a typed record, so params of a wrong shape can
  // be sent too.
  const sdk::JsonRpcRequest<sdk::RawJson> request{.jsonrpc = std::string(sdk::jsonrpc_version),
                                                  .method = std::string(method),
                                                  .params = {std::string(params_json)},
                                                  .id = id};
  return sdk::json::to_json(request);
}

std::string rpc_result_body(std::string_view result_json, std::uint64_t id) {
  const sdk::JsonRpcResponse response{
      .jsonrpc = std::string(sdk::jsonrpc_version), .result = sdk::RawJson{std::string(result_json)}, .id = id};
  return sdk::json::to_json(response);
}

std::string rpc_error_body(std::int64_t code, std::string_view message, std::uint64_t id,
                           std::optional<std::string_view> data_json) {
  sdk::JsonRpcError error{.code = code, .message = std::string(message)};
  // Without data_json the error's data member keeps its default.
  if (data_json) error.data = sdk::RawJson{std::string(*data_json)};
  const sdk::JsonRpcResponse response{
      .jsonrpc = std::string(sdk::jsonrpc_version), .error = std::move(error), .id = id};
  return sdk::json::to_json(response);
}

}  // namespace zarn_test
