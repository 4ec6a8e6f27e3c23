#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zarn_proc_sdk/json_record.hpp"

// The records that describe actions and services to the process manager.
// Members are declared in wire order; optional members that are empty are
// left out of the JSON text.
namespace zarn_proc_sdk {

// The environment variable under which the managed programs read their log filter.
inline constexpr std::string_view LOG_FILTER_VAR = "ZARN_LOG";

struct AiConfig {
  std::optional<std::int64_t> max_tokens{};
  std::optional<std::string> model{};
  std::optional<std::string> system_prompt{};
  std::optional<double> temperature{};  // written as null when not finite

  friend bool operator==(const AiConfig&, const AiConfig&) = default;
};
ZARN_JSON_RECORD(AiConfig, max_tokens, model, system_prompt, temperature)

struct ActionDependency {
  std::string action;
  std::optional<std::string> dep_type{};

  friend bool operator==(const ActionDependency&, const ActionDependency&) = default;
};
ZARN_JSON_RECORD(ActionDependency, action, dep_type)

struct HealthCheckPolicy {
  std::optional<std::int64_t> interval_ms{};
  std::optional<std::int64_t> retries{};
  std::optional<std::int64_t> start_period_ms{};
  std::optional<std::int64_t> timeout_ms{};

  friend bool operator==(const HealthCheckPolicy&, const HealthCheckPolicy&) = default;
};
ZARN_JSON_RECORD(HealthCheckPolicy, interval_ms, retries, start_period_ms, timeout_ms)

struct HealthCheck {
  std::optional<std::string> action{};
  std::optional<HealthCheckPolicy> health_check_policy{};
  std::optional<std::string> http_url{};
  std::optional<std::string> openrpc_http_url{};
  std::optional<std::string> openrpc_socket{};
  std::optional<std::int64_t> tcp_port{};

  friend bool operator==(const HealthCheck&, const HealthCheck&) = default;
};
ZARN_JSON_RECORD(HealthCheck, action, health_check_policy, http_url, openrpc_http_url, openrpc_socket, tcp_port)

struct KillOther {
  std::optional<std::string> action{};
  std::optional<std::vector<std::int64_t>> port{};
  std::optional<std::vector<std::string>> process_filters{};
  std::optional<std::vector<std::string>> socket{};

  friend bool operator==(const KillOther&, const KillOther&) = default;
};
ZARN_JSON_RECORD(KillOther, action, port, process_filters, socket)

struct RetryPolicy {
  std::optional<bool> backoff{};
  std::optional<std::int64_t> delay_ms{};
  std::optional<std::int64_t> max_attempts{};
  std::optional<std::int64_t> max_delay_ms{};
  std::optional<std::int64_t> stability_period_ms{};
  std::optional<std::int64_t> start_timeout_ms{};

  friend bool operator==(const RetryPolicy&, const RetryPolicy&) = default;
};
ZARN_JSON_RECORD(RetryPolicy, backoff, delay_ms, max_attempts, max_delay_ms, stability_period_ms, start_timeout_ms)

struct SchedulePolicy {
  std::optional<std::string> cron{};
  std::optional<std::int64_t> end_time{};
  std::optional<std::int64_t> interval_ms{};
  std::optional<std::int64_t> nr_of_instances{};
  std::optional<std::int64_t> start_time{};

  friend bool operator==(const SchedulePolicy&, const SchedulePolicy&) = default;
};
ZARN_JSON_RECORD(SchedulePolicy, cron, end_time, interval_ms, nr_of_instances, start_time)

// One action: a program that the process manager runs.
struct ActionSpec {
  std::optional<AiConfig> ai_config{};
  std::optional<std::vector<ActionDependency>> depends_on{};
  std::optional<std::string> description{};
  std::optional<std::string> dir{};
  std::optional<std::map<std::string, std::string>> env{};  // written sorted by key
  std::optional<std::vector<HealthCheck>> health_checks{};
  std::optional<std::string> input_schema{};
  std::optional<std::string> interpreter{};
  std::optional<bool> is_process{};
  std::optional<KillOther> kill_other{};
  std::optional<std::int64_t> log_level_max{};
  std::string name;
  std::optional<RetryPolicy> retry_policy{};
  std::optional<SchedulePolicy> schedule_policy{};
  std::string script;
  std::optional<std::string> stop_signal{};
  std::optional<std::int64_t> stop_timeout_ms{};
  std::optional<std::vector<std::string>> tags{};
  std::optional<std::int64_t> timeout_ms{};
  std::optional<bool> tty{};

  // An action with only its name and command line.
  static ActionSpec create(std::string name, std::string script);

  friend bool operator==(const ActionSpec&, const ActionSpec&) = default;
};
ZARN_JSON_RECORD(ActionSpec, ai_config, depends_on, description, dir, env, health_checks, input_schema, interpreter,
                 is_process, kill_other, log_level_max, name, retry_policy, schedule_policy, script, stop_signal,
                 stop_timeout_ms, tags, timeout_ms, tty)

// Sets the action's log filter (LOG_FILTER_VAR in its environment), replacing
// an earlier one and keeping the other entries.
[[nodiscard]] ActionSpec with_log_filter(ActionSpec spec, std::string filter);

// Params of "action.set". The spec comes first on the wire.
struct ActionSetInput {
  ActionSpec spec;
  std::optional<std::string> context{};

  friend bool operator==(const ActionSetInput&, const ActionSetInput&) = default;
};
ZARN_JSON_RECORD(ActionSetInput, spec, context)

struct ServiceDependencies {
  std::optional<std::vector<std::string>> after{};
  std::optional<std::vector<std::string>> conflicts{};
  std::optional<std::vector<std::string>> requires_{};
  std::optional<std::vector<std::string>> wants{};

  friend bool operator==(const ServiceDependencies&, const ServiceDependencies&) = default;
};
ZARN_JSON_RECORD(ServiceDependencies, after, conflicts, requires_, wants)

struct ServiceSpec {
  std::optional<std::vector<std::string>> actions{};
  std::optional<std::string> class_{};
  std::optional<bool> critical{};
  std::optional<ServiceDependencies> dependencies{};
  std::optional<std::string> description{};
  std::string name;
  std::optional<std::string> restart{};
  std::optional<std::string> status{};

  friend bool operator==(const ServiceSpec&, const ServiceSpec&) = default;
};
ZARN_JSON_RECORD(ServiceSpec, actions, class_, critical, dependencies, description, name, restart, status)

struct ServiceConfig {
  std::string context_name;
  ServiceSpec service;

  friend bool operator==(const ServiceConfig&, const ServiceConfig&) = default;
};
ZARN_JSON_RECORD(ServiceConfig, context_name, service)

// Params of "service.set".
struct ServiceSetInput {
  ServiceConfig config;

  friend bool operator==(const ServiceSetInput&, const ServiceSetInput&) = default;
};
ZARN_JSON_RECORD(ServiceSetInput, config)

// What "service.set" and the "action.set" calls carry for one definition.
struct ServiceRegistration {
  ServiceConfig config;
  std::vector<ActionSpec> action_specs;
};

// A service together with the specs of its actions, as a program describes
// it before registering it.
class ServiceDefinition {
 public:
  ServiceDefinition(std::string context_name, std::string name, std::string description, std::string status,
                    std::string class_name);

  // Appends the action; its name joins the service's list of actions.
  void add_action(ActionSpec spec);
  // Names a service that this one requires.
  void add_requirement(std::string service_name);
  void add_after(std::string service_name);
  void set_critical(bool critical);

  [[nodiscard]] const std::vector<std::string>& actions() const { return actions_; }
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

// Empty texts and lists become absent members; `critical` is sent only when true.
[[nodiscard]] ServiceRegistration to_config(ServiceDefinition definition);

}  // namespace zarn_proc_sdk
