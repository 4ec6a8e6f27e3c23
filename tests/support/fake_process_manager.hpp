#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/rpc_messages.hpp"
#include "zarn_proc_sdk/protocol/json_write.hpp"
#include "zarn_proc_sdk/protocol/methods.hpp"
#include "zarn_proc_sdk/protocol/rpc_error_code.hpp"

namespace zarn_test {

// One connection as the fake process manager saw it.
struct Exchange {
  std::size_t sequence = 0;  // order of acceptance, from 0
  bool probe = false;        // closed without sending a byte
  std::string raw{};         // every byte received
  std::string method{};
  std::string target{};
  unsigned version = 0;                                        // 11 for HTTP/1.1
  std::vector<std::pair<std::string, std::string>> headers{};  // names as sent, in order
  std::string body{};
  std::chrono::steady_clock::time_point received{};  // when the request was complete
  std::size_t answered = 0;                          // bytes of the answer the peer took
};

// How to answer one request.
struct Reply {
  std::string bytes{};                         // raw HTTP, sent as they are
  std::chrono::milliseconds delay{0};          // before the first byte
  std::chrono::milliseconds byte_interval{0};  // between bytes, to trickle
  std::size_t trickle_from = 0;                // bytes sent at once before trickling
  bool never_answer = false;                   // keep the connection open, silent
  // After `bytes`, these bytes again and again while the peer takes them
  // (up to 64 MiB in all).
  std::string endless{};
};

// An HTTP answer with a content-length body.
Reply http_reply(unsigned status, std::string_view reason, std::string_view body,
                 std::string_view content_type = "application/json");
// These bytes as they are.
Reply raw_reply(std::string bytes);
// Closes the connection after the request without a byte of answer.
Reply close_without_answer();
// A 200 answer carrying the JSON-RPC result `result_json` as it is, for
// results that no record would write.
Reply rpc_result(std::string_view result_json, std::uint64_t id = 1);
// A 200 answer carrying the JSON-RPC result written from its record.
template <zarn_proc_sdk::json::Record Output>
Reply rpc_result(const Output& result, std::uint64_t id = 1) {
  return rpc_result(std::string_view(zarn_proc_sdk::json::to_json(result)), id);
}
// A 200 answer carrying a JSON-RPC error object of one of the codes that
// JSON-RPC reserves, or (as a number) of one that it leaves to servers.
Reply rpc_error(zarn_proc_sdk::RpcErrorCode code, std::string_view message, std::uint64_t id = 1);
Reply rpc_error(std::int64_t code, std::string_view message, std::uint64_t id = 1);

// The JSON-RPC method of a request body, read loosely for scripting.
std::string method_of(const Exchange& exchange);

// A Unix-socket server that records each connection and answers requests
// with scripted raw bytes. It runs on a thread of its own.
class FakeProcessManager {
 public:
  using Script = std::function<Reply(const Exchange&)>;

  explicit FakeProcessManager(std::filesystem::path socket_path, Script script = {});
  ~FakeProcessManager();
  FakeProcessManager(const FakeProcessManager&) = delete;
  FakeProcessManager& operator=(const FakeProcessManager&) = delete;

  void set_script(Script script);
  [[nodiscard]] const std::filesystem::path& socket_path() const { return socket_path_; }
  // All connections so far, probes included, in the order they were
  // accepted. Waits (up to 5 s) until at least `at_least` connections ended
  // and none is still being read or answered (silent ones aside).
  [[nodiscard]] std::vector<Exchange> exchanges(std::size_t at_least = 0) const;
  // The connections that carried a request; waits for `at_least` of them.
  [[nodiscard]] std::vector<Exchange> requests(std::size_t at_least = 0) const;

  struct State;

 private:
  std::filesystem::path socket_path_;
  std::unique_ptr<State> state_;
};

// The replies to the calls of one method, in order.
struct MethodReplies {
  std::string method;
  std::vector<Reply> replies;
};
template <zarn_proc_sdk::methods::Listed Method>
MethodReplies on(Method method, std::vector<Reply> replies) {
  return {.method = std::string(method.name), .replies = std::move(replies)};
}

// Answers by JSON-RPC method: the n-th call of a method gets the n-th of its
// replies, the last one repeating; a method without replies gets a plain
// successful result.
std::function<Reply(const Exchange&)> by_method(std::vector<MethodReplies> replies);

// A fresh directory under the system's temporary directory, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace zarn_test
