// What a program that branches on failures gets from the library, against a
// fake process manager of its own: every value of an Error, the operations'
// outcomes, the printing and the version. Prints each value it checks and
// ends with status 1 if one is not what the library promises.
//   sdk_values FOLDER    (where the fake's socket goes)
#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <zarn_proc_sdk/blocking_client.hpp>
#include <zarn_proc_sdk/factory.hpp>
#include <zarn_proc_sdk/lifecycle.hpp>
#include <zarn_proc_sdk/protocol/states.hpp>
#include <zarn_proc_sdk/version.hpp>

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace sdk = zarn_proc_sdk;
using Protocol = asio::local::stream_protocol;

namespace {

// A process manager that answers by service name: "ghost" is unknown, with
// data; "gone" gets a 404; "stuck" runs whatever is asked; "sleeper" runs
// until it is stopped; "crashing" fails as it starts.
class FakeManager {
 public:
  // Building the acceptor binds and listens, so a client can connect as soon as the constructor
  // returns. The thread starts in the body, once the members serve() uses are ready.
  explicit FakeManager(const std::string& path) : endpoint_(path), acceptor_(io_, endpoint_) {
    thread_ = std::thread([this] { serve(); });
  }
  // A blocked accept does not end when its socket is closed: a last
  // connection wakes it.
  ~FakeManager() {
    // Set before the waking connection, or serve() could see false and go back to a blocked
    // accept.
    stopping_ = true;
    Protocol::socket last(io_);
    boost::system::error_code ignored;
    last.connect(endpoint_, ignored);
    thread_.join();
  }
  FakeManager(const FakeManager&) = delete;
  FakeManager& operator=(const FakeManager&) = delete;

 private:
  // Takes one connection at a time and answers one request on it; the socket closes as the loop
  // turns, before the next accept.
  void serve() {
    for (;;) {
      boost::system::error_code ec;
      Protocol::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      boost::beast::flat_buffer buffer;
      http::request<http::string_body> request;
      http::read(socket, buffer, request, ec);
      if (ec) continue;  // a probe, closed without a request
      auto [status, body] = answer(request.body());
      http::response<http::string_body> response{status, 11};
      response.set(http::field::content_type, "application/json");
      response.body() = body;
      // Sets Content-Length from the body, so it has to follow the assignment.
      response.prepare_payload();
      http::write(socket, response, ec);
    }
  }

  // Looks for fragments in the raw JSON, so the match needs a body without spaces around colons.
  // The order counts: names that fail come before any method, and the special status replies come
  // before the general running one.
  std::pair<http::status, std::string> answer(const std::string& body) {
    const auto has = [&](std::string_view part) { return body.find(part) != std::string::npos; };
    const auto result = [](std::string value) {
      return std::pair{http::status::ok, R"({"jsonrpc":"2.0","result":)" + value + R"(,"id":1})"};
    };
    if (has(R"("name":"ghost")")) {
      // An RPC error travels in a 200 response; only "gone" fails at the HTTP level.
      return {http::status::ok, R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"unknown service: ghost",)"
                                R"("data":{"service":"ghost"}},"id":1})"};
    }
    if (has(R"("name":"gone")")) return {http::status::not_found, "no such route"};
    // A stop for "stuck" is acknowledged too, but only "sleeper" changes state, which leaves
    // "stuck" running until its caller gives up.
    if (has("service.stop")) {
      if (has(R"("name":"sleeper")")) sleeper_stopped_ = true;
      return result(R"({"cancelled":1,"ok":true})");
    }
    if (has("service.restart")) return result(R"({"job_id":1,"ok":true})");
    if (has("service.status") && has(R"("name":"crashing")")) return result(R"({"state":"failed"})");
    if (has("service.status") && has(R"("name":"sleeper")") && sleeper_stopped_) {
      return result(R"({"name":"sleeper","restarts":2,"state":"exited"})");
    }
    if (has("service.status")) return result(R"({"state":"running","pid":5})");
    return result(R"({"ok":true})");
  }

  // Never run, since the fake makes only blocking calls. It is declared ahead of acceptor_, which
  // is built on it.
  asio::io_context io_;
  Protocol::endpoint endpoint_;
  Protocol::acceptor acceptor_;
  std::atomic<bool> stopping_ = false;
  bool sleeper_stopped_ = false;  // only the fake's thread reads and writes it
  std::thread thread_;
};

// Counted by expect() on the main thread alone, the coroutine's checks included, as main runs the
// io_context itself.
int mismatches = 0;

// Compares the printed forms, so the two types may differ: a std::string matches a literal with
// the same text, and true prints as 1. A mismatch is counted and the run goes on, so one run can
// show several.
template <class T, class U>
void expect(std::string_view what, const T& actual, const U& expected) {
  std::ostringstream shown;
  shown << actual;
  std::ostringstream wanted;
  wanted << expected;
  std::cout << what << ": " << shown.str() << '\n';
  if (shown.str() != wanted.str()) {
    std::cout << "  expected " << wanted.str() << '\n';
    ++mismatches;
  }
}

std::string kind_of(const sdk::Error& error) {
  return error.kind() ? std::string(sdk::to_string(*error.kind())) : "none";
}

std::string failure_of(const sdk::Error& error) {
  return error.operation_failure() ? std::string(sdk::to_string(*error.operation_failure())) : "none";
}

// The coroutine forms: a registration that fails as it starts, with a reporter left out.
asio::awaitable<void> start_crashing(std::string socket_path) {
  // The path is a by-value parameter, so it lives in the coroutine's frame across each suspension.
  auto client = co_await sdk::connect(socket_path);
  if (!client) {
    expect("coroutine connect", client.error(), "(connected)");
    co_return;
  }
  sdk::ServiceDefinition definition("core", "crashing", "", "", "");
  definition.add_action(sdk::ActionSpec::create("crashing", "/bin/false"));
  // The fake reports "failed" for this service, so the wait is expected to end on that state and
  // not on its 2000 ms limit.
  auto started =
      co_await sdk::start_and_wait(*client, sdk::to_config(std::move(definition)), std::chrono::milliseconds(2000));
  if (started) {
    expect("start of crashing", "started", "failed");
    co_return;
  }
  expect("start of crashing, failure", failure_of(started.error()), "FailedState");
  expect("start of crashing, state", started.error().failed_state().value_or("none"), sdk::states::failed);
  expect("start of crashing, text", fmt::format("{}", started.error()),
         "crashing: startup failed \u2014 state 'failed'");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: sdk_values FOLDER\n";
    return 2;
  }
  const std::string socket_path = (std::filesystem::path(argv[1]) / "fake.sock").string();
  // Binding fails on a path that exists, so a socket file from an earlier run has to go first; a
  // missing file is no error here.
  std::filesystem::remove(socket_path);
  const FakeManager fake(socket_path);

  expect(
      "version", sdk::version(),
      fmt::format("{}.{}.{}", ZARN_PROC_SDK_VERSION_MAJOR, ZARN_PROC_SDK_VERSION_MINOR, ZARN_PROC_SDK_VERSION_PATCH));

  const auto missing = sdk::BlockingClient::connect(argv[1] + std::string("/none.sock"));
  // A connection that succeeds gives false, which keeps error() from being read on a success and
  // still counts as a mismatch.
  expect("missing socket, ENOENT", missing ? false : missing.error().os_error() == std::errc::no_such_file_or_directory,
         true);

  auto client = sdk::BlockingClient::connect(socket_path);
  if (!client) {
    std::cout << "cannot connect: " << client.error() << '\n';
    return 1;
  }

  const auto unknown = client->service_status({.name = "ghost"});
  if (!unknown) {
    // Told inside a message of the program's own, the values stay.
    const sdk::Error error = unknown.error().within("asking for ghost");
    expect("unknown service, kind", kind_of(error), "Rpc");
    // The enumerator becomes its number so that expect() can print it, here -32602 as the fake
    // sent.
    expect("unknown service, code", error.rpc_code().value_or(0), std::to_underlying(sdk::RpcErrorCode::InvalidParams));
    expect("unknown service, data", error.rpc_data().value_or("none"), R"({"service":"ghost"})");
    expect("unknown service, text", error,
           R"(asking for ghost: RPC error -32602: unknown service: ghost (data: {"service":"ghost"}))");
  } else {
    expect("unknown service", "answered", "refused");
  }

  const auto refused = client->service_status({.name = "gone"});
  expect("404, status", refused ? 0 : refused.error().http_status().value_or(0), 404);
  expect("404, kind", refused ? "none" : kind_of(refused.error()), "Transport");

  // The fake says "running" after the stop too, so the 300 ms run out, and the text names that
  // limit.
  const auto stuck = client->stop_and_wait("stuck", std::chrono::milliseconds(300));
  expect("stop timeout, failure", stuck ? "none" : failure_of(stuck.error()), "Timeout");
  expect("stop timeout, text", stuck ? "stopped" : stuck.error().text(), "stuck: stop timeout (300ms)");

  // The stop request sets the fake's flag, so a later status query reads "exited" with 2 restarts.
  const auto stopped = client->stop_and_wait("sleeper", std::chrono::milliseconds(5000));
  expect("stopped, state", stopped ? stopped->state.value_or("none") : stopped.error().text(), "exited");
  // -1 covers both a failure and an absent count, and neither can pass for 2.
  expect("stopped, restarts", stopped ? stopped->restarts.value_or(-1) : -1, 2);

  asio::io_context io;
  // Runs nothing until io.run(), which returns once the coroutine has ended. An exception that
  // leaves it arrives here as a pointer and is counted.
  asio::co_spawn(io, start_crashing(socket_path), [](std::exception_ptr error) {
    if (error) expect("coroutine", "threw", "returned");
  });
  io.run();

  std::cout << (mismatches == 0 ? "every value as expected" : "values differ") << '\n';
  return mismatches == 0 ? 0 : 1;
}
