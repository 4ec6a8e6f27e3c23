/*
 * Runs an HTTP server on a Unix socket in a thread of its own, records what each connection sent
 * and answers with bytes that a script chooses. `accept_loop` numbers a connection and spawns
 * `serve`, which reads one request, asks the script for a reply, records the exchange and hands
 * the reply to `send_answer`. The test's thread and the server's thread meet in `State`, whose
 * mutex guards the script, the records and the counters. `exchanges` and `requests` poll those
 * counters until the connections have settled. The reply builders and `by_method` produce what a
 * script returns.
 */
#include "support/fake_process_manager.hpp"

#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

namespace zarn_test {

namespace asio = boost::asio;
namespace sdk = zarn_proc_sdk;
namespace http = boost::beast::http;
using Protocol = asio::local::stream_protocol;
using boost::system::error_code;

// The content length is counted from `body` in bytes, so the header matches whatever is passed.
Reply http_reply(unsigned status, std::string_view reason, std::string_view body, std::string_view content_type) {
  return {.bytes = fmt::format("HTTP/1.1 {} {}\r\ncontent-type: {}\r\ncontent-length: {}\r\n\r\n{}", status, reason,
                               content_type, body.size(), body)};
}

Reply raw_reply(std::string bytes) {
  Reply reply;
  reply.bytes = std::move(bytes);
  return reply;
}

// With no bytes to send, `serve` goes straight on to shutting down and closing the connection.
Reply close_without_answer() { return Reply{}; }

Reply rpc_result(std::string_view result_json, std::uint64_t id) {
  return http_reply(200, "OK", rpc_result_body(result_json, id));
}

Reply rpc_error(sdk::RpcErrorCode code, std::string_view message, std::uint64_t id) {
  return rpc_error(code_of(code), message, id);
}

Reply rpc_error(std::int64_t code, std::string_view message, std::uint64_t id) {
  return http_reply(200, "OK", rpc_error_body(code, message, id));
}

// Gives an empty string when the body is not JSON, not an object, or has no string under "method",
// so a script can be asked about a malformed request too.
std::string method_of(const Exchange& exchange) {
  error_code ec;
  const auto value = boost::json::parse(exchange.body, ec);
  if (ec || !value.is_object()) return {};
  const auto* method = value.as_object().if_contains("method");
  return method != nullptr && method->is_string() ? std::string(method->as_string()) : std::string{};
}

// The script is held by a shared pointer because `State::answer` copies the function for each
// request: the copies must share one set of call counters. If a method is listed twice, the later
// entry replaces the earlier one.
std::function<Reply(const Exchange&)> by_method(std::vector<MethodReplies> replies) {
  struct Script {
    std::mutex mutex;
    std::map<std::string, std::vector<Reply>> replies;
    std::map<std::string, std::size_t> calls;
  };
  auto script = std::make_shared<Script>();
  for (auto& [method, answers] : replies) script->replies.insert_or_assign(std::move(method), std::move(answers));
  return [script](const Exchange& exchange) {
    const std::string method = method_of(exchange);
    const std::lock_guard lock(script->mutex);
    const std::size_t call = script->calls[method]++;
    const auto found = script->replies.find(method);
    if (found != script->replies.end() && !found->second.empty()) {
      // The index stops at the last reply: with two replies, calls 0, 1, 2 and 3 get replies 0, 1,
      // 1 and 1.
      return found->second[std::min(call, found->second.size() - 1)];
    }
    if (method == sdk::methods::service_restart.name) {
      return rpc_result(sdk::ServiceRestartOutput{.job_id = 1, .ok = true});
    }
    if (method == sdk::methods::service_stop.name)
      return rpc_result(sdk::ServiceStopOutput{.cancelled = 0, .ok = true});
    if (method == sdk::methods::service_status.name) {
      return rpc_result(sdk::ServiceStatusOutput{.pid = 1, .state = "running"});
    }
    return rpc_result(sdk::ActionSetOutput{.ok = true});
  };
}

// What the server's thread and the test's thread share. `io` is declared first so that it is
// destroyed last, after the acceptor and the silent sockets that depend on it.
struct FakeProcessManager::State {
  asio::io_context io;
  Protocol::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex mutex;
  Script script;
  std::vector<Exchange> exchanges;
  std::size_t accepted = 0;
  std::size_t answering = 0;                              // answers being sent
  std::vector<std::shared_ptr<Protocol::socket>> silent;  // never answered, kept open

  // Keeps a connection that ended, or one about to be answered.
  void record(Exchange exchange, bool to_answer = false) {
    const std::lock_guard lock(mutex);
    exchanges.push_back(std::move(exchange));
    if (to_answer) ++answering;
  }

  // Looks the exchange up by its number, since other connections may have been recorded after it
  // while its answer was being sent.
  void end_answer(std::size_t sequence, std::size_t answered) {
    const std::lock_guard lock(mutex);
    --answering;
    for (auto& exchange : exchanges) {
      if (exchange.sequence == sequence) exchange.answered = answered;
    }
  }

  // The script is copied under the lock and called outside it, so a slow script does not block
  // `set_script`, and replacing the script does not destroy the one that is running.
  Reply answer(const Exchange& exchange) {
    Script current;
    {
      const std::lock_guard lock(mutex);
      current = script;
    }
    if (!current) return rpc_result("{}");
    return current(exchange);
  }
};

namespace {

// Sends a reply as it says; returns how many bytes the peer took.
asio::awaitable<std::size_t> send_answer(Protocol::socket& socket, const Reply& reply) {
  asio::steady_timer timer(socket.get_executor());
  error_code ec;
  std::size_t answered = 0;
  const auto send = [&](std::string_view bytes) -> asio::awaitable<bool> {
    answered += co_await asio::async_write(socket, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  };
  if (reply.delay.count() > 0) {
    timer.expires_after(reply.delay);
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  const std::string_view bytes = reply.bytes;
  if (reply.byte_interval.count() > 0) {
    // With 10 bytes and `trickle_from` 4, the first 4 go out at once and the other 6 one by one,
    // with a pause after each. A `trickle_from` beyond the end sends everything at once.
    if (!co_await send(bytes.substr(0, reply.trickle_from))) co_return answered;
    for (std::size_t i = reply.trickle_from; i < bytes.size(); ++i) {
      if (!co_await send(bytes.substr(i, 1))) co_return answered;
      timer.expires_after(reply.byte_interval);
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  } else if (!co_await send(bytes)) {
    co_return answered;
  }
  if (!reply.endless.empty()) {
    // The text is repeated into a block of at least 64 KiB to keep the number of writes low. The
    // limit is checked between blocks, so the total can pass it by less than one block.
    std::string block;
    while (block.size() < 64 * 1024) block += reply.endless;
    constexpr std::size_t most = 64 * 1024 * 1024;
    while (answered < most && co_await send(block)) {
    }
  }
  co_return answered;
}

// Serves a single request per connection. A path that returns must first record the exchange,
// because `exchanges` waits until there are as many records as accepted connections.
asio::awaitable<void> serve(FakeProcessManager::State* state, Protocol::socket socket, std::size_t sequence) {
  auto shared_socket = std::make_shared<Protocol::socket>(std::move(socket));
  Exchange exchange;
  exchange.sequence = sequence;
  boost::beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  error_code ec;
  for (;;) {
    auto space = buffer.prepare(4096);
    const std::size_t n = co_await shared_socket->async_read_some(space, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // An end or error before the first byte marks a probe; after some bytes it is a request cut
      // short, kept with its raw bytes.
      exchange.probe = exchange.raw.empty();
      state->record(std::move(exchange));
      co_return;
    }
    buffer.commit(n);
    // The new bytes are the last `n` of the buffer, as bytes that the parser left unused may stand
    // before them.
    exchange.raw.append(static_cast<const char*>(buffer.data().data()) + buffer.size() - n, n);
    // One `put` may stop after the header, so the parser is fed until it is done, wants more input
    // or takes nothing.
    while (buffer.size() > 0 && !parser.is_done()) {
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec == http::error::need_more) {
        ec = {};
        break;
      }
      if (ec) {
        // Input that is not HTTP is recorded with its raw bytes alone, and the connection closes
        // as the coroutine ends.
        state->record(std::move(exchange));
        co_return;
      }
      if (used == 0) break;
    }
    if (parser.is_done()) break;
  }

  const auto& request = parser.get();
  exchange.method = std::string(request.method_string());
  exchange.target = std::string(request.target());
  exchange.version = request.version();
  for (const auto& field : request) {
    exchange.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  exchange.body = request.body();
  exchange.received = std::chrono::steady_clock::now();
  const Reply reply = state->answer(exchange);
  // The record and the count of pending answers change under one lock, so `exchanges` cannot see
  // this request as finished before its answer is.
  state->record(exchange, !reply.never_answer);

  if (reply.never_answer) {
    const std::lock_guard lock(state->mutex);
    // Keeping the socket here stops it from closing when the coroutine returns; the peer sees an
    // open, silent connection until the server is destroyed.
    state->silent.push_back(shared_socket);
    co_return;
  }
  const std::size_t answered = co_await send_answer(*shared_socket, reply);
  state->end_answer(sequence, answered);
  shared_socket->shutdown(Protocol::socket::shutdown_send, ec);
  shared_socket->close(ec);
}

asio::awaitable<void> accept_loop(FakeProcessManager::State* state) {
  for (;;) {
    error_code ec;
    Protocol::socket socket = co_await state->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    // Closing the acceptor makes the pending accept fail, which ends the loop.
    if (ec) co_return;
    std::size_t sequence = 0;
    {
      const std::lock_guard lock(state->mutex);
      sequence = state->accepted++;
    }
    asio::co_spawn(state->io, serve(state, std::move(socket), sequence), asio::detached);
  }
}

}  // namespace

// A file left at the path is removed first, since binding to an existing path fails. The socket
// already listens when the constructor returns, so a client can connect at once.
FakeProcessManager::FakeProcessManager(std::filesystem::path socket_path, Script script)
    : socket_path_(std::move(socket_path)), state_(std::make_unique<State>()) {
  state_->script = std::move(script);
  std::filesystem::remove(socket_path_);
  Protocol::endpoint endpoint(socket_path_.string());
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  asio::co_spawn(state_->io, accept_loop(state_.get()), asio::detached);
  state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

FakeProcessManager::~FakeProcessManager() {
  // The sockets belong to the server's thread, so closing them is posted there. Stopping `io`
  // makes `run` return even while connections are still waiting, and the join must come before
  // `state_` is destroyed.
  asio::post(state_->io, [state = state_.get()] {
    error_code ec;
    state->acceptor.close(ec);
    const std::lock_guard lock(state->mutex);
    for (auto& socket : state->silent) socket->close(ec);
    state->io.stop();
  });
  state_->thread.join();
  std::error_code ignored;
  std::filesystem::remove(socket_path_, ignored);
}

void FakeProcessManager::set_script(Script script) {
  const std::lock_guard lock(state_->mutex);
  state_->script = std::move(script);
}

std::vector<Exchange> FakeProcessManager::exchanges(std::size_t at_least) const {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    {
      const std::lock_guard lock(state_->mutex);
      const std::size_t ended = state_->exchanges.size();
      // Silent connections count as ended, because they are recorded without a pending answer.
      // After 5 seconds whatever has been recorded is returned, settled or not.
      const bool settled = ended >= state_->accepted && ended >= at_least && state_->answering == 0;
      if (settled || std::chrono::steady_clock::now() > give_up) {
        auto found = state_->exchanges;
        // Records are stored in the order in which requests ended, so they are sorted back into
        // the order of acceptance.
        std::sort(found.begin(), found.end(),
                  [](const Exchange& a, const Exchange& b) { return a.sequence < b.sequence; });
        return found;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::vector<Exchange> FakeProcessManager::requests(std::size_t at_least) const {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    std::vector<Exchange> found;
    // This call has its own wait of up to 5 seconds, so the whole wait can come close to 10.
    for (auto& exchange : exchanges()) {
      if (!exchange.probe) found.push_back(std::move(exchange));
    }
    if (found.size() >= at_least || std::chrono::steady_clock::now() > give_up) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zarn-test-XXXXXX").string();
  // `mkdtemp` replaces the X's in place, so the pattern must be a writable string; afterwards it
  // holds the real path.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace zarn_test
