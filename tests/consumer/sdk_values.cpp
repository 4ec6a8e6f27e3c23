// What a program that branches on failures gets from the library, against a
// fake process manager of its own: every value of an Error, the operations'
// outcomes, calls by name, stops and bounds, the descriptors that a program
// started meanwhile holds, the printing and the version. Prints each value
// it checks and ends with status 1 if one is not what the library promises.
//   sdk_values FOLDER    (where the fake's socket goes)
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <exception>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <zarn_proc_sdk/blocking_client.hpp>
#include <zarn_proc_sdk/factory.hpp>
#include <zarn_proc_sdk/lifecycle.hpp>
#include <zarn_proc_sdk/protocol/methods.hpp>
#include <zarn_proc_sdk/protocol/rpc_error_code.hpp>
#include <zarn_proc_sdk/protocol/states.hpp>
#include <zarn_proc_sdk/version.hpp>

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace sdk = zarn_proc_sdk;
using Protocol = asio::local::stream_protocol;

namespace {

// A process manager that answers by service name: "ghost" is unknown, with
// data; "invalid" gets other invalid params; "gone" gets a 404; "silent"
// gets no answer until the client goes; "stuck" runs whatever is asked; a
// "sleeper..." runs until it is stopped; "crashing" fails as it starts. Its
// descriptors are close-on-exec, so that a program started meanwhile holds
// only what the library gave it.
class FakeManager {
 public:
  explicit FakeManager(const std::string& path) : endpoint_(path), acceptor_(io_, endpoint_) {
    fcntl(acceptor_.native_handle(), F_SETFD, FD_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
  }

  // How many requests for "silent" it has held, the one it holds now included.
  [[nodiscard]] int silent_held() const { return silent_held_; }
  // Requests that named `service` so far.
  [[nodiscard]] int requests_for(const std::string& service) const {
    const std::lock_guard lock(mutex_);
    const auto found = requested_.find(service);
    return found == requested_.end() ? 0 : found->second;
  }
  // A blocked accept does not end when its socket is closed: a last
  // connection wakes it.
  ~FakeManager() {
    stopping_ = true;
    Protocol::socket last(io_);
    boost::system::error_code ignored;
    last.connect(endpoint_, ignored);
    thread_.join();
  }
  FakeManager(const FakeManager&) = delete;
  FakeManager& operator=(const FakeManager&) = delete;

 private:
  void serve() {
    for (;;) {
      boost::system::error_code ec;
      Protocol::socket socket(io_);
      // Accepted close-on-exec at once: a program started meanwhile must
      // hold nothing of the fake's.
      const int accepted = accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
      if (accepted < 0 || stopping_) return;
      socket.assign(Protocol(), accepted, ec);
      if (ec) return;
      boost::beast::flat_buffer buffer;
      http::request<http::string_body> request;
      http::read(socket, buffer, request, ec);
      if (ec) continue;  // a probe, closed without a request
      if (request.body().find(R"("name":"silent")") != std::string::npos) {
        ++silent_held_;
        char byte = 0;
        while (socket.read_some(asio::buffer(&byte, 1), ec) > 0) {  // until the client goes
        }
        continue;
      }
      auto [status, body] = answer(request.body());
      http::response<http::string_body> response{status, 11};
      response.set(http::field::content_type, "application/json");
      response.body() = body;
      response.prepare_payload();
      http::write(socket, response, ec);
    }
  }

  std::pair<http::status, std::string> answer(const std::string& body) {
    const auto has = [&](std::string_view part) { return body.find(part) != std::string::npos; };
    const auto name_at = body.find(R"("name":")");
    const std::string name =
        name_at == std::string::npos ? "" : body.substr(name_at + 8, body.find('"', name_at + 8) - name_at - 8);
    {
      const std::lock_guard lock(mutex_);
      ++requested_[name];
    }
    // Its answers, written as the fake's own: the envelope of JSON-RPC 2.0,
    // the library's codes and the methods by their declared names.
    const auto result = [](std::string value) {
      return std::pair{http::status::ok, fmt::format(R"({{"jsonrpc":"2.0","result":{},"id":1}})", value)};
    };
    const auto refusal = [](sdk::RpcErrorCode code, std::string_view message, std::string_view data = "") {
      return std::pair{http::status::ok,
                       fmt::format(R"({{"jsonrpc":"2.0","error":{{"code":{},"message":"{}"{}}},"id":1}})",
                                   std::to_underlying(code), message, data)};
    };
    const auto asks = [&](const auto& method) { return has(fmt::format(R"("method":"{}")", method.name)); };
    if (has(R"("name":"ghost")")) {
      return refusal(sdk::RpcErrorCode::InvalidParams, "unknown service: ghost", R"(,"data":{"service":"ghost"})");
    }
    if (name == "invalid") {
      return refusal(sdk::RpcErrorCode::InvalidParams, "invalid type: integer `1`, expected a string");
    }
    if (has(R"("name":"gone")")) return {http::status::not_found, "no such route"};
    if (asks(sdk::methods::service_stop)) {
      if (name.starts_with("sleeper")) stopped_.insert(name);
      return result(R"({"cancelled":1,"ok":true})");
    }
    if (asks(sdk::methods::service_restart)) return result(R"({"job_id":1,"ok":true})");
    const bool status = asks(sdk::methods::service_status);
    if (status && has(R"("name":"crashing")")) return result(R"({"state":"failed"})");
    if (status && stopped_.contains(name)) {
      return result(R"({"name":")" + name + R"(","restarts":2,"state":"exited"})");
    }
    if (status) return result(R"({"state":"running","pid":5})");
    return result(R"({"ok":true})");
  }

  asio::io_context io_;
  Protocol::endpoint endpoint_;
  Protocol::acceptor acceptor_;
  std::atomic<bool> stopping_ = false;
  std::atomic<int> silent_held_ = 0;
  std::set<std::string> stopped_;  // only the fake's thread reads and writes it
  mutable std::mutex mutex_;
  std::map<std::string, int> requested_;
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

// As the manual recommends: the code, and the message as the process manager sent it.
bool is_unknown_service(const sdk::Error& error) {
  return error.rpc_code() == std::to_underlying(sdk::RpcErrorCode::InvalidParams) &&
         error.rpc_message().starts_with("unknown service");
}

// What a program started now holds of this process's descriptors: their
// numbers and what they lead to.
std::map<int, std::string> held_by_a_program() {
  char program[] = "/bin/sleep";
  char seconds[] = "30";
  char* argv[] = {program, seconds, nullptr};
  pid_t pid = 0;
  std::map<int, std::string> held;
  if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) return {{-1, "no program started"}};
  // Only what it shares with this process: while it loads, the program holds
  // files of its own too.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    const std::string fd = entry.path().filename().string();
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (target == std::filesystem::read_symlink("/proc/self/fd/" + fd, ec).string())
      held.emplace(std::stoi(fd), target);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return held;
}

// Counts the lines it is given; made for one call.
class LineCounter final : public sdk::Reporter {
 public:
  explicit LineCounter(int& lines) : lines_(lines) {}
  void line(std::string_view /*text*/) override { ++lines_; }

 private:
  int& lines_;
};

class ThrowingReporter final : public sdk::Reporter {
 public:
  void line(std::string_view /*text*/) override { throw std::runtime_error("the log is full"); }
};

// The coroutine forms: a registration that fails as it starts, with a reporter left out.
asio::awaitable<void> start_crashing(std::string socket_path) {
  auto client = co_await sdk::connect(socket_path);
  if (!client) {
    expect("coroutine connect", client.error(), "(connected)");
    co_return;
  }
  sdk::ServiceDefinition definition("core", "crashing", "", "", "");
  definition.add_action(sdk::ActionSpec::create("crashing", "/bin/false"));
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
  // The name alone: nothing in the co_await expression to destroy.
  auto status = co_await client->service_status("crashing");
  expect("coroutine call by name", status ? status->state.value_or("none") : status.error().text(), "failed");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: sdk_values FOLDER\n";
    return 2;
  }
  const std::string socket_path = (std::filesystem::path(argv[1]) / "fake.sock").string();
  std::filesystem::remove(socket_path);
  FakeManager fake(socket_path);

  expect(
      "version", sdk::version(),
      fmt::format("{}.{}.{}", ZARN_PROC_SDK_VERSION_MAJOR, ZARN_PROC_SDK_VERSION_MINOR, ZARN_PROC_SDK_VERSION_PATCH));

  const auto missing = sdk::BlockingClient::connect(argv[1] + std::string("/none.sock"));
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

  const auto stuck = client->stop_and_wait("stuck", std::chrono::milliseconds(300));
  expect("stop timeout, failure", stuck ? "none" : failure_of(stuck.error()), "Timeout");
  expect("stop timeout, text", stuck ? "stopped" : stuck.error().text(), "stuck: stop timeout (300ms)");

  const auto stopped = client->stop_and_wait("sleeper", std::chrono::milliseconds(5000));
  expect("stopped, state", stopped ? stopped->state.value_or("none") : stopped.error().text(), "exited");
  expect("stopped, restarts", stopped ? stopped->restarts.value_or(-1) : -1, 2);

  // Section: which invalid params mean an unknown service.
  const auto by_name = client->service_status("ghost");
  expect("unknown service, message", by_name ? "answered" : std::string(by_name.error().rpc_message()),
         "unknown service: ghost");
  expect("unknown service, told", !by_name && is_unknown_service(by_name.error()), true);
  const auto invalid = client->service_status("invalid");
  expect("other invalid params, code", invalid ? 0 : invalid.error().rpc_code().value_or(0),
         std::to_underlying(sdk::RpcErrorCode::InvalidParams));
  expect("other invalid params, told", !invalid && is_unknown_service(invalid.error()), false);

  // Section: an exchange over its limit.
  auto impatient = sdk::BlockingClient::connect(socket_path, {.exchange_limit = std::chrono::milliseconds(300)});
  if (!impatient) {
    std::cout << "cannot connect: " << impatient.error() << '\n';
    return 1;
  }
  const auto timed_out = impatient->service_status("silent");
  expect("exchange over its limit, text", timed_out ? "answered" : timed_out.error().text(),
         "Transport error: Request failed: timed out after 300ms");
  expect("exchange over its limit, kind", timed_out ? "none" : kind_of(timed_out.error()), "Transport");
  expect("exchange over its limit, failure", timed_out ? "none" : failure_of(timed_out.error()), "Timeout");
  expect("exchange over its limit, ETIMEDOUT", !timed_out && timed_out.error().os_error() == std::errc::timed_out,
         true);

  // Sections: a stop ends a call at once; a program started meanwhile holds
  // none of the client's descriptors.
  const auto before = held_by_a_program();
  std::stop_source stop;
  std::optional<sdk::Result<sdk::ServiceStatusOutput>> stopped_call;
  std::thread caller([&] { stopped_call = client->service_status("silent", stop.get_token()); });
  for (int i = 0; i < 2000 && fake.silent_held() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto during = held_by_a_program();
  for (const auto& [fd, target] : during) {
    if (!before.contains(fd)) std::cout << "  held by the program: " << fd << " " << target << '\n';
  }
  const auto asked = std::chrono::steady_clock::now();
  stop.request_stop();
  caller.join();
  expect("program started during a call holds none of its descriptors", during == before, true);
  expect("stopped call, failure", stopped_call && !*stopped_call ? failure_of(stopped_call->error()) : "none",
         "Cancelled");
  expect("stopped call, at once", std::chrono::steady_clock::now() - asked < std::chrono::seconds(5), true);

  // Section: the longest duration is no deadline; a negative one is refused
  // before anything is sent.
  const auto longest = client->stop_and_wait("sleeper-long", std::chrono::seconds::max());
  expect("longest timeout, state", longest ? longest->state.value_or("none") : longest.error().text(), "exited");
  const auto negative = client->stop_and_wait("sleeper-negative", std::chrono::seconds(-5));
  expect("negative timeout, failure", negative ? "none" : failure_of(negative.error()), "InvalidArgument");
  expect("negative timeout, text", negative ? "stopped" : negative.error().text(),
         "sleeper-negative: negative stop timeout (-5s)");
  expect("negative timeout, requests sent", fake.requests_for("sleeper-negative"), 0);

  // Reporters: a temporary one, one that throws.
  int lines = 0;
  const auto reported = client->stop_and_wait("sleeper-reported", std::chrono::seconds(5), LineCounter(lines));
  expect("temporary reporter, lines", reported ? lines : -1, 1);
  const auto thrown = client->stop_and_wait("sleeper-thrown", std::chrono::seconds(5), ThrowingReporter());
  expect("reporter that throws, failure", thrown ? "none" : failure_of(thrown.error()), "ReporterFailed");
  expect("reporter that throws, text", thrown ? "stopped" : thrown.error().text(), "the log is full");

  // A client moved into another takes over its socket and limits.
  *impatient = std::move(*client);
  const auto moved = impatient->service_status("sleeper-long");
  expect("moved client, state", moved ? moved->state.value_or("none") : moved.error().text(), "exited");

  // The kinds print as their names, on a stream and in fmt.
  expect("kind in fmt", fmt::format("[{:>12}]", sdk::RpcClientError::Transport), "[   Transport]");
  expect("failure on a stream", sdk::OperationFailure::Cancelled, "Cancelled");

  asio::io_context io;
  asio::co_spawn(io, start_crashing(socket_path), [](std::exception_ptr error) {
    if (error) expect("coroutine", "threw", "returned");
  });
  io.run();

  std::cout << (mismatches == 0 ? "every value as expected" : "values differ") << '\n';
  return mismatches == 0 ? 0 : 1;
}
