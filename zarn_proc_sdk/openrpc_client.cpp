#include "zarn_proc_sdk/openrpc_client.hpp"

#include <fmt/format.h>

#include "openrpc/text.hpp"

#include "zarn_proc_sdk/decode_response.hpp"
#include "zarn_proc_sdk/json_write.hpp"

namespace zarn_proc_sdk {
RpcClientError client_error_from(openrpc::TransportError error) {
  if (error.kind == openrpc::TransportError::Kind::Connection) {
    return RpcClientError::Connection{std::move(error.text)};
  }
  return RpcClientError::Transport{std::move(error.text)};
}

std::string RpcClientError::display() const {
  struct Show {
    std::string operator()(const Connection& e) const { return "Connection error: " + e.text; }
    std::string operator()(const Serialization& e) const { return "Serialization error: " + e.text; }
    std::string operator()(const Deserialization& e) const { return "Deserialization error: " + e.text; }
    std::string operator()(const Transport& e) const { return "Transport error: " + e.text; }
    std::string operator()(const Rpc& e) const {
      std::string text = fmt::format("RPC error {}: {}", e.code, e.message);
      if (e.data) text += fmt::format(" (data: {})", *e.data);
      return text;
    }
    std::string operator()(const InvalidResponse& e) const { return "Invalid response: " + e.text; }
  };
  // Texts from the peer may hold line breaks; the display text is one line.
  return openrpc::text::single_line(std::visit(Show{}, variant_));
}

ProcessManagerClient::ProcessManagerClient(openrpc::RpcTransport transport) : transport_(std::move(transport)) {}

template <class Output, class Params>
asio::awaitable<Result<Output>> ProcessManagerClient::call(std::string method, Params params, Cutoff cutoff) const {
  const JsonRpcRequest<Params> request{
      .jsonrpc = "2.0", .method = std::move(method), .params = std::move(params), .id = transport_.take_request_id()};
  std::string request_text = json::to_json(request);
  // JSON text must be UTF-8; a caller's bad bytes would make the request unreadable.
  if (const auto fault = openrpc::utf8::find_error(request_text)) {
    co_return std::unexpected(RpcClientError::Serialization{"request text is not valid UTF-8: " + fault->describe()});
  }
  auto body = co_await openrpc::send_unix(transport_.socket_path(), transport_.request_path(), std::move(request_text),
                                          transport_.exchange_limit(), cutoff);
  if (!body) co_return std::unexpected(client_error_from(std::move(body.error())));
  co_return decode_response<Output>(*body);
}

asio::awaitable<Result<ActionSetOutput>> ProcessManagerClient::action_set(ActionSetInput params, Cutoff cutoff) const {
  co_return co_await call<ActionSetOutput>("action.set", std::move(params), cutoff);
}

asio::awaitable<Result<ServiceSetOutput>> ProcessManagerClient::service_set(ServiceSetInput params,
                                                                            Cutoff cutoff) const {
  co_return co_await call<ServiceSetOutput>("service.set", std::move(params), cutoff);
}

asio::awaitable<Result<ServiceRestartOutput>> ProcessManagerClient::service_restart(ServiceRestartInput params,
                                                                                    Cutoff cutoff) const {
  co_return co_await call<ServiceRestartOutput>("service.restart", std::move(params), cutoff);
}

asio::awaitable<Result<ServiceStopOutput>> ProcessManagerClient::service_stop(ServiceStopInput params,
                                                                              Cutoff cutoff) const {
  co_return co_await call<ServiceStopOutput>("service.stop", std::move(params), cutoff);
}

asio::awaitable<Result<ServiceStatusOutput>> ProcessManagerClient::service_status(ServiceStatusInput params,
                                                                                  Cutoff cutoff) const {
  co_return co_await call<ServiceStatusOutput>("service.status", std::move(params), cutoff);
}

}  // namespace zarn_proc_sdk
