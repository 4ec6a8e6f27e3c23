#include "zarn_proc_sdk/openrpc_client.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "zarn_proc_sdk/cancellation.hpp"
#include "zarn_proc_sdk/client_core.hpp"
#include "zarn_proc_sdk/decode_response.hpp"
#include "zarn_proc_sdk/error.hpp"
#include "zarn_proc_sdk/openrpc/transport.hpp"
#include "zarn_proc_sdk/protocol/envelope.hpp"
#include "zarn_proc_sdk/protocol/json_write.hpp"
#include "zarn_proc_sdk/protocol/methods.hpp"
#include "zarn_text/utf8.hpp"

namespace zarn_proc_sdk {
namespace {

namespace asio = boost::asio;

// GCC 12 with -O2 reports -Wmismatched-new-delete for the frames of these coroutines:
// it sees the frame's aligned_alloc through Asio's inlined operator new but
// not the matching free in its operator delete. A false positive (GCC bug
// 109224); the build with Debian's flags and -Werror stops on it otherwise.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
template <methods::Listed M>
asio::awaitable<Result<typename M::Output>> perform(const detail::ClientCore& core, M method,
                                                    typename M::Input params) {
  const auto& transport = core.transport();
  const JsonRpcRequest<typename M::Input> request{.jsonrpc = std::string(jsonrpc_version),
                                                  .method = std::string(method.name),
                                                  .params = std::move(params),
                                                  .id = transport.take_request_id()};
  std::string request_text = json::to_json(request);
  // JSON text must be UTF-8; a caller's bad bytes would make the request unreadable.
  if (const auto fault = zarn_text::utf8::find_error(request_text)) {
    co_return std::unexpected(
        Error(RpcClientError::Serialization, "request text is not valid UTF-8: " + fault->describe()));
  }
  auto body = co_await openrpc::send_unix(transport.socket_path(), transport.request_path(), std::move(request_text),
                                          transport.exchange_limit(), transport.peer_rule());
  if (!body) co_return std::unexpected(detail::client_error_from(std::move(body.error())));
  co_return decode_response<typename M::Output>(*body);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace

Error detail::client_error_from(openrpc::TransportError error) {
  using Interruption = openrpc::TransportError::Interruption;
  if (error.interruption == Interruption::cancellation) return Error::cancelled();
  const auto kind =
      error.kind == openrpc::TransportError::Kind::Connection ? RpcClientError::Connection : RpcClientError::Transport;
  const auto failure =
      error.interruption == Interruption::timeout ? std::optional(OperationFailure::Timeout) : std::nullopt;
  return Error(kind, error.text, error.os_error, error.http_status, failure);
}

ProcessManagerClient::ProcessManagerClient(std::unique_ptr<const detail::ClientCore> core) : core_(std::move(core)) {}
ProcessManagerClient::ProcessManagerClient(ProcessManagerClient&& other) noexcept = default;
ProcessManagerClient& ProcessManagerClient::operator=(ProcessManagerClient&& other) noexcept = default;
ProcessManagerClient::~ProcessManagerClient() = default;

template <methods::Listed M>
asio::awaitable<Result<typename M::Output>> ProcessManagerClient::call(M method, typename M::Input params) const {
  return detail::cancellable(perform(*core_, method, std::move(params)));
}

// The call of every listed method, compiled here beside the definition:
// data that names each one makes the compiler emit them all.
template <class... Ms>
constexpr auto calls_of(const std::tuple<Ms...>& /*methods*/) {
  return std::tuple{&ProcessManagerClient::call<Ms>...};
}
extern const auto listed_calls = calls_of(methods::all);

}  // namespace zarn_proc_sdk
