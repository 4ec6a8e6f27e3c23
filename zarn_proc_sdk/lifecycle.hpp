#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zarn_proc_sdk/error.hpp"
#include "zarn_proc_sdk/openrpc_client.hpp"
#include "zarn_proc_sdk/service_records.hpp"

/// @file
/// Operations that bring a service up or down and wait until the process
/// manager reports that it got there.
///
/// A failed call inside an operation fails it with the call's error told in
/// a message that names the step ("service_set failed for <name>: ..."),
/// of the call's kind (see ProcessManagerClient). The operation's own
/// failures (a deadline passed, a failed state) have no kind.

namespace zarn_proc_sdk {

/// The clock of the waits' deadlines.
using Clock = std::chrono::steady_clock;

/// Time between two status queries while waiting.
inline constexpr std::chrono::milliseconds poll_interval{500};

/// Where the operations report to: result lines, and how long they have
/// been waiting so far.
class Reporter {
 public:
  virtual ~Reporter() = default;
  /// A result line, such as "svc started (pid: Some(42))", without its line feed.
  virtual void line(std::string_view text) = 0;
  /// Called before each status query of a wait; `goal` ("start" or "stop")
  /// says what is awaited, `elapsed` how long the wait has lasted. Does
  /// nothing unless overridden.
  virtual void waiting(std::string_view /*goal*/, Clock::duration /*elapsed*/) {}
};

/// Registers the actions (one "action.set" each, in order) and the service,
/// restarts the service, then polls "service.status" until it is "running"
/// or "ok" (success, after the line "<name> started (pid: Some(N))" or
/// "... (pid: None)"), "failed" or "error", or `timeout` has passed since
/// the restart answered. Nothing is undone on failure.
///
/// Fails with "action_set failed for <action>: ...", "service_set failed
/// for <name>: ...", "service_restart failed for <name>: ..." or
/// "service_status failed: ..." around a call's error, of its kind; or,
/// without a kind, with "<name>: startup timeout (<N>s)" or
/// "<name>: startup failed — state '<state>'".
[[nodiscard]] asio::awaitable<Result<void>> start_and_wait(const ProcessManagerClient& client, ServiceConfig config,
                                                           std::vector<ActionSpec> action_specs,
                                                           std::string service_name, std::chrono::seconds timeout,
                                                           Reporter& reporter);

/// The wait of start_and_wait(), from now on; fails as its wait does
/// ("service_status failed: ...", a timeout or a failed state).
[[nodiscard]] asio::awaitable<Result<void>> wait_until_running(const ProcessManagerClient& client,
                                                               std::string service_name, std::chrono::seconds timeout,
                                                               Reporter& reporter);

/// Asks for the service's state; unless it is "created", "exited" or
/// "halted" already (success, after "<name> is already stopped"), stops it
/// and polls until it is "exited" or "halted" (success, after "<name>
/// stopped"), "failed" or "error", or `timeout` has passed since the stop
/// request answered.
///
/// Fails with "service_status failed for <name>: ...", "service_stop failed
/// for <name>: ..." or "service_status failed: ..." around a call's error,
/// of its kind; or, without a kind, with "<name>: stop timeout (<N>s)" or
/// "<name>: stop failed — state '<state>'".
[[nodiscard]] asio::awaitable<Result<void>> stop_and_wait(const ProcessManagerClient& client, std::string service_name,
                                                          std::chrono::seconds timeout, Reporter& reporter);

/// The wait of stop_and_wait(), from now on; fails as its wait does
/// ("service_status failed: ...", a timeout or a failed state).
[[nodiscard]] asio::awaitable<Result<void>> wait_until_stopped(const ProcessManagerClient& client,
                                                               std::string service_name, std::chrono::seconds timeout,
                                                               Reporter& reporter);

}  // namespace zarn_proc_sdk
