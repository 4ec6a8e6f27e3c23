#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// @file
/// The records that describe actions and services to the process manager.
/// Members are declared in wire order; optional members that are empty are
/// left out of the JSON text. The process manager gives the members their
/// meaning; what follows says how it is meant to read them. Members whose
/// names end in `_ms` hold milliseconds.

namespace zarn_proc_sdk {

/// The environment variable under which the managed programs read their log filter.
inline constexpr std::string_view LOG_FILTER_VAR = "ZARN_LOG";

/// Settings of an action that runs a language model.
struct AiConfig {
  std::optional<std::int64_t> max_tokens{};    ///< Most tokens of an answer.
  std::optional<std::string> model{};          ///< The model's name.
  std::optional<std::string> system_prompt{};  ///< The prompt that precedes every request.
  std::optional<double> temperature{};         ///< Sampling temperature; written as null when not finite.

  /// Member by member.
  friend bool operator==(const AiConfig&, const AiConfig&) = default;
};

/// An action that another one depends on.
struct ActionDependency {
  std::string action;                     ///< The name of the action depended on.
  std::optional<std::string> dep_type{};  ///< The kind of dependency, in the process manager's terms.

  /// Member by member.
  friend bool operator==(const ActionDependency&, const ActionDependency&) = default;
};

/// When and how often a health check probes.
struct HealthCheckPolicy {
  std::optional<std::int64_t> interval_ms{};      ///< Time between two probes.
  std::optional<std::int64_t> retries{};          ///< Failed probes in a row that make the action unhealthy.
  std::optional<std::int64_t> start_period_ms{};  ///< Time after the start during which failed probes do not count.
  std::optional<std::int64_t> timeout_ms{};       ///< Bound of one probe.

  /// Member by member.
  friend bool operator==(const HealthCheckPolicy&, const HealthCheckPolicy&) = default;
};

/// One probe of an action's health; one of its targets is set.
struct HealthCheck {
  /// The action that the check is about, by name; zarn_proc_dev probes the
  /// action that holds the check and takes this member without acting on it.
  std::optional<std::string> action{};
  std::optional<HealthCheckPolicy> health_check_policy{};  ///< When and how often to probe.
  std::optional<std::string> http_url{};                   ///< A URL that answers a GET with a 2xx status when healthy.
  /// The URL of a JSON-RPC 2.0 server over HTTP, healthy when it answers a
  /// POST of an `rpc.discover` request with a 2xx status and a JSON-RPC
  /// result or error.
  std::optional<std::string> openrpc_http_url{};
  /// The path of a Unix-domain socket of a JSON-RPC 2.0 server over HTTP,
  /// healthy when it answers a POST of an `rpc.discover` request to `/rpc`
  /// with a 2xx status and a JSON-RPC result or error.
  std::optional<std::string> openrpc_socket{};
  std::optional<std::int64_t> tcp_port{};  ///< A local TCP port that accepts a connection when healthy.

  /// Member by member.
  friend bool operator==(const HealthCheck&, const HealthCheck&) = default;
};

/// What to clear away before an action starts: leftovers of earlier runs.
struct KillOther {
  std::optional<std::string> action{};                        ///< An action run to clear them.
  std::optional<std::vector<std::int64_t>> port{};            ///< TCP ports to free.
  std::optional<std::vector<std::string>> process_filters{};  ///< Patterns of processes to end.
  std::optional<std::vector<std::string>> socket{};           ///< Socket paths to free.

  /// Member by member.
  friend bool operator==(const KillOther&, const KillOther&) = default;
};

/// How an action that ended or became unhealthy is started again.
struct RetryPolicy {
  std::optional<bool> backoff{};                      ///< Whether the delay grows from one attempt to the next.
  std::optional<std::int64_t> delay_ms{};             ///< Delay before the first new attempt.
  std::optional<std::int64_t> max_attempts{};         ///< Most attempts in a row.
  std::optional<std::int64_t> max_delay_ms{};         ///< Longest delay, with `backoff`.
  std::optional<std::int64_t> stability_period_ms{};  ///< Run time after which the attempts count from 0 again.
  std::optional<std::int64_t> start_timeout_ms{};     ///< Time an attempt has to come up.

  /// Member by member.
  friend bool operator==(const RetryPolicy&, const RetryPolicy&) = default;
};

/// When an action that runs on a schedule is started.
struct SchedulePolicy {
  std::optional<std::string> cron{};              ///< A cron expression.
  std::optional<std::int64_t> end_time{};         ///< When the schedule ends.
  std::optional<std::int64_t> interval_ms{};      ///< Time between two starts.
  std::optional<std::int64_t> nr_of_instances{};  ///< How many runs may overlap.
  std::optional<std::int64_t> start_time{};       ///< When the schedule begins.

  /// Member by member.
  friend bool operator==(const SchedulePolicy&, const SchedulePolicy&) = default;
};

/// One action: a program that the process manager runs.
struct ActionSpec {
  std::optional<AiConfig> ai_config{};                        ///< Settings of a language model it runs.
  std::optional<std::vector<ActionDependency>> depends_on{};  ///< Actions it depends on.
  std::optional<std::string> description{};                   ///< What it is, for people.
  std::optional<std::string> dir{};                           ///< Its working directory.
  std::optional<std::map<std::string, std::string>> env{};    ///< Its environment entries; written sorted by key.
  std::optional<std::vector<HealthCheck>> health_checks{};    ///< Probes of its health.
  std::optional<std::string> input_schema{};                  ///< The schema of its input, as text.
  std::optional<std::string> interpreter{};                   ///< The interpreter that runs `script`.
  std::optional<bool> is_process{};                           ///< Whether it is a long-running process.
  std::optional<KillOther> kill_other{};                      ///< What to clear away before it starts.
  std::optional<std::int64_t> log_level_max{};                ///< The most detailed log level kept.
  std::string name;                                           ///< Its name, by which a service lists it.
  std::optional<RetryPolicy> retry_policy{};                  ///< How it is started again.
  std::optional<SchedulePolicy> schedule_policy{};            ///< When it is started, on a schedule.
  std::string script;                                         ///< Its command line.
  std::optional<std::string> stop_signal{};                   ///< The signal that stops it, by name ("SIGTERM").
  std::optional<std::int64_t> stop_timeout_ms{};              ///< Time it has to end after `stop_signal`.
  std::optional<std::vector<std::string>> tags{};             ///< Labels, for people and tools.
  std::optional<std::int64_t> timeout_ms{};                   ///< Longest time one run may take.
  std::optional<bool> tty{};                                  ///< Whether it runs on a pseudo-terminal.

  /// An action with only its name and command line. Never fails.
  static ActionSpec create(std::string name, std::string script);

  /// Member by member.
  friend bool operator==(const ActionSpec&, const ActionSpec&) = default;
};

/// `spec` with its log filter set (LOG_FILTER_VAR in its environment),
/// replacing an earlier one and keeping the other entries. Never fails.
[[nodiscard]] ActionSpec with_log_filter(ActionSpec spec, std::string filter);

/// Params of "action.set". The spec comes first on the wire.
struct ActionSetInput {
  ActionSpec spec;  ///< The action to store.
  /// The context to store it in; absent, the process manager picks it.
  /// zarn_proc_dev, which knows actions by name alone, ignores it.
  std::optional<std::string> context{};

  /// Member by member.
  friend bool operator==(const ActionSetInput&, const ActionSetInput&) = default;
};

/// How a service relates to other services, each named.
struct ServiceDependencies {
  std::optional<std::vector<std::string>> after{};      ///< Services it starts after, when they start too.
  std::optional<std::vector<std::string>> conflicts{};  ///< Services that may not run beside it.
  std::optional<std::vector<std::string>> requires_{};  ///< Services it needs running (JSON key "requires").
  std::optional<std::vector<std::string>> wants{};      ///< Services it would like running.

  /// Member by member.
  friend bool operator==(const ServiceDependencies&, const ServiceDependencies&) = default;
};

/// A service: a named group of actions.
struct ServiceSpec {
  std::optional<std::vector<std::string>> actions{};  ///< Names of its actions, in registration order.
  std::optional<std::string> class_{};                ///< Its class, in the process manager's terms (JSON key "class").
  std::optional<bool> critical{};                     ///< Whether the process manager treats its failure as critical.
  std::optional<ServiceDependencies> dependencies{};  ///< How it relates to other services.
  std::optional<std::string> description{};           ///< What it is, for people.
  std::string name;                                   ///< Its name.
  std::optional<std::string> restart{};               ///< When the process manager starts it again.
  std::optional<std::string> status{};                ///< Its status as registered, such as "active".

  /// Member by member.
  friend bool operator==(const ServiceSpec&, const ServiceSpec&) = default;
};

/// A service and the context that holds it.
struct ServiceConfig {
  std::string context_name;  ///< The context, such as "core".
  ServiceSpec service;       ///< The service.

  /// Member by member.
  friend bool operator==(const ServiceConfig&, const ServiceConfig&) = default;
};

/// Params of "service.set".
struct ServiceSetInput {
  ServiceConfig config;  ///< The service to store.

  /// Member by member.
  friend bool operator==(const ServiceSetInput&, const ServiceSetInput&) = default;
};

/// What "service.set" and the "action.set" calls carry for one definition.
struct ServiceRegistration {
  ServiceConfig config;                  ///< For "service.set".
  std::vector<ActionSpec> action_specs;  ///< For "action.set", one call each, in order.
};

/// A service together with the specs of its actions, as a program describes
/// it before registering it; to_config() makes the records to send.
class ServiceDefinition {
 public:
  /// A service without actions or dependencies; an empty text is left out
  /// of the records.
  ServiceDefinition(std::string context_name, std::string name, std::string description, std::string status,
                    std::string class_name);

  /// Appends the action; its name joins the service's list of actions.
  void add_action(ActionSpec spec);
  /// Names a service that this one requires.
  void add_requirement(std::string service_name);
  /// Names a service that this one starts after.
  void add_after(std::string service_name);
  /// Whether the service is critical; only true is sent.
  void set_critical(bool critical);

  /// The names of the actions added, in order.
  [[nodiscard]] const std::vector<std::string>& actions() const { return actions_; }
  /// The specs of the actions added, in order.
  [[nodiscard]] const std::vector<ActionSpec>& action_specs() const { return action_specs_; }

 private:
  friend ServiceRegistration to_config(ServiceDefinition definition);

  std::string context_name_;
  std::string name_;
  std::string description_;
  std::string status_;
  std::string class_;
  std::vector<std::string> actions_;
  std::vector<ActionSpec> action_specs_;
  std::vector<std::string> requires_;
  std::vector<std::string> after_;
  bool critical_ = false;
};

/// The records that register `definition`: empty texts and lists become
/// absent members; `critical` is sent only when true. Never fails.
[[nodiscard]] ServiceRegistration to_config(ServiceDefinition definition);

}  // namespace zarn_proc_sdk
