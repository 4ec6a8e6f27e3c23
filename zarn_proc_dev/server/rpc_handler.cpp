#include "zarn_proc_dev/server/rpc_handler.hpp"

#include <fmt/format.h>

#include "zarn_proc_sdk/json_read.hpp"
#include "zarn_proc_sdk/json_write.hpp"
#include "zarn_proc_sdk/methods.hpp"
#include "zarn_text/utf8.hpp"

namespace zarn_proc_dev {

// Envelopes as this server reads and writes them.
struct IncomingRequest {
  std::string jsonrpc;
  std::string method;
  std::optional<sdk::RawJson> params{};
  std::optional<sdk::RawJson> id{};  // null reads as absent: see has_member
};
ZARN_JSON_RECORD(IncomingRequest, jsonrpc, method, params, id)

struct OutgoingResponse {
  std::string jsonrpc = "2.0";
  std::optional<sdk::RawJson> result{};
  std::optional<sdk::JsonRpcError> error{};
  sdk::RawJson id;
};
ZARN_JSON_RECORD(OutgoingResponse, jsonrpc, result, error, id)

namespace {

namespace json = sdk::json;

struct Failure {
  RpcCode code;
  std::string message;
};

template <class T>
using Answer = std::expected<T, Failure>;

sdk::RawJson null_id() { return {"null"}; }

// Whether the object `body` has a member `key`, null or not. Only a request
// without an id is a notification; "id": null still gets its answer.
bool has_member(std::string_view body, std::string_view key) {
  class Members final : public json::Frame {
   public:
    Members(std::string_view key, bool& found) : key_(key), found_(found) {}
    std::expected<json::Sink*, std::string> member(std::string_view name) override {
      found_ = found_ || name == key_;
      return &json::skip_sink();
    }

   private:
    std::string_view key_;
    bool& found_;
  };
  class Top final : public json::Sink {
   public:
    Top(std::string_view key, bool& found) : key_(key), found_(found) {}
    json::Refusal scalar(const json::Scalar&) override { return std::nullopt; }
    json::Opened open_object() override { return std::make_unique<Members>(key_, found_); }
    json::Opened open_array() override { return json::skip_sink().open_array(); }

   private:
    std::string_view key_;
    bool& found_;
  };
  bool found = false;
  Top top(key, found);
  (void)json::read_into(body, top);
  return found;
}

std::string respond(sdk::RawJson id, Answer<sdk::RawJson> outcome) {
  OutgoingResponse response{.id = std::move(id)};
  if (outcome) {
    response.result = std::move(*outcome);
  } else {
    response.error = sdk::JsonRpcError{.code = static_cast<std::int64_t>(outcome.error().code),
                                       .message = std::move(outcome.error().message)};
  }
  return json::to_json(response);
}

template <class Params>
Answer<Params> params_of(const std::optional<sdk::RawJson>& params) {
  auto read = json::read<Params>(params ? params->text : "{}");
  if (!read) return std::unexpected(Failure{RpcCode::invalid_params, "Invalid params: " + read.error().message});
  return std::move(*read);
}

// Runs `method` by `call`, which answers its result record or an unknown-service text.
template <class Input, class Output, class Call>
Answer<sdk::RawJson> invoke(sdk::Method<Input, Output> /*method*/, const std::optional<sdk::RawJson>& raw_params,
                            Call call) {
  auto params = params_of<Input>(raw_params);
  if (!params) return std::unexpected(std::move(params.error()));
  auto result = call(std::move(*params));
  if constexpr (requires { result.has_value(); }) {
    if (!result) return std::unexpected(Failure{RpcCode::invalid_params, std::move(result.error())});
    return sdk::RawJson{json::to_json<Output>(*result)};
  } else {
    return sdk::RawJson{json::to_json<Output>(result)};
  }
}

}  // namespace

std::optional<std::string> RpcHandler::handle(std::string_view body) {
  if (const auto fault = zarn_text::utf8::find_error(body)) {
    return respond(null_id(), std::unexpected(Failure{RpcCode::parse_error, "Parse error: " + fault->describe()}));
  }
  const auto any = json::read<sdk::RawJson>(body);
  if (!any) {
    const auto& e = any.error();
    return respond(null_id(),
                   std::unexpected(Failure{RpcCode::parse_error, fmt::format("Parse error: {} at line {} column {}",
                                                                             e.message, e.line, e.column)}));
  }
  if (any->text.starts_with('[')) {
    return respond(null_id(),
                   std::unexpected(Failure{RpcCode::invalid_request, "Invalid request: batches are not supported"}));
  }
  auto request = json::read<IncomingRequest>(body);
  if (!request) {
    return respond(null_id(),
                   std::unexpected(Failure{RpcCode::invalid_request, "Invalid request: " + request.error().message}));
  }
  const bool notification = !request->id && !has_member(body, "id");
  sdk::RawJson id = request->id.value_or(null_id());
  if (id.text.starts_with('{') || id.text.starts_with('[') || id.text == "true" || id.text == "false") {
    return respond(null_id(), std::unexpected(Failure{RpcCode::invalid_request,
                                                      "Invalid request: id must be a number, a string or null"}));
  }
  if (request->jsonrpc != "2.0") {
    return respond(std::move(id),
                   std::unexpected(Failure{RpcCode::invalid_request, "Invalid request: jsonrpc must be \"2.0\""}));
  }

  Supervisor& supervisor = supervisor_;
  const auto& params = request->params;
  const std::string& method = request->method;
  Answer<sdk::RawJson> outcome = std::unexpected(Failure{RpcCode::method_not_found, "Method not found: " + method});
  namespace methods = sdk::methods;
  if (method == methods::action_set.name) {
    outcome = invoke(methods::action_set, params, [&](auto p) { return supervisor.set_action(std::move(p)); });
  } else if (method == methods::service_set.name) {
    outcome = invoke(methods::service_set, params, [&](auto p) { return supervisor.set_service(std::move(p)); });
  } else if (method == methods::service_restart.name) {
    outcome = invoke(methods::service_restart, params, [&](auto p) { return supervisor.restart(p); });
  } else if (method == methods::service_stop.name) {
    outcome = invoke(methods::service_stop, params, [&](auto p) { return supervisor.stop(p); });
  } else if (method == methods::service_status.name) {
    outcome = invoke(methods::service_status, params, [&](auto p) { return supervisor.status(p); });
  }
  if (notification) return std::nullopt;
  return respond(std::move(id), std::move(outcome));
}

}  // namespace zarn_proc_dev
