#include "zarn_proc_dev/server/rpc_handler.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "zarn_proc_dev/supervision/refusal.hpp"
#include "zarn_proc_dev/supervision/supervisor.hpp"
#include "zarn_proc_sdk/protocol/envelope.hpp"
#include "zarn_proc_sdk/protocol/json_read.hpp"
#include "zarn_proc_sdk/protocol/json_record.hpp"
#include "zarn_proc_sdk/protocol/json_write.hpp"
#include "zarn_proc_sdk/protocol/methods.hpp"
#include "zarn_proc_sdk/protocol/rpc_error_code.hpp"
#include "zarn_text/utf8.hpp"

namespace zarn_proc_dev {

namespace sdk = zarn_proc_sdk;

namespace {

namespace json = sdk::json;
using Code = sdk::RpcErrorCode;

// The envelopes as this server reads and writes them: the params are read
// once the method is known, and the id goes back as it came.
using IncomingRequest = sdk::BasicJsonRpcRequest<std::optional<sdk::RawJson>, std::optional<sdk::RawJson>>;
using OutgoingResponse = sdk::BasicJsonRpcResponse<sdk::RawJson>;

// A method's result, or the error that the answer carries instead.
template <class T>
using Answer = std::expected<T, sdk::JsonRpcError>;

// Stands in for the id in errors found before a usable one has been read.
sdk::RawJson null_id() { return {"null"}; }

// Every error's wire text is written here. The server's own errors: the
// code's text, then what is wrong ("Invalid params: missing field `name`").
sdk::JsonRpcError error_of(Code code, std::string_view detail) {
  return sdk::JsonRpcError{.code = std::to_underlying(code),
                           .message = fmt::format("{}: {}", sdk::text_of(code), detail)};
}

// The supervisor's refusals.
sdk::JsonRpcError error_of(const Refusal& refusal) {
  const auto invalid_params = std::to_underlying(Code::InvalidParams);
  switch (refusal.reason) {
    case RefusalReason::unknown_service:
      return sdk::JsonRpcError{.code = invalid_params, .message = "unknown service: " + refusal.detail};
    case RefusalReason::shutting_down:
      return sdk::JsonRpcError{.code = invalid_params, .message = "zarn_proc_dev is shutting down"};
    case RefusalReason::invalid_spec:
    case RefusalReason::limit_reached: return error_of(Code::InvalidParams, refusal.detail);
  }
  // Each reason has its case (-Wswitch holds a new one to that), and only the
  // supervisor makes them.
  std::unreachable();
}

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
    json::Objection scalar(const json::Scalar&) override { return std::nullopt; }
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
  OutgoingResponse response{.jsonrpc = std::string(sdk::jsonrpc_version), .id = std::move(id)};
  if (outcome) {
    response.result = std::move(*outcome);
  } else {
    response.error = std::move(outcome.error());
  }
  return json::to_json(response);
}

// Reads the params of `method` and has the supervisor answer it: its
// handler of those params, which gives the method's result.
template <class Method>
Answer<sdk::RawJson> invoke(Method /*method*/, const std::optional<sdk::RawJson>& raw_params, Supervisor& supervisor) {
  auto params = json::read<typename Method::Input>(raw_params ? raw_params->text : "{}");
  if (!params) return std::unexpected(error_of(Code::InvalidParams, params.error().message));
  auto result = supervisor.answer(std::move(*params));
  static_assert(std::is_same_v<typename decltype(result)::value_type, typename Method::Output>,
                "the supervisor answers each method with its result record");
  if (!result) return std::unexpected(error_of(result.error()));
  return sdk::RawJson{json::to_json<typename Method::Output>(*result)};
}

// The method of `name` among all, carried out.
Answer<sdk::RawJson> dispatch(const std::string& name, const std::optional<sdk::RawJson>& params,
                              Supervisor& supervisor) {
  Answer<sdk::RawJson> outcome = std::unexpected(error_of(Code::MethodNotFound, name));
  std::apply(
      [&](auto... method) {
        (void)((method.name == name ? (outcome = invoke(method, params, supervisor), true) : false) || ...);
      },
      sdk::methods::all);
  return outcome;
}

}  // namespace

std::optional<std::string> RpcHandler::handle(std::string_view body) {
  if (const auto fault = zarn_text::utf8::find_error(body)) {
    return respond(null_id(), std::unexpected(error_of(Code::ParseError, fault->describe())));
  }
  const auto any = json::read<sdk::RawJson>(body);
  if (!any) {
    const auto& e = any.error();
    return respond(null_id(), std::unexpected(error_of(Code::ParseError, fmt::format("{} at line {} column {}",
                                                                                     e.message, e.line, e.column))));
  }
  if (any->text.starts_with('[')) {
    return respond(null_id(), std::unexpected(error_of(Code::InvalidRequest, "batches are not supported")));
  }
  auto request = json::read<IncomingRequest>(body);
  if (!request) {
    return respond(null_id(), std::unexpected(error_of(Code::InvalidRequest, std::move(request.error().message))));
  }
  const bool notification = !request->id && !has_member(body, "id");
  sdk::RawJson id = request->id.value_or(null_id());
  if (id.text.starts_with('{') || id.text.starts_with('[') || id.text == "true" || id.text == "false") {
    return respond(null_id(), std::unexpected(error_of(Code::InvalidRequest, "id must be a number, a string or null")));
  }
  if (request->jsonrpc != sdk::jsonrpc_version) {
    return respond(std::move(id), std::unexpected(error_of(Code::InvalidRequest, "jsonrpc must be \"2.0\"")));
  }
  auto outcome = dispatch(request->method, request->params, supervisor_);
  if (notification) return std::nullopt;
  return respond(std::move(id), std::move(outcome));
}

}  // namespace zarn_proc_dev
