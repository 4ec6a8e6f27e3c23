#include "zarn_proc_sdk/protocol/service_records.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zarn_proc_sdk {
namespace {

// The JSON writer skips only optionals without a value; an empty string kept in one would be
// written as "".
std::optional<std::string> unless_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::vector<std::string>> unless_empty(std::vector<std::string> names) {
  if (names.empty()) return std::nullopt;
  return names;
}

}  // namespace

ActionSpec ActionSpec::create(std::string name, std::string script) {
  ActionSpec spec;
  spec.name = std::move(name);
  spec.script = std::move(script);
  return spec;
}

ActionSpec with_log_filter(ActionSpec spec, std::string filter) {
  // `env` may be absent, and dereferencing it then would be undefined.
  if (!spec.env) spec.env.emplace();
  spec.env->insert_or_assign(std::string(LOG_FILTER_VAR), std::move(filter));
  return spec;
}

ServiceDefinition::ServiceDefinition(std::string context_name, std::string name, std::string description,
                                     std::string status, std::string class_name)
    : context_name_(std::move(context_name)),
      name_(std::move(name)),
      description_(std::move(description)),
      status_(std::move(status)),
      class_(std::move(class_name)) {}

void ServiceDefinition::add_action(ActionSpec spec) {
  // The name is copied before the move below empties `spec`; both lists stay in step, index by
  // index.
  actions_.push_back(spec.name);
  action_specs_.push_back(std::move(spec));
}

void ServiceDefinition::add_requirement(std::string service_name) { requires_.push_back(std::move(service_name)); }

void ServiceDefinition::add_after(std::string service_name) { after_.push_back(std::move(service_name)); }

void ServiceDefinition::set_critical(bool critical) { critical_ = critical; }

ServiceRegistration to_config(ServiceDefinition definition) {
  ServiceSpec service;
  // `name` and `context_name` are required members, so they are written even when empty.
  service.name = std::move(definition.name_);
  service.actions = unless_empty(std::move(definition.actions_));
  service.class_ = unless_empty(std::move(definition.class_));
  service.description = unless_empty(std::move(definition.description_));
  service.status = unless_empty(std::move(definition.status_));
  if (definition.critical_) service.critical = true;
  // Without this test a service with no relations would carry `"dependencies":{}`. With one
  // requirement "db" and no after, it carries `{"requires":["db"]}`.
  if (!definition.requires_.empty() || !definition.after_.empty()) {
    service.dependencies = ServiceDependencies{
        .after = unless_empty(std::move(definition.after_)),
        .conflicts = std::nullopt,
        .requires_ = unless_empty(std::move(definition.requires_)),
        .wants = std::nullopt,
    };
  }
  return {
      .config = ServiceConfig{.context_name = std::move(definition.context_name_), .service = std::move(service)},
      .action_specs = std::move(definition.action_specs_),
  };
}

}  // namespace zarn_proc_sdk
