#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "zarn_proc_sdk/openrpc_client.hpp"
#include "zarn_proc_sdk/service_records.hpp"

// The actions and services that the development process manager holds, and
// the processes it runs for them.
namespace zarn_proc_dev {

namespace asio = boost::asio;
namespace sdk = zarn_proc_sdk;

// How long new processes must stay up, by default, before their service counts as running.
inline constexpr std::chrono::milliseconds default_startup_grace{200};
// Used when an action names no stop timeout.
inline constexpr std::chrono::milliseconds default_stop_timeout{5000};

class Supervisor {
 public:
  // Action logs go to `log_dir`.
  Supervisor(asio::any_io_executor executor, std::filesystem::path log_dir,
             std::chrono::milliseconds startup_grace = default_startup_grace);

  sdk::ActionSetOutput set_action(sdk::ActionSetInput input);
  sdk::ServiceSetOutput set_service(sdk::ServiceSetInput input);
  // The error is the text for an unknown service.
  std::expected<sdk::ServiceRestartOutput, std::string> restart(const sdk::ServiceRestartInput& input);
  std::expected<sdk::ServiceStopOutput, std::string> stop(const sdk::ServiceStopInput& input);
  std::expected<sdk::ServiceStatusOutput, std::string> status(const sdk::ServiceStatusInput& input) const;

  // A child process ended (from SIGCHLD).
  void child_exited(pid_t pid, int wait_status);

  // Stops every service and waits until no process is left.
  asio::awaitable<void> shutdown();
  // Kills every process at once.
  void kill_all();

 private:
  struct Process {
    std::string action;
    pid_t pid = 0;
    int stop_signal = 0;
    std::chrono::milliseconds stop_timeout{};
    bool alive = true;
  };
  struct Service {
    sdk::ServiceConfig config;
    std::string state = "created";
    std::int64_t run_id = 0;
    std::int64_t restarts = 0;
    std::uint64_t generation = 0;  // changes with every restart and stop
    bool stopping = false;
    std::vector<Process> processes;

    // How many of its processes still run.
    [[nodiscard]] std::int64_t alive() const;
  };

  asio::awaitable<void> restart_job(std::string name, std::uint64_t generation);
  asio::awaitable<void> stop_job(std::string name, std::uint64_t generation, std::string final_state);
  asio::awaitable<void> stop_processes(std::string name);
  bool start_processes(Service& service);
  void fail(Service& service, const std::string& action, const std::string& reason);
  void log(const std::string& action, const std::string& line) const;
  [[nodiscard]] std::filesystem::path log_path(const std::string& action) const;

  asio::any_io_executor executor_;
  std::filesystem::path log_dir_;
  std::chrono::milliseconds startup_grace_;
  std::map<std::string, sdk::ActionSpec> actions_;
  std::map<std::string, Service> services_;
  std::int64_t next_job_ = 1;
};

}  // namespace zarn_proc_dev
