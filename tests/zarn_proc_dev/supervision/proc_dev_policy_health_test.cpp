// zarn_proc_dev's health checks: what counts as a pass for each kind of
// probe, how failures in a row replace a process, and a service that runs
// only once every action is healthy.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "support/cases.hpp"
#include "support/proc_dev_policies.hpp"
#include "support/rpc_messages.hpp"

namespace {

using zarn_test::PrintTo;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;
using Clock = std::chrono::steady_clock;
namespace sdk = zarn_proc_sdk;
using zarn_test::Policies;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// A TCP port that nothing listens on right now.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// An HTTP server on 127.0.0.1, on a thread of its own, that answers the
// n-th request with the n-th of `answers` (raw bytes), round and round.
class CannedHttp {
 public:
  explicit CannedHttp(std::vector<std::string> answers)
      : answers_(std::move(answers)), acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~CannedHttp() {
    io_.stop();
    thread_.join();
  }
  CannedHttp(const CannedHttp&) = delete;
  CannedHttp& operator=(const CannedHttp&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::size_t served() const { return served_; }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      boost::system::error_code ec;
      auto socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      // One at a time: each probe has a timeout of its own.
      beast::flat_buffer buffer;
      http::request<http::string_body> request;
      co_await http::async_read(socket, buffer, request, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) continue;
      const std::string& bytes = answers_[served_ % answers_.size()];
      co_await asio::async_write(socket, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
      socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
      ++served_;
    }
  }

  std::vector<std::string> answers_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  int port_ = acceptor_.local_endpoint().port();
  std::atomic<std::size_t> served_{0};
  std::thread thread_;
};

std::string http_answer(const std::string& status_line, const std::string& body = "",
                        const std::string& type = "text/plain") {
  return fmt::format("{}\r\ncontent-type: {}\r\ncontent-length: {}\r\nconnection: close\r\n\r\n{}", status_line, type,
                     body.size(), body);
}

// Until its first pass a check is tried again soon, whatever its interval:
// the program is running within seconds of binding, not a minute later.
TEST_F(Policies, StartingUntilTheSocketAnswers) {
  const auto path = sock("late");
  auto late = placeholder_spec("late", "--listen " + path + " --listen-after 700");
  late.health_checks = {
      {sdk::HealthCheck{.health_check_policy = sdk::HealthCheckPolicy{.interval_ms = 60000, .start_period_ms = 5000},
                        .openrpc_socket = path}}};
  register_service("svc", {late});
  const auto begin = Clock::now();
  restart("svc");
  EXPECT_EQ(status("svc").state, "starting");
  EXPECT_EQ(await_state("svc", "running").state, "running");
  EXPECT_GE(Clock::now() - begin, 700ms);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_THAT(zarn_test::read_file(log_of("late")), HasSubstr("health check openrpc_socket " + path + " passed"));
}

TEST_F(Policies, AProcessThatNoLongerAnswersIsReplaced) {
  const auto path = sock("frozen");
  auto frozen = placeholder_spec("frozen", "--listen " + path);
  frozen.health_checks = {{sdk::HealthCheck{
      .health_check_policy = sdk::HealthCheckPolicy{.interval_ms = 100, .retries = 2, .timeout_ms = 200},
      .openrpc_socket = path}}};
  frozen.retry_policy = sdk::RetryPolicy{.delay_ms = 50};
  frozen.stop_timeout_ms = 300;
  register_service("svc", {frozen});
  restart("svc");
  const int pid = pid_of(await_state("svc", "running"));
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(zarn_test::PinnedProcess(pid, server_->pid()).signal(SIGSTOP));
  const auto after = await_restarts("svc", 1);
  EXPECT_NE(pid_of(after), pid);
  EXPECT_GT(pid_of(after), 0);
  EXPECT_FALSE(zarn_test::process_alive(pid));
  const auto log = zarn_test::read_file(log_of("frozen"));
  EXPECT_THAT(log, HasSubstr("failed 2 times in a row"));
  EXPECT_THAT(log, HasSubstr("is unhealthy"));
}

struct ProbeCase {
  const char* name;
  // The placeholder's arguments and the check, given a socket path and a TCP port.
  std::function<std::string(const std::string&, int)> arguments;
  std::function<sdk::HealthCheck(const std::string&, int)> check;
  bool answers;
  // How the notes name the check, with {path} and {port} filled in.
  const char* named;
};

class ProbeKinds : public Policies, public testing::WithParamInterface<ProbeCase> {};

TEST_P(ProbeKinds, DecideWhetherTheActionIsHealthy) {
  const auto path = sock("probed");
  const int port = free_port();
  auto probed = placeholder_spec("probed", GetParam().arguments(path, port));
  auto check = GetParam().check(path, port);
  // Failures count after a start period that leaves a loaded machine time to start the program.
  check.health_check_policy = sdk::HealthCheckPolicy{.interval_ms = 50, .start_period_ms = 3000, .timeout_ms = 500};
  probed.health_checks = {{check}};
  probed.retry_policy = sdk::RetryPolicy{.max_attempts = 0, .start_timeout_ms = 20000};
  register_service("svc", {probed});
  restart("svc");
  const std::string expected = GetParam().answers ? "running" : "failed";
  EXPECT_EQ(await_state("svc", expected).state, expected) << zarn_test::read_file(log_of("probed"));
  if (GetParam().answers) return;
  const auto named = fmt::format(fmt::runtime(GetParam().named), fmt::arg("path", path), fmt::arg("port", port));
  // Nothing listens there.
  const std::string why = check.openrpc_socket ? "No such file or directory" : "Connection refused";
  EXPECT_THAT(zarn_test::read_file(log_of("probed")),
              HasSubstr("health check " + named + " failed (1 of 3 in a row): cannot connect: " + why));
}

const auto no_arguments = [](const std::string&, int) { return std::string(); };
const auto listen_unix = [](const std::string& path, int) { return "--listen " + path; };
const auto listen_tcp = [](const std::string&, int port) { return fmt::format("--listen-tcp {}", port); };
const auto openrpc_socket = [](const std::string& path, int) { return sdk::HealthCheck{.openrpc_socket = path}; };
const auto openrpc_http_url = [](const std::string&, int port) {
  return sdk::HealthCheck{.openrpc_http_url = fmt::format("http://127.0.0.1:{}/rpc", port)};
};
const auto http_url = [](const std::string&, int port) {
  return sdk::HealthCheck{.http_url = fmt::format("http://localhost:{}/health", port)};
};
const auto tcp_port = [](const std::string&, int port) { return sdk::HealthCheck{.tcp_port = port}; };

INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeKinds,
    testing::Values(
        ProbeCase{"OpenRpcSocket", listen_unix, openrpc_socket, true, "openrpc_socket {path}"},
        ProbeCase{"OpenRpcSocketSilent", no_arguments, openrpc_socket, false, "openrpc_socket {path}"},
        ProbeCase{"OpenRpcHttpUrl", listen_tcp, openrpc_http_url, true, "openrpc_http_url http://127.0.0.1:{port}/rpc"},
        ProbeCase{"OpenRpcHttpUrlSilent", no_arguments, openrpc_http_url, false,
                  "openrpc_http_url http://127.0.0.1:{port}/rpc"},
        ProbeCase{"HttpUrl", listen_tcp, http_url, true, "http_url http://localhost:{port}/health"},
        ProbeCase{"HttpUrlSilent", no_arguments, http_url, false, "http_url http://localhost:{port}/health"},
        ProbeCase{"TcpPort", listen_tcp, tcp_port, true, "tcp_port {port}"},
        ProbeCase{"TcpPortSilent", no_arguments, tcp_port, false, "tcp_port {port}"}),
    zarn_test::case_name);

// What an HTTP server answers decides whether the action counts as healthy:
// only a 2xx status, and for openrpc_http_url only a JSON-RPC 2.0 answer.
struct AnswerCase {
  const char* name;
  bool json_rpc;  // an openrpc_http_url check, else http_url
  std::string answer;
  bool healthy;
};

class HttpAnswers : public Policies, public testing::WithParamInterface<AnswerCase> {};

TEST_P(HttpAnswers, DecideWhetherTheActionIsHealthy) {
  const CannedHttp server({GetParam().answer});
  auto probed = placeholder_spec("probed");
  sdk::HealthCheck check{.health_check_policy = sdk::HealthCheckPolicy{.interval_ms = 50, .timeout_ms = 1000}};
  const auto url = fmt::format("http://127.0.0.1:{}/health", server.port());
  (GetParam().json_rpc ? check.openrpc_http_url : check.http_url) = url;
  probed.health_checks = {{check}};
  probed.retry_policy = sdk::RetryPolicy{.max_attempts = 0, .start_timeout_ms = 2000};
  register_service("svc", {probed});
  restart("svc");
  const auto settled =
      await_status("svc", [](const Status& seen) { return seen.state == "running" || seen.state == "failed"; });
  EXPECT_EQ(settled.state, std::string(GetParam().healthy ? "running" : "failed"))
      << zarn_test::read_file(log_of("probed"));
  EXPECT_GT(server.served(), 0u) << "never probed";
}

const std::string json_rpc_result = zarn_test::rpc_result_body(R"({"methods":[]})", 1);

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpAnswers,
    testing::Values(
        AnswerCase{"Ok", false, http_answer("HTTP/1.1 200 OK", "up"), true},
        AnswerCase{"NoContent", false, http_answer("HTTP/1.1 204 No Content"), true},
        AnswerCase{"Redirect", false, http_answer("HTTP/1.1 301 Moved Permanently"), false},
        AnswerCase{"NotFound", false, http_answer("HTTP/1.1 404 Not Found", "no"), false},
        AnswerCase{"ServerError", false, http_answer("HTTP/1.1 500 Internal Server Error", "down"), false},
        AnswerCase{"JsonRpcResult", true, http_answer("HTTP/1.1 200 OK", json_rpc_result, "application/json"), true},
        AnswerCase{"JsonRpcError", true,
                   http_answer("HTTP/1.1 200 OK",
                               zarn_test::rpc_error_body(zarn_proc_sdk::RpcErrorCode::MethodNotFound, "no", 1),
                               "application/json"),
                   true},
        AnswerCase{"JsonRpcWithErrorStatus", true,
                   http_answer("HTTP/1.1 500 Internal Server Error", json_rpc_result, "application/json"), false},
        AnswerCase{"PageWithOkStatus", true, http_answer("HTTP/1.1 200 OK", "<html>up</html>", "text/html"), false},
        AnswerCase{"OtherJsonWithOkStatus", true,
                   http_answer("HTTP/1.1 200 OK", R"({"status":"ok"})", "application/json"), false},
        // Not JSON-RPC 2.0, though nearly: written out as such a server sends it.
        AnswerCase{"OldJsonRpcWithOkStatus", true,
                   http_answer("HTTP/1.1 200 OK", R"({"jsonrpc":"1.0","result":{},"id":1})", "application/json"),
                   false}),
    zarn_test::case_name);

// Failures count in a row: a pass in between starts the count again.
TEST_F(Policies, FailuresBetweenPassesAreNotInARow) {
  const CannedHttp server({http_answer("HTTP/1.1 200 OK", "up"), http_answer("HTTP/1.1 500 Internal Server Error")});
  auto flaky = placeholder_spec("flaky");
  flaky.health_checks = {{sdk::HealthCheck{
      .health_check_policy = sdk::HealthCheckPolicy{.interval_ms = 50, .retries = 2, .timeout_ms = 1000},
      .http_url = fmt::format("http://127.0.0.1:{}/health", server.port())}}};
  register_service("svc", {flaky});
  restart("svc");
  const auto running = await_state("svc", "running");
  ASSERT_EQ(running.state, "running") << zarn_test::read_file(log_of("flaky"));
  // Five failures, each after a pass.
  const auto deadline = Clock::now() + 20s;
  while (server.served() < 11 && status("svc") == running && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status("svc"), running) << zarn_test::read_file(log_of("flaky"));
  EXPECT_GE(server.served(), 11u);
}

// The service is running only once every action is healthy.
TEST_F(Policies, StartingWhileOneActionIsNotHealthyYet) {
  const auto path = sock("late");
  auto late = placeholder_spec("late", "--listen " + path + " --listen-after 2000");
  late.health_checks = {
      {sdk::HealthCheck{.health_check_policy = sdk::HealthCheckPolicy{.interval_ms = 50, .start_period_ms = 10000},
                        .openrpc_socket = path}}};
  register_service("svc", {placeholder_spec("quick"), late});
  restart("svc");
  const auto deadline = Clock::now() + 20s;
  while (zarn_test::read_file(log_of("quick")).find("is healthy") == std::string::npos && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_THAT(zarn_test::read_file(log_of("quick")), HasSubstr("is healthy"));
  EXPECT_EQ(status("svc").state, "starting");
  EXPECT_EQ(await_state("svc", "running").state, "running");
}

// Whatever interval_ms says, 0 included, probes of one check begin at least
// 100 ms apart: a check cannot make the manager spin. The placeholder
// records each probe it answers; counted over at least half a second, they
// are at most one for each 100 ms of it (and one more for where the count
// began).
TEST_F(Policies, ProbesOfOneCheckAreAtLeast100MsApart) {
  const auto path = sock("probed");
  auto probed = placeholder_spec("probed", fmt::format("--listen {}", path));
  probed.health_checks = {
      {sdk::HealthCheck{.health_check_policy = sdk::HealthCheckPolicy{.interval_ms = 0}, .openrpc_socket = path}}};
  register_service("svc", {probed});
  restart("svc");
  ASSERT_EQ(await_state("svc", "running").state, "running");
  const auto probes = [&] { return zarn_test::count_of(zarn_test::read_file(record_of("probed", ".requests")), "\n"); };
  const auto began = Clock::now();
  const auto before = probes();
  while (Clock::now() - began < 500ms) std::this_thread::sleep_for(50ms);
  const auto counted = probes() - before;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
  EXPECT_LE(counted, static_cast<std::size_t>(elapsed / 100ms) + 2) << "in " << elapsed.count() << " ms";
}

}  // namespace
