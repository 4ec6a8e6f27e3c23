#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zarn_proc_sdk/error.hpp"
#include "zarn_proc_sdk/openrpc_client.hpp"
#include "zarn_proc_sdk/service_records.hpp"

// Operations that bring a service up or down and wait until the process
// manager reports that it got there.
namespace zarn_proc_sdk {

using Clock = std::chrono::steady_clock;

// Time between two status queries while waiting.
inline constexpr std::chrono::milliseconds poll_interval{500};

// Where the operations report to: result lines, and how long they have been
// waiting so far.
class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual void line(std::string_view text) = 0;
  // Called before each status query of a wait; `goal` says what is awaited.
  virtual void waiting(std::string_view /*goal*/, Clock::duration /*elapsed*/) {}
};

// Registers the actions and the service, restarts the service, then polls
// until it is "running" or "ok" (success: "<name> started (pid: ...)"),
// "failed" or "error", or `timeout` has passed since the restart answered.
[[nodiscard]] asio::awaitable<std::expected<void, Error>> start_and_wait(
    const ProcessManagerClient& client, ServiceConfig config, std::vector<ActionSpec> action_specs,
    std::string service_name, std::chrono::seconds timeout, Reporter& reporter);

// The wait of start_and_wait, from now on.
[[nodiscard]] asio::awaitable<std::expected<void, Error>> wait_until_running(const ProcessManagerClient& client,
                                                                             std::string service_name,
                                                                             std::chrono::seconds timeout,
                                                                             Reporter& reporter);

// Stops the service unless it is "created", "exited" or "halted" already,
// then polls until it is "exited" or "halted", "failed" or "error", or
// `timeout` has passed since the stop request answered.
[[nodiscard]] asio::awaitable<std::expected<void, Error>> stop_and_wait(const ProcessManagerClient& client,
                                                                        std::string service_name,
                                                                        std::chrono::seconds timeout,
                                                                        Reporter& reporter);

// The wait of stop_and_wait, from now on.
[[nodiscard]] asio::awaitable<std::expected<void, Error>> wait_until_stopped(const ProcessManagerClient& client,
                                                                             std::string service_name,
                                                                             std::chrono::seconds timeout,
                                                                             Reporter& reporter);

}  // namespace zarn_proc_sdk
