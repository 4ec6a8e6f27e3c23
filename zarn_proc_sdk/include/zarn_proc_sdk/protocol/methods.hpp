#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "zarn_proc_sdk/protocol/service_records.hpp"

/// @file
/// The JSON-RPC methods of the process manager: each one's name, params
/// record and result record, declared once for the clients and for servers,
/// and the list of them all (methods::all).

namespace zarn_proc_sdk {

/// Params of "service.status".
struct ServiceStatusInput {
  std::string name;  ///< The service asked about.
  /// The service's context (ServiceConfig::context_name); absent, the process
  /// manager picks it. zarn_proc_dev, which knows services by name alone,
  /// ignores it.
  std::optional<std::string> context{};

  /// Member by member.
  friend bool operator==(const ServiceStatusInput&, const ServiceStatusInput&) = default;
};

/// Params of "service.restart".
struct ServiceRestartInput {
  std::string name;  ///< The service to start, or to stop and start again.
  /// The service's context (ServiceConfig::context_name); absent, the process
  /// manager picks it. zarn_proc_dev, which knows services by name alone,
  /// ignores it.
  std::optional<std::string> context{};

  /// Member by member.
  friend bool operator==(const ServiceRestartInput&, const ServiceRestartInput&) = default;
};

/// Params of "service.stop".
struct ServiceStopInput {
  std::string name;  ///< The service to stop.
  /// The service's context (ServiceConfig::context_name); absent, the process
  /// manager picks it. zarn_proc_dev, which knows services by name alone,
  /// ignores it.
  std::optional<std::string> context{};
  /// Whether the process manager also drops the service's pending jobs.
  /// zarn_proc_dev always drops the restart that waits, and ignores it.
  std::optional<bool> remove_jobs{};

  /// Member by member.
  friend bool operator==(const ServiceStopInput&, const ServiceStopInput&) = default;
};

/// Result of "action.set".
struct ActionSetOutput {
  bool ok = false;  ///< Whether the action was stored.

  /// Member by member.
  friend bool operator==(const ActionSetOutput&, const ActionSetOutput&) = default;
};

/// Result of "service.set".
struct ServiceSetOutput {
  bool ok = false;  ///< Whether the service was stored.

  /// Member by member.
  friend bool operator==(const ServiceSetOutput&, const ServiceSetOutput&) = default;
};

/// Result of "service.restart". The client does not treat `ok` false as a failure.
struct ServiceRestartOutput {
  std::int64_t job_id = 0;  ///< The process manager's job that carries out the restart.
  bool ok = false;          ///< Whether the restart was accepted.

  /// Member by member.
  friend bool operator==(const ServiceRestartOutput&, const ServiceRestartOutput&) = default;
};

/// Result of "service.stop". The client does not treat `ok` false as a failure.
struct ServiceStopOutput {
  std::int64_t cancelled = 0;  ///< What the stop cancelled, as the process manager counts it.
  bool ok = false;             ///< Whether the stop was accepted.

  /// Member by member.
  friend bool operator==(const ServiceStopOutput&, const ServiceStopOutput&) = default;
};

/// Result of "service.status". Every member is optional: a process manager
/// may leave any of them out, and `{}` is a valid answer.
struct ServiceStatusOutput {
  std::optional<std::int64_t> current_run_id{};  ///< The run of the service now under way.
  std::optional<std::string> name{};             ///< The service's name.
  std::optional<std::int64_t> pid{};             ///< Process id of the service's first action, while it runs.
  std::optional<std::int64_t> restarts{};        ///< How often the service's actions were started again.
  /// The service's state, such as "created" or "running"; compared as exact
  /// text. states.hpp lists the states and how the operations read them.
  std::optional<std::string> state{};

  /// Member by member.
  friend bool operator==(const ServiceStatusOutput&, const ServiceStatusOutput&) = default;
};

/// One JSON-RPC method: its name on the wire, with the record of its params
/// (`Input`) and that of its result (`Output`) as types.
template <class InputRecord, class OutputRecord>
struct Method {
  using Input = InputRecord;    ///< The params record.
  using Output = OutputRecord;  ///< The result record.
  std::string_view name;        ///< The method's name, such as "service.status".
};

/// The methods of the process manager that this library calls, each
/// declared once, and the list of them all.
namespace methods {

/// Stores an action under its name, replacing one of the same name.
inline constexpr Method<ActionSetInput, ActionSetOutput> action_set{"action.set"};
/// Stores a service under its name, replacing one of the same name.
inline constexpr Method<ServiceSetInput, ServiceSetOutput> service_set{"service.set"};
/// Starts a service, stopping it first when it runs.
inline constexpr Method<ServiceRestartInput, ServiceRestartOutput> service_restart{"service.restart"};
/// Stops a service.
inline constexpr Method<ServiceStopInput, ServiceStopOutput> service_stop{"service.stop"};
/// Tells how a service is.
inline constexpr Method<ServiceStatusInput, ServiceStatusOutput> service_status{"service.status"};

/// Every method above, once. The clients' generic `call` takes each of
/// them, and a server answers each (zarn_proc_dev walks this list to its
/// supervisor's handler of the method's params), so a new method is its
/// records, its declaration and its entry here, one member of TypedCalls for
/// the typed call of both clients, and on zarn_proc_dev's side that handler.
inline constexpr std::tuple all{action_set, service_set, service_restart, service_stop, service_status};

/// @cond
template <class M, class List>
struct is_listed : std::false_type {};
template <class M, class... Ms>
struct is_listed<M, std::tuple<Ms...>> : std::disjunction<std::is_same<M, Ms>...> {};
/// @endcond

/// A method of methods::all.
template <class M>
concept Listed = is_listed<std::remove_cvref_t<M>, std::remove_cvref_t<decltype(all)>>::value;

}  // namespace methods

}  // namespace zarn_proc_sdk
