#include "zarn_proc_dev/supervision/health_check.hpp"

#include <sys/un.h>

#include <algorithm>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "zarn_proc_dev/timing/duration.hpp"
#include "zarn_proc_sdk/protocol/envelope.hpp"
#include "zarn_proc_sdk/protocol/json_read.hpp"
#include "zarn_proc_sdk/protocol/json_write.hpp"

namespace zarn_proc_dev {
namespace {

// Any JSON-RPC 2.0 answer, a result or an error, with any id or none.
using ProbeAnswer = zarn_proc_sdk::BasicJsonRpcResponse<std::optional<zarn_proc_sdk::RawJson>>;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using Outcome = std::expected<void, std::string>;
using namespace asio::experimental::awaitable_operators;

// {"jsonrpc":"2.0","method":"rpc.discover","id":1}: a method that every JSON-RPC server answers, if only with an error.
const std::string discover_request = zarn_proc_sdk::json::to_json(
    zarn_proc_sdk::BasicJsonRpcRequest<std::optional<zarn_proc_sdk::RawJson>, std::uint64_t>{
        .jsonrpc = std::string(zarn_proc_sdk::jsonrpc_version), .method = "rpc.discover", .params = {}, .id = 1});
auto redirect(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

Outcome json_rpc_answer(std::string_view body) {
  const auto answer = zarn_proc_sdk::json::read<ProbeAnswer>(body);
  if (!answer) return std::unexpected("the answer is not JSON-RPC: " + answer.error().message);
  if (answer->jsonrpc != zarn_proc_sdk::jsonrpc_version || (!answer->result && !answer->error)) {
    return std::unexpected("the answer is not a JSON-RPC 2.0 result or error");
  }
  return {};
}

std::string describe(const error_code& ec) {
  return ec == beast::error::timeout ? std::string("timed out") : ec.message();
}

using Answer = std::expected<std::pair<unsigned, std::string>, std::string>;

// One HTTP/1.1 exchange on a connected stream; the status and the body of the answer.
template <class Stream>
asio::awaitable<Answer> exchange_on(Stream& stream, http::request<http::string_body> request) {
  error_code ec;
  co_await http::async_write(stream, request, redirect(ec));
  if (ec) co_return std::unexpected("cannot send the request: " + describe(ec));
  beast::flat_buffer buffer(probe_answer_limit + 16 * 1024);
  http::response_parser<http::string_body> parser;
  parser.body_limit(probe_answer_limit);
  co_await http::async_read(stream, buffer, parser, redirect(ec));
  if (ec) co_return std::unexpected("no answer: " + describe(ec));
  stream.socket().shutdown(Stream::protocol_type::socket::shutdown_both, ec);
  co_return std::pair{parser.get().result_int(), parser.get().body()};
}

http::request<http::string_body> request_for(http::verb verb, std::string target, std::string host, std::string body) {
  http::request<http::string_body> request{verb, target, 11};
  request.set(http::field::host, host);
  if (verb == http::verb::post) request.set(http::field::content_type, "application/json");
  request.body() = std::move(body);
  request.prepare_payload();
  return request;
}

// Over TCP.
asio::awaitable<Answer> exchange(HttpTarget target, http::verb verb, std::string body,
                                 std::chrono::milliseconds timeout) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_after(timeout);
  error_code ec;
  co_await stream.async_connect(target.endpoint, redirect(ec));
  if (ec) co_return std::unexpected("cannot connect: " + describe(ec));
  auto request = request_for(verb, std::move(target.target), std::move(target.host), std::move(body));
  co_return co_await exchange_on(stream, std::move(request));
}

asio::awaitable<Outcome> probe_socket(std::string path, std::chrono::milliseconds timeout) {
  using Local = asio::local::stream_protocol;
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) co_return std::unexpected("the socket path is too long");
  beast::basic_stream<Local, asio::any_io_executor, beast::unlimited_rate_policy> stream(
      co_await asio::this_coro::executor);
  stream.expires_after(timeout);
  error_code ec;
  const Local::endpoint endpoint(path);
  co_await stream.async_connect(endpoint, redirect(ec));
  if (ec) co_return std::unexpected("cannot connect: " + describe(ec));
  auto request = request_for(http::verb::post, "/rpc", "localhost", discover_request);
  auto answer = co_await exchange_on(stream, std::move(request));
  if (!answer) co_return std::unexpected(answer.error());
  const auto& [status, body] = *answer;
  if (status < 200 || status > 299) co_return std::unexpected(fmt::format("HTTP status {}", status));
  co_return json_rpc_answer(body);
}

asio::awaitable<Outcome> probe_http(std::string url, bool json_rpc, std::chrono::milliseconds timeout) {
  auto target = parse_http_url(url);
  if (!target) co_return std::unexpected(url + " " + target.error());
  // Named first: g++ 12 miscompiles temporaries inside a co_await expression.
  const http::verb verb = json_rpc ? http::verb::post : http::verb::get;
  std::string body = json_rpc ? discover_request : std::string();
  auto answer = co_await exchange(std::move(*target), verb, std::move(body), timeout);
  if (!answer) co_return std::unexpected(answer.error());
  const auto& [status, answer_body] = *answer;
  if (status < 200 || status > 299) co_return std::unexpected(fmt::format("HTTP status {}", status));
  if (json_rpc) co_return json_rpc_answer(answer_body);
  co_return Outcome{};
}

asio::awaitable<Outcome> probe_port(std::int64_t port, std::chrono::milliseconds timeout) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_after(timeout);
  error_code ec;
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port));
  co_await stream.async_connect(endpoint, redirect(ec));
  if (ec) co_return std::unexpected("cannot connect: " + describe(ec));
  co_return Outcome{};
}

asio::awaitable<Outcome> probe_once(HealthRules rules) {
  const auto& check = rules.check;
  switch (rules.kind) {
    case ProbeKind::openrpc_socket: {
      std::string path = check.openrpc_socket.value_or("");
      co_return co_await probe_socket(std::move(path), rules.timeout);
    }
    case ProbeKind::openrpc_http_url:
    case ProbeKind::http_url: {
      const bool json_rpc = rules.kind == ProbeKind::openrpc_http_url;
      std::string url = (json_rpc ? check.openrpc_http_url : check.http_url).value_or("");
      co_return co_await probe_http(std::move(url), json_rpc, rules.timeout);
    }
    case ProbeKind::tcp_port: co_return co_await probe_port(check.tcp_port.value_or(0), rules.timeout);
  }
  co_return std::unexpected("the check names no probe");
}

}  // namespace

HealthRules health_rules(const zarn_proc_sdk::HealthCheck& check) {
  const auto policy = check.health_check_policy.value_or(zarn_proc_sdk::HealthCheckPolicy{});
  HealthRules rules{
      .check = check,
      .interval = policy.interval_ms ? saturated(*policy.interval_ms) : default_probe_interval,
      .timeout =
          policy.timeout_ms ? std::min(saturated(*policy.timeout_ms), longest_probe_timeout) : default_probe_timeout,
      .start_period = policy.start_period_ms ? saturated(*policy.start_period_ms) : default_start_period,
      .retries = std::max<std::int64_t>(policy.retries.value_or(default_probe_retries), 1),
      .what = {},
  };
  if (check.openrpc_socket) {
    rules.what = "openrpc_socket " + *check.openrpc_socket;
  } else if (check.openrpc_http_url) {
    rules.kind = ProbeKind::openrpc_http_url;
    rules.what = "openrpc_http_url " + *check.openrpc_http_url;
  } else if (check.http_url) {
    rules.kind = ProbeKind::http_url;
    rules.what = "http_url " + *check.http_url;
  } else {
    rules.kind = ProbeKind::tcp_port;
    rules.what = fmt::format("tcp_port {}", check.tcp_port.value_or(0));
  }
  return rules;
}

std::expected<HttpTarget, std::string> parse_http_url(std::string_view text) {
  const auto url = boost::urls::parse_uri(text);
  if (!url || url->scheme_id() != boost::urls::scheme::http || !url->has_authority()) {
    return std::unexpected("must be an http:// URL");
  }
  std::string host = url->host_address();
  error_code ec;
  auto address =
      host == "localhost" ? asio::ip::address(asio::ip::address_v4::loopback()) : asio::ip::make_address(host, ec);
  if (ec) return std::unexpected("must name its host by an IP address or as localhost");
  std::uint16_t port = 80;
  if (url->has_port()) {
    if (url->port_number() == 0) return std::unexpected("must have a port from 1 to 65535");
    port = url->port_number();
  }
  std::string target(url->encoded_target());
  if (target.empty()) target = "/";
  return HttpTarget{.endpoint = {address, port}, .host = std::string(url->encoded_host_and_port()), .target = target};
}

ProbeStop::ProbeStop(const asio::any_io_executor& executor) : never_(executor, Clock::time_point::max()) {}

void ProbeStop::stop() {
  stopped_ = true;
  never_.cancel();
}

asio::awaitable<void> ProbeStop::wait() {
  while (!stopped_) {
    error_code ignored;
    co_await never_.async_wait(redirect(ignored));
  }
}

asio::awaitable<Outcome> probe(HealthRules rules, std::shared_ptr<ProbeStop> stop) {
  if (stop->stopped()) co_return std::unexpected("stopped with its process");
  // The probe that loses the race is cancelled, and its stream closed as it returns.
  auto probing = probe_once(std::move(rules));
  auto stopping = stop->wait();
  auto first = co_await (std::move(probing) || std::move(stopping));
  if (first.index() == 1) co_return std::unexpected("stopped with its process");
  co_return std::get<0>(std::move(first));
}

}  // namespace zarn_proc_dev
