#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zarn_proc_sdk/error.hpp"
#include "zarn_proc_sdk/openrpc_client.hpp"
#include "zarn_proc_sdk/protocol/methods.hpp"
#include "zarn_proc_sdk/protocol/service_records.hpp"
#include "zarn_proc_sdk/reporter.hpp"
#include "zarn_proc_sdk/timeout.hpp"

/// @file
/// Operations that bring a service up or down and wait until the process
/// manager reports that it got there; each returns the last status it read.
///
/// A failed call inside an operation fails it with the call's error told in
/// a message that names the step ("service_set failed for <name>: ..."),
/// of the call's kind and with its other values (see ProcessManagerClient).
/// The operation's own failures have no kind: a deadline passed
/// (`OperationFailure::Timeout`), a state that fails it
/// (`OperationFailure::FailedState`, with Error::failed_state()), a
/// cancellation (`OperationFailure::Cancelled`), a Reporter that threw
/// (`OperationFailure::ReporterFailed`) or a negative timeout
/// (`OperationFailure::InvalidArgument`). states.hpp lists how each state is
/// read.
///
/// The timeout (Timeout) bounds the wait for the state, from the moment the
/// process manager answered the request that the wait follows (the restart or
/// the stop); it is checked before each status query. It bounds neither the
/// calls before the wait nor the query under way when it passes: each
/// exchange is bounded on its own by ClientSettings::exchange_limit, so that
/// an operation may last its timeout and one exchange limit more after its
/// requests. To bound the whole of it, cancel it: with a `std::stop_token`
/// (BlockingClient) or a race with a timer (the reference manual's first
/// page). The timeout is any `std::chrono` duration of whole units, from
/// hours to nanoseconds; one too long for Clock, such as
/// `std::chrono::seconds::max()`, means no deadline. A timeout's message
/// shows it in seconds when it is whole seconds ("svc: startup timeout
/// (60s)"), and otherwise in the largest of milliseconds, microseconds and
/// nanoseconds that shows it whole ("(1500ms)", "(2500us)", "(7ns)").
///
/// The operations are coroutines on the executor of their caller, like the
/// calls; they take the client and the reporter by reference, and both must
/// outlive the operation.

namespace zarn_proc_sdk {

/// Time between two status queries while waiting.
inline constexpr std::chrono::milliseconds poll_interval{500};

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
/// (`OperationFailure::Timeout`), "<name>: startup failed — state
/// '<state>'" (`OperationFailure::FailedState`), "waiting for <name> to
/// start: cancelled" (`OperationFailure::Cancelled`, as is a call cancelled
/// under way), what a Reporter threw (`OperationFailure::ReporterFailed`),
/// or, before anything is sent, "<name>: negative startup timeout
/// (<timeout>)" (`OperationFailure::InvalidArgument`).
[[nodiscard]] boost::asio::awaitable<Result<ServiceStatusOutput>> start_and_wait(
    const ProcessManagerClient& client, ServiceConfig config, std::vector<ActionSpec> action_specs,
    std::string service_name, Timeout timeout, ReporterRef reporter = silent_reporter());

/// start_and_wait() of what to_config() made, for the service that it
/// names (`registration.config.service.name`). Fails as the other form.
[[nodiscard]] boost::asio::awaitable<Result<ServiceStatusOutput>> start_and_wait(
    const ProcessManagerClient& client, ServiceRegistration registration, Timeout timeout,
    ReporterRef reporter = silent_reporter());

/// The wait of start_and_wait(), from now on; returns the status that said
/// the service runs, and fails as its wait does ("service_status failed:
/// ...", a timeout, a failed state, a cancellation, a Reporter that threw or
/// a negative timeout).
[[nodiscard]] boost::asio::awaitable<Result<ServiceStatusOutput>> wait_until_running(
    const ProcessManagerClient& client, std::string service_name, Timeout timeout,
    ReporterRef reporter = silent_reporter());

/// Asks for the service's state; unless it is "created", "exited" or
/// "halted" already (success, after "<name> is already stopped", returning
/// that status), stops it and polls until it is "exited" or "halted"
/// (success, after "<name> stopped", returning that last status), "failed"
/// or "error", or `timeout` has passed since the stop request answered.
///
/// Fails with "service_status failed for <name>: ...", "service_stop failed
/// for <name>: ..." or "service_status failed: ..." around a call's error,
/// of its kind; or, without a kind, with "<name>: stop timeout (<timeout>)"
/// (`OperationFailure::Timeout`), "<name>: stop failed — state '<state>'"
/// (`OperationFailure::FailedState`), "waiting for <name> to stop:
/// cancelled" (`OperationFailure::Cancelled`, as is a call cancelled under
/// way), what a Reporter threw (`OperationFailure::ReporterFailed`), or,
/// before anything is sent, "<name>: negative stop timeout (<timeout>)"
/// (`OperationFailure::InvalidArgument`).
[[nodiscard]] boost::asio::awaitable<Result<ServiceStatusOutput>> stop_and_wait(
    const ProcessManagerClient& client, std::string service_name, Timeout timeout,
    ReporterRef reporter = silent_reporter());

/// The wait of stop_and_wait(), from now on; returns the status that said
/// the service stopped, and fails as its wait does ("service_status failed:
/// ...", a timeout, a failed state, a cancellation, a Reporter that threw or
/// a negative timeout).
[[nodiscard]] boost::asio::awaitable<Result<ServiceStatusOutput>> wait_until_stopped(
    const ProcessManagerClient& client, std::string service_name, Timeout timeout,
    ReporterRef reporter = silent_reporter());

}  // namespace zarn_proc_sdk
