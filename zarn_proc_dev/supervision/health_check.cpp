#include "zarn_proc_dev/supervision/health_check.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "zarn_proc_dev/waiting/duration.hpp"
#include "zarn_proc_sdk/protocol/envelope.hpp"
#include "zarn_proc_sdk/protocol/json_read.hpp"
#include "zarn_proc_sdk/protocol/json_record.hpp"
#include "zarn_proc_sdk/protocol/json_write.hpp"
#include "zarn_proc_sdk/protocol/service_records.hpp"

namespace zarn_proc_dev {
namespace {

// What a program answers to rpc.discover: any JSON-RPC 2.0 response, a
// result or an error, with any id or none.
using DiscoverReply = zarn_proc_sdk::BasicJsonRpcResponse<std::optional<zarn_proc_sdk::RawJson>>;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using Outcome = std::expected<void, std::string>;
using namespace asio::experimental::awaitable_operators;

// {"jsonrpc":"2.0","method":"rpc.discover","id":1}: a method that every JSON-RPC server answers, if only with an error.
const std::string discover_request = zarn_proc_sdk::json::to_json(
    zarn_proc_sdk::BasicJsonRpcRequest<std::optional<zarn_proc_sdk::RawJson>, std::uint64_t>{
        .jsonrpc = std::string(zarn_proc_sdk::jsonrpc_version),
        .method = std::string(zarn_proc_sdk::discover_method),
        .params = {},
        .id = 1});
auto redirect(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// A JSON-RPC error passes like a result, because either shows that the server handles requests. A
// body with the right version but neither of them is refused.
Outcome json_rpc_answer(std::string_view body) {
  const auto answer = zarn_proc_sdk::json::read<DiscoverReply>(body);
  if (!answer) return std::unexpected("the answer is not JSON-RPC: " + answer.error().message);
  if (answer->jsonrpc != zarn_proc_sdk::jsonrpc_version || (!answer->result && !answer->error)) {
    return std::unexpected("the answer is not a JSON-RPC 2.0 result or error");
  }
  return {};
}

// Beast reports an expired stream deadline by an error of its own, which is put here in short
// words for the log.
std::string describe(const error_code& ec) {
  return ec == beast::error::timeout ? std::string("timed out") : ec.message();
}

// Opens a probe's socket close-on-exec, which Asio does not, so that no
// program started meanwhile holds the probe's connection.
template <class Socket>
error_code open_close_on_exec(Socket& socket, const typename Socket::protocol_type& protocol) {
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return {errno, boost::system::system_category()};
  error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return ec;
}

// The status and the body of an HTTP answer.
struct HttpReply {
  unsigned status = 0;
  std::string body;
};

// Redirects are not followed: 204 passes, while 301 fails.
Outcome success_status(const HttpReply& reply) {
  if (reply.status < 200 || reply.status > 299) return std::unexpected(fmt::format("HTTP status {}", reply.status));
  return {};
}

// One HTTP/1.1 exchange on a connected stream.
template <class Stream>
asio::awaitable<std::expected<HttpReply, std::string>> exchange_on(Stream& stream,
                                                                   http::request<http::string_body> request) {
  error_code ec;
  co_await http::async_write(stream, request, redirect(ec));
  if (ec) co_return std::unexpected("cannot send the request: " + describe(ec));
  // The most the buffer may grow to: the largest body allowed and 16 KiB beside it for the header.
  // A program that answers without end makes the read fail instead of using up memory.
  beast::flat_buffer buffer(probe_answer_limit + 16 * 1024);
  http::response_parser<http::string_body> parser;
  // Without a limit of our own the parser would apply its default. A longer body ends the read
  // with an error, reported as "no answer".
  parser.body_limit(probe_answer_limit);
  co_await http::async_read(stream, buffer, parser, redirect(ec));
  if (ec) co_return std::unexpected("no answer: " + describe(ec));
  // The reply is complete by now, so an error in closing is left in `ec` and does not fail the
  // probe.
  stream.socket().shutdown(Stream::protocol_type::socket::shutdown_both, ec);
  co_return HttpReply{.status = parser.get().result_int(), .body = std::move(parser.get().body())};
}

http::request<http::string_body> request_for(http::verb verb, std::string target, std::string host, std::string body) {
  http::request<http::string_body> request{verb, target, 11};
  request.set(http::field::host, host);
  if (verb == http::verb::post) request.set(http::field::content_type, "application/json");
  request.body() = std::move(body);
  // Must come after the body is set, since it works out the Content-Length from it.
  request.prepare_payload();
  return request;
}

// Over TCP.
asio::awaitable<std::expected<HttpReply, std::string>> exchange(HttpTarget target, http::verb verb, std::string body,
                                                                std::chrono::milliseconds timeout) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_after(timeout);
  const asio::ip::tcp::endpoint endpoint(target.address, target.port);
  error_code ec = open_close_on_exec(stream.socket(), endpoint.protocol());
  if (!ec) co_await stream.async_connect(endpoint, redirect(ec));
  if (ec) co_return std::unexpected("cannot connect: " + describe(ec));
  auto request = request_for(verb, std::move(target.target), std::move(target.host), std::move(body));
  co_return co_await exchange_on(stream, std::move(request));
}

// ---- One arm for each kind of probe ----

asio::awaitable<Outcome> probe_by(HttpGetProbe probe, std::chrono::milliseconds timeout) {
  // Named first: g++ 12 miscompiles temporaries inside a co_await expression.
  std::string no_body;
  const auto reply = co_await exchange(std::move(probe.target), http::verb::get, std::move(no_body), timeout);
  if (!reply) co_return std::unexpected(reply.error());
  // Only the status counts; the body is read but not looked at.
  co_return success_status(*reply);
}

asio::awaitable<Outcome> probe_by(JsonRpcHttpProbe probe, std::chrono::milliseconds timeout) {
  std::string body(discover_request);
  const auto reply = co_await exchange(std::move(probe.target), http::verb::post, std::move(body), timeout);
  if (!reply) co_return std::unexpected(reply.error());
  // The status comes first, so a JSON-RPC error sent with HTTP status 500 fails although its body
  // alone would pass.
  if (auto fine = success_status(*reply); !fine) co_return fine;
  co_return json_rpc_answer(reply->body);
}

asio::awaitable<Outcome> probe_by(JsonRpcSocketProbe probe, std::chrono::milliseconds timeout) {
  using Local = asio::local::stream_protocol;
  if (probe.path.size() >= sizeof(sockaddr_un{}.sun_path)) co_return std::unexpected("the socket path is too long");
  beast::basic_stream<Local, asio::any_io_executor, beast::unlimited_rate_policy> stream(
      co_await asio::this_coro::executor);
  stream.expires_after(timeout);
  const Local::endpoint endpoint(probe.path);
  error_code ec = open_close_on_exec(stream.socket(), endpoint.protocol());
  if (!ec) co_await stream.async_connect(endpoint, redirect(ec));
  if (ec) co_return std::unexpected("cannot connect: " + describe(ec));
  auto request = request_for(http::verb::post, "/rpc", "localhost", std::string(discover_request));
  const auto reply = co_await exchange_on(stream, std::move(request));
  if (!reply) co_return std::unexpected(reply.error());
  if (auto fine = success_status(*reply); !fine) co_return fine;
  co_return json_rpc_answer(reply->body);
}

asio::awaitable<Outcome> probe_by(PortProbe probe, std::chrono::milliseconds timeout) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_after(timeout);
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), probe.port);
  error_code ec = open_close_on_exec(stream.socket(), endpoint.protocol());
  if (!ec) co_await stream.async_connect(endpoint, redirect(ec));
  if (ec) co_return std::unexpected("cannot connect: " + describe(ec));
  co_return Outcome{};
}

asio::awaitable<Outcome> probe_once(Probe probe, std::chrono::milliseconds timeout) {
  // The kind is moved out of `probe` into the parameter of its probe_by(), which keeps it in its
  // own frame across the waits. Every overload must return the same awaitable type for the visit
  // to compile.
  auto probing = std::visit([timeout](auto& kind) { return probe_by(std::move(kind), timeout); }, probe);
  co_return co_await std::move(probing);
}

// ---- Reading a check ----

struct NamedProbe {
  Probe probe;
  std::string what;
};

// The probe of kind `Kind`, if `check` names one, into `parsed`.
template <class Kind>
void parse_if_named(const zarn_proc_sdk::HealthCheck& check, std::string_view at,
                    std::expected<NamedProbe, std::string>& parsed) {
  const auto& value = check.*Kind::member;
  // Leaves `parsed` as it is. parse_probe() has made sure that one field is set, so just one kind
  // writes to it.
  if (!value) return;
  auto probe = Kind::parse(*value);
  if (!probe) {
    parsed = std::unexpected(fmt::format("`{}.{}` {}", at, Kind::field, probe.error()));
    return;
  }
  parsed = NamedProbe{.probe = std::move(*probe), .what = fmt::format("{} {}", Kind::field, *value)};
}

// The one probe that `check` names, of the kinds of the variant.
template <class... Kinds>
std::expected<NamedProbe, std::string> parse_probe(const zarn_proc_sdk::HealthCheck& check, std::string_view at,
                                                   const std::variant<Kinds...>* /*kinds*/) {
  // Counts the fields that are set, so none and two are both refused. The kinds come from the
  // variant's own type: one added there is counted, parsed and listed in this message without a
  // change here.
  if ((int{(check.*Kinds::member).has_value()} + ...) != 1) {
    const std::vector<std::string_view> fields{Kinds::field...};
    return std::unexpected(fmt::format("`{}` must name exactly one of {} and {}", at,
                                       fmt::join(fields.begin(), fields.end() - 1, ", "), fields.back()));
  }
  // Starts as an empty probe, which the one named kind replaces by its probe or its error.
  std::expected<NamedProbe, std::string> parsed;
  (parse_if_named<Kinds>(check, at, parsed), ...);
  return parsed;
}

}  // namespace

std::expected<HttpGetProbe, std::string> HttpGetProbe::parse(const std::string& url) {
  auto target = parse_http_url(url);
  if (!target) return std::unexpected(target.error());
  return HttpGetProbe{.target = std::move(*target)};
}

std::expected<JsonRpcHttpProbe, std::string> JsonRpcHttpProbe::parse(const std::string& url) {
  auto target = parse_http_url(url);
  if (!target) return std::unexpected(target.error());
  return JsonRpcHttpProbe{.target = std::move(*target)};
}

std::expected<JsonRpcSocketProbe, std::string> JsonRpcSocketProbe::parse(const std::string& path) {
  // Any text is accepted here; a path too long for a socket address is found when the probe runs.
  return JsonRpcSocketProbe{.path = path};
}

std::expected<PortProbe, std::string> PortProbe::parse(std::int64_t port) {
  // Checked before the cast to 16 bits, which would turn 65537 into 1 and probe another port.
  if (port < 1 || port > 65535) return std::unexpected(fmt::format("must be from 1 to 65535, not {}", port));
  return PortProbe{.port = static_cast<std::uint16_t>(port)};
}

std::expected<HealthRules, std::string> parse_health_check(const zarn_proc_sdk::HealthCheck& check,
                                                           std::string_view at) {
  auto named = parse_probe(check, at, static_cast<const Probe*>(nullptr));
  if (!named) return std::unexpected(named.error());
  const auto policy = check.health_check_policy.value_or(zarn_proc_sdk::HealthCheckPolicy{});
  return HealthRules{
      .probe = std::move(named->probe),
      .what = std::move(named->what),
      .interval = std::max(policy.interval_ms ? saturated(*policy.interval_ms) : default_probe_interval,
                           shortest_probe_interval),
      .timeout =
          policy.timeout_ms ? std::min(saturated(*policy.timeout_ms), longest_probe_timeout) : default_probe_timeout,
      .start_period = policy.start_period_ms ? saturated(*policy.start_period_ms) : default_start_period,
      .retries = std::max<std::int64_t>(policy.retries.value_or(default_probe_retries), 1),
  };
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
  return HttpTarget{
      .address = address, .port = port, .host = std::string(url->encoded_host_and_port()), .target = target};
}

struct ProbeStop::Never {
  asio::steady_timer timer;
};

ProbeStop::ProbeStop(const asio::any_io_executor& executor)
    : never_(std::make_unique<Never>(asio::steady_timer(executor, Clock::time_point::max()))) {}

ProbeStop::~ProbeStop() = default;

void ProbeStop::stop() {
  stopped_ = true;
  never_->timer.cancel();
}

asio::awaitable<void> ProbeStop::wait() {
  while (!stopped_) {
    error_code ignored;
    co_await never_->timer.async_wait(redirect(ignored));
  }
}

asio::awaitable<Outcome> probe(HealthRules rules, std::shared_ptr<ProbeStop> stop) {
  // Avoids opening a connection for a process that is already being ended.
  if (stop->stopped()) co_return std::unexpected("stopped with its process");
  // The probe that loses the race is cancelled, and its stream closed as it returns.
  auto probing = probe_once(std::move(rules.probe), rules.timeout);
  auto stopping = stop->wait();
  // Index 0 is the probe's outcome and 1 the stop. `stop` is held by this frame, so the object
  // outlives the wait() running on it.
  auto first = co_await (std::move(probing) || std::move(stopping));
  if (first.index() == 1) co_return std::unexpected("stopped with its process");
  co_return std::get<0>(std::move(first));
}

}  // namespace zarn_proc_dev
