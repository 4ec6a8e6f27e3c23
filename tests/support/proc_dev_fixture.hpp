#pragma once

// A zarn_proc_dev of its own for each test, on a socket in a fresh folder,
// with helpers that talk to it in the protocol's records and methods: params
// are written and answers read by the library's JSON writer and reader, so
// that no parsing of the test's own can hide what the server said.
#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fake_process_manager.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"
#include "support/rpc_messages.hpp"
#include "zarn_proc_sdk/protocol/envelope.hpp"
#include "zarn_proc_sdk/protocol/json_read.hpp"
#include "zarn_proc_sdk/protocol/json_write.hpp"
#include "zarn_proc_sdk/protocol/methods.hpp"
#include "zarn_proc_sdk/protocol/service_records.hpp"

namespace zarn_proc_sdk {

// A failed expectation shows a record as its JSON text.
template <json::Record T>
void PrintTo(const T& record, std::ostream* out) {
  *out << json::to_json(record);
}

}  // namespace zarn_proc_sdk

namespace zarn_test {

// The result record of a call, or why there is none: the JSON-RPC error's
// message, or what was wrong with the answer.
template <class Output>
using Answer = std::expected<Output, std::string>;

// Reads the JSON-RPC response body to request `id` into the result record of its method.
template <class Output>
Answer<Output> decode_answer(const std::string& body, std::uint64_t id) {
  const auto response = zarn_proc_sdk::json::read<zarn_proc_sdk::JsonRpcResponse>(body);
  if (!response)
    return std::unexpected(fmt::format("not a JSON-RPC response ({}): {}", response.error().message, body));
  if (response->jsonrpc != zarn_proc_sdk::jsonrpc_version)
    return std::unexpected("not a JSON-RPC 2.0 response: " + body);
  if (response->id != id) return std::unexpected(fmt::format("an answer to another request than {}: {}", id, body));
  if (response->error) return std::unexpected(response->error->message);
  if (!response->result) return std::unexpected("neither result nor error: " + body);
  auto output = zarn_proc_sdk::json::read<Output>(response->result->text);
  if (!output) return std::unexpected(fmt::format("unexpected result ({}): {}", output.error().message, body));
  return std::move(*output);
}

// How many times `part` stands in `text`, none overlapping the one before.
inline std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

class ProcDev : public testing::Test {
 protected:
  using Status = zarn_proc_sdk::ServiceStatusOutput;

  void SetUp() override {
    server_ = start_server();
    ASSERT_TRUE(wait_for_socket(socket(), std::chrono::seconds(10))) << read_file(output());
  }

  virtual std::vector<std::string> server_arguments() const { return {}; }

  // How the server holds each run's processes: in its process group alone
  // (--process-groups), or in a cgroup of its own where the kernel lets it.
  enum class Holding { process_groups, cgroups };
  // ZARN_TEST_HOLDING=cgroups asks for cgroups, so that the same tests run
  // in both ways.
  static Holding holding_from_environment() {
    const char* wanted = std::getenv("ZARN_TEST_HOLDING");
    return wanted != nullptr && std::string_view(wanted) == "cgroups" ? Holding::cgroups : Holding::process_groups;
  }

  // The server, started in the cgroup `in_cgroup` (a folder of the cgroup2
  // hierarchy) when one is given, else in the test's own; through the
  // program `wrapper` (its words, which end where the server's begin) when
  // one is given, which becomes the server under the same pid.
  std::unique_ptr<Background> start_server(ProcessOptions options = {},
                                           const std::optional<std::filesystem::path>& in_cgroup = {},
                                           const std::vector<std::string>& wrapper = {}) {
    options.env["PLACEHOLDER_RECORD_DIR"] = dir_.path().string();
    std::vector<std::string> arguments{"--socket", socket()};
    if (holding_ == Holding::process_groups) arguments.emplace_back("--process-groups");
    for (const auto& argument : server_arguments()) arguments.push_back(argument);
    if (!in_cgroup && wrapper.empty()) return std::make_unique<Background>(ZARN_PROC_DEV, arguments, options, output());
    arguments.insert(arguments.begin(), ZARN_PROC_DEV);
    arguments.insert(arguments.begin(), wrapper.begin(), wrapper.end());
    if (!in_cgroup) {
      const std::string program = arguments.front();
      arguments.erase(arguments.begin());
      return std::make_unique<Background>(program, arguments, options, output());
    }
    // The shell joins the cgroup and becomes the server, under the same pid.
    arguments.insert(arguments.begin(), {"-c", R"(echo $$ > "$0/cgroup.procs" && exec "$@")", in_cgroup->string()});
    return std::make_unique<Background>("/bin/sh", arguments, options, output());
  }

  std::string socket() const { return (dir_.path() / "run" / "zarn_proc" / "rpc.sock").string(); }
  // A socket path of the test's own, `name`.sock in its folder.
  std::string sock(const std::string& name) const { return (dir_.path() / (name + ".sock")).string(); }
  std::filesystem::path output() const { return dir_.path() / "zarn_proc_dev.out"; }
  std::filesystem::path log_of(const std::string& action) const {
    return dir_.path() / "run" / "zarn_proc" / "state" / (action + ".log");
  }
  // Where placeholders write what they were started with.
  std::filesystem::path record_of(const std::string& name, const char* kind = ".txt") const {
    return dir_.path() / (name + kind);
  }
  // The record of the placeholder `name` once process `pid` has written it
  // (a status may say running before a loaded machine ran that far); empty
  // after `within`.
  std::map<std::string, std::string> await_record(const std::string& name, int pid,
                                                  std::chrono::milliseconds within = std::chrono::seconds(20)) const {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
      auto record = read_record(record_of(name));
      if (record["pid"] == std::to_string(pid)) return record;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
  }

  // ---- Calls ----

  // The response body of one call whose params are `params_json` as it is,
  // for input that no record would write.
  std::string rpc_body(const std::string& method, const std::string& params_json) {
    return body_of(raw_exchange(socket(), rpc_post(rpc_request(method, params_json, ++id_))));
  }

  // The id of the last call sent.
  int last_id() const { return id_; }

  // One call with params as text.
  template <class Output>
  Answer<Output> call_json(const std::string& method, const std::string& params_json) {
    const auto body = rpc_body(method, params_json);
    return decode_answer<Output>(body, static_cast<std::uint64_t>(id_));
  }

  // One call of `method` (of zarn_proc_sdk::methods::all) with params from its record.
  template <zarn_proc_sdk::methods::Listed Method>
  Answer<typename Method::Output> call(Method method, const typename Method::Input& params) {
    const auto id = static_cast<std::uint64_t>(++id_);
    return decode_answer<typename Method::Output>(
        body_of(raw_exchange(socket(), rpc_post(rpc_request(method, params, id)))), id);
  }

  // The service's status; a call that fails is a failure of the test, with an empty status.
  Status status(const std::string& service) { return expect_answer(status_answer(service)); }

  Answer<Status> status_answer(const std::string& service) {
    return call(zarn_proc_sdk::methods::service_status, {.name = service});
  }

  // The message of the error that a status call ends in ("" when it succeeds).
  std::string status_error(const std::string& service) {
    const auto answer = status_answer(service);
    return answer ? std::string() : answer.error();
  }

  zarn_proc_sdk::ServiceRestartOutput restart(const std::string& service) {
    return expect_answer(call(zarn_proc_sdk::methods::service_restart, {.name = service}));
  }

  zarn_proc_sdk::ServiceStopOutput stop(const std::string& service) {
    return expect_answer(call(zarn_proc_sdk::methods::service_stop, {.name = service}));
  }

  // Polls (up to `within`) until `done` holds of the status; returns the last status seen.
  Status await_status(const std::string& service, const std::function<bool(const Status&)>& done,
                      std::chrono::milliseconds within = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    Status seen;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto answer = status_answer(service)) {
        seen = std::move(*answer);
        if (done(seen)) return seen;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return seen;
  }

  // Polls until the service reports `state`; returns the last status seen.
  Status await_state(const std::string& service, const std::string& state,
                     std::chrono::milliseconds within = std::chrono::seconds(20)) {
    return await_status(
        service, [&](const Status& seen) { return seen.state == state; }, within);
  }

  // Polls until the service is `state` after `restarts` restarts.
  Status await_restarts(const std::string& service, std::int64_t restarts, const std::string& state = "running",
                        std::chrono::milliseconds within = std::chrono::seconds(20)) {
    return await_status(
        service, [&](const Status& seen) { return seen.restarts == restarts && seen.state == state; }, within);
  }

  static int pid_of(const Status& status) { return static_cast<int>(status.pid.value_or(-1)); }

  // The pid of the service's process once it runs and the placeholder
  // `name` it runs has recorded itself, and so has its signals in hand (a
  // service may count as running before that on a loaded machine); -1 if
  // not within 20 s.
  int await_serving(const std::string& service, const std::string& name) {
    const int pid = pid_of(await_state(service, "running"));
    if (pid <= 0 || await_record(name, pid).empty()) return -1;
    return pid;
  }

  // ---- Registration ----

  void set_action(const zarn_proc_sdk::ActionSpec& spec) {
    const auto answer = call(zarn_proc_sdk::methods::action_set, {.spec = spec});
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_TRUE(answer->ok) << zarn_proc_sdk::json::to_json(spec);
  }

  // Sets the actions, then the service "core"/`name` with their names and
  // what else `service` holds.
  void register_service(const std::string& name, const std::vector<zarn_proc_sdk::ActionSpec>& actions,
                        zarn_proc_sdk::ServiceSpec service = {}) {
    std::vector<std::string> names;
    for (const auto& spec : actions) {
      ASSERT_NO_FATAL_FAILURE(set_action(spec));
      names.push_back(spec.name);
    }
    service.name = name;
    service.actions = names;
    const zarn_proc_sdk::ServiceSetInput input{.config = {.context_name = "core", .service = service}};
    const auto answer = call(zarn_proc_sdk::methods::service_set, input);
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_TRUE(answer->ok);
  }

  // ---- Programs ----

  // A placeholder program under the action's own name, so that it records itself as such.
  std::string placeholder(const std::string& name) const {
    const auto bin = dir_.path() / "bin";
    std::filesystem::create_directories(bin);
    std::error_code ignored;
    std::filesystem::create_symlink(PLACEHOLDER, bin / name, ignored);
    return (bin / name).string();
  }

  // An action with only its name and command line.
  static zarn_proc_sdk::ActionSpec action(const std::string& name, const std::string& script) {
    zarn_proc_sdk::ActionSpec spec;
    spec.name = name;
    spec.script = script;
    return spec;
  }

  // An action running the placeholder with `arguments` after "serve"; the
  // test adds what else it needs to the spec.
  zarn_proc_sdk::ActionSpec placeholder_spec(const std::string& name, const std::string& arguments = "") const {
    auto spec = action(name, placeholder(name) + " serve" + (arguments.empty() ? "" : " ") + arguments);
    spec.env = std::map<std::string, std::string>{{"ZARN_LOG", name + "=debug"}};
    spec.interpreter = "exec";
    return spec;
  }

  Holding holding_ = holding_from_environment();
  TempDir dir_;
  std::unique_ptr<Background> server_;
  int id_ = 0;

 private:
  template <class Output>
  static Output expect_answer(Answer<Output> answer) {
    if (!answer) {
      ADD_FAILURE() << "the call failed: " << answer.error();
      return Output{};
    }
    return std::move(*answer);
  }
};

}  // namespace zarn_test
