#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zarn_proc_sdk/error.hpp"
#include "zarn_proc_sdk/openrpc_client.hpp"
#include "zarn_proc_sdk/protocol/methods.hpp"
#include "zarn_proc_sdk/protocol/service_records.hpp"

/// @file
/// Operations that bring a service up or down and wait until the process
/// manager reports that it got there; each returns the last status it read.
///
/// A failed call inside an operation fails it with the call's error told in
/// a message that names the step ("service_set failed for <name>: ..."),
/// of the call's kind and with its other values (see ProcessManagerClient).
/// The operation's own failures have no kind: a deadline passed
/// (`OperationFailure::Timeout`) or a state that fails it
/// (`OperationFailure::FailedState`, with Error::failed_state()). states.hpp
/// lists how each state is read.
///
/// The timeout is any `std::chrono` duration of whole units, from hours to
/// nanoseconds (cast one with a floating count first); the deadline is on
/// Clock. A timeout's message shows it in seconds when it is whole seconds
/// ("svc: startup timeout (60s)"), and otherwise in the largest of
/// milliseconds, microseconds and nanoseconds that shows it whole
/// ("(1500ms)", "(2500us)", "(7ns)").
///
/// The operations are coroutines on the executor of their caller, like the
/// calls; they take the client and the reporter by reference, and both must
/// outlive the operation.

namespace zarn_proc_sdk {

/// The clock of the waits' deadlines.
using Clock = std::chrono::steady_clock;

/// Time between two status queries while waiting.
inline constexpr std::chrono::milliseconds poll_interval{500};

/// Where the operations report to: result lines, and how long they have
/// been waiting so far. Called on the operation's own coroutine.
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

/// The Reporter that reports nothing, which the operations use when given
/// none; shared, and safe to use from any thread. Never fails.
[[nodiscard]] Reporter& silent_reporter();

/// Registers the actions (one "action.set" each, in order) and the service,
/// restarts the service, then polls "service.status" until it is "running"
/// or "ok" (success, after the line "<name> started (pid: Some(N))" or
/// "... (pid: None)"), "failed" or "error", or `timeout` has passed since
/// the restart answered. Returns that last status. Nothing is undone on
/// failure.
///
/// Fails with "action_set failed for <action>: ...", "service_set failed
/// for <name>: ...", "service_restart failed for <name>: ..." or
/// "service_status failed: ..." around a call's error, of its kind; or,
/// without a kind, with "<name>: startup timeout (<timeout>)"
/// (`OperationFailure::Timeout`) or "<name>: startup failed — state
/// '<state>'" (`OperationFailure::FailedState`).
[[nodiscard]] asio::awaitable<Result<ServiceStatusOutput>> start_and_wait(
    const ProcessManagerClient& client, ServiceConfig config, std::vector<ActionSpec> action_specs,
    std::string service_name, Clock::duration timeout, Reporter& reporter = silent_reporter());

/// start_and_wait() of what to_config() made, for the service that it
/// names (`registration.config.service.name`). Fails as the other form.
[[nodiscard]] asio::awaitable<Result<ServiceStatusOutput>> start_and_wait(const ProcessManagerClient& client,
                                                                          ServiceRegistration registration,
                                                                          Clock::duration timeout,
                                                                          Reporter& reporter = silent_reporter());

/// The wait of start_and_wait(), from now on; returns the status that said
/// the service runs, and fails as its wait does ("service_status failed:
/// ...", a timeout or a failed state).
[[nodiscard]] asio::awaitable<Result<ServiceStatusOutput>> wait_until_running(const ProcessManagerClient& client,
                                                                              std::string service_name,
                                                                              Clock::duration timeout,
                                                                              Reporter& reporter = silent_reporter());

/// Asks for the service's state; unless it is "created", "exited" or
/// "halted" already (success, after "<name> is already stopped", returning
/// that status), stops it and polls until it is "exited" or "halted"
/// (success, after "<name> stopped", returning that last status), "failed"
/// or "error", or `timeout` has passed since the stop request answered.
///
/// Fails with "service_status failed for <name>: ...", "service_stop failed
/// for <name>: ..." or "service_status failed: ..." around a call's error,
/// of its kind; or, without a kind, with "<name>: stop timeout (<timeout>)"
/// (`OperationFailure::Timeout`) or "<name>: stop failed — state '<state>'"
/// (`OperationFailure::FailedState`).
[[nodiscard]] asio::awaitable<Result<ServiceStatusOutput>> stop_and_wait(const ProcessManagerClient& client,
                                                                         std::string service_name,
                                                                         Clock::duration timeout,
                                                                         Reporter& reporter = silent_reporter());

/// The wait of stop_and_wait(), from now on; returns the status that said
/// the service stopped, and fails as its wait does ("service_status failed:
/// ...", a timeout or a failed state).
[[nodiscard]] asio::awaitable<Result<ServiceStatusOutput>> wait_until_stopped(const ProcessManagerClient& client,
                                                                              std::string service_name,
                                                                              Clock::duration timeout,
                                                                              Reporter& reporter = silent_reporter());

}  // namespace zarn_proc_sdk
