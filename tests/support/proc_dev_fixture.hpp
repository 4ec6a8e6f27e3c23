#pragma once

// A zarn_proc_dev of its own for each test, on a socket in a fresh folder,
// with helpers to talk to it.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fake_process_manager.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"

namespace zarn_test {

class ProcDev : public testing::Test {
 protected:
  void SetUp() override {
    server_ = start_server();
    ASSERT_TRUE(wait_for_socket(socket(), std::chrono::seconds(10))) << read_file(output());
  }

  virtual std::vector<std::string> server_arguments() const { return {}; }

  std::unique_ptr<Background> start_server(ProcessOptions options = {}) {
    options.env["PLACEHOLDER_RECORD_DIR"] = dir_.path().string();
    std::vector<std::string> arguments{"--socket", socket()};
    for (const auto& argument : server_arguments()) arguments.push_back(argument);
    return std::make_unique<Background>(ZARN_PROC_DEV, arguments, options, output());
  }

  std::string socket() const { return (dir_.path() / "run" / "zarn_proc" / "rpc.sock").string(); }
  std::filesystem::path output() const { return dir_.path() / "zarn_proc_dev.out"; }
  std::filesystem::path log_of(const std::string& action) const {
    return dir_.path() / "run" / "zarn_proc" / "state" / (action + ".log");
  }
  // Where placeholders write what they were started with.
  std::filesystem::path record_of(const std::string& name, const char* kind = ".txt") const {
    return dir_.path() / (name + kind);
  }

  // The response body of one JSON-RPC call.
  std::string rpc(const std::string& method, const std::string& params) {
    return body_of(raw_exchange(
        socket(),
        rpc_post(fmt::format(R"({{"jsonrpc":"2.0","method":"{}","params":{},"id":{}}})", method, params, ++id_))));
  }

  static std::string result(const std::string& body) {
    const std::string prefix = R"({"jsonrpc":"2.0","result":)";
    if (!body.starts_with(prefix)) return "not a result: " + body;
    return body.substr(prefix.size(), body.rfind(",\"id\":") - prefix.size());
  }

  std::string status(const std::string& service) {
    return result(rpc("service.status", fmt::format(R"({{"name":"{}"}})", service)));
  }

  // Polls until the service reports `state`; returns the last status seen.
  std::string await_state(const std::string& service, const std::string& state,
                          std::chrono::milliseconds within = std::chrono::seconds(20)) {
    return await_status(service, fmt::format(R"("state":"{}")", state), within);
  }

  // Polls until the status holds `text`; returns the last status seen.
  std::string await_status(const std::string& service, const std::string& text,
                           std::chrono::milliseconds within = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    std::string seen;
    while (std::chrono::steady_clock::now() < deadline) {
      seen = status(service);
      if (seen.find(text) != std::string::npos) return seen;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return seen;
  }

  // Sets the actions, then the service with their names and `service_extra`
  // (more members of the service spec, each followed by a comma).
  void register_service(const std::string& name, const std::vector<std::string>& action_specs,
                        const std::string& service_extra = "") {
    std::string names;
    for (const auto& spec : action_specs) {
      ASSERT_EQ(result(rpc("action.set", fmt::format(R"({{"spec":{}}})", spec))), R"({"ok":true})");
      const auto at = spec.find(R"("name":")") + 8;
      if (!names.empty()) names += ',';
      names += fmt::format(R"("{}")", spec.substr(at, spec.find('"', at) - at));
    }
    ASSERT_EQ(
        result(rpc("service.set", fmt::format(R"({{"config":{{"context_name":"core","service":{{"actions":[{}],{})"
                                              R"("name":"{}"}}}}}})",
                                              names, service_extra, name))),
        R"({"ok":true})");
  }

  // A placeholder program under the action's own name, so that it records itself as such.
  std::string placeholder(const std::string& name) const {
    const auto bin = dir_.path() / "bin";
    std::filesystem::create_directories(bin);
    std::error_code ignored;
    std::filesystem::create_symlink(PLACEHOLDER, bin / name, ignored);
    return (bin / name).string();
  }

  // An action running the placeholder with `arguments` after "serve", and
  // `extra` (more members of the spec, each followed by a comma).
  std::string placeholder_spec(const std::string& name, const std::string& arguments = "",
                               const std::string& extra = "") const {
    return fmt::format(
        R"({{"env":{{"ZARN_LOG":"{}=debug"}},{}"interpreter":"exec","name":"{}","script":"{} serve{}{}"}})", name,
        extra, name, placeholder(name), arguments.empty() ? "" : " ", arguments);
  }

  static int pid_in(const std::string& status_text) { return number_in(status_text, "pid"); }

  static int number_in(const std::string& text, const std::string& key) {
    const auto at = text.find(fmt::format(R"("{}":)", key));
    return at == std::string::npos ? -1 : std::stoi(text.substr(at + key.size() + 3));
  }

  TempDir dir_;
  std::unique_ptr<Background> server_;
  int id_ = 0;
};

}  // namespace zarn_test
