#include "zarn_proc_dev/supervision/supervisor.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zarn_proc_dev/logs/action_log.hpp"
#include "zarn_proc_dev/logs/say.hpp"
#include "zarn_proc_dev/processes/process.hpp"
#include "zarn_proc_dev/supervision/action_check.hpp"
#include "zarn_proc_dev/supervision/action_runner.hpp"
#include "zarn_proc_dev/supervision/dependencies.hpp"
#include "zarn_proc_dev/supervision/refusal.hpp"
#include "zarn_proc_dev/supervision/service_state.hpp"
#include "zarn_proc_sdk/protocol/json_write.hpp"
#include "zarn_proc_sdk/protocol/methods.hpp"
#include "zarn_proc_sdk/protocol/service_records.hpp"

namespace zarn_proc_dev {

namespace asio = boost::asio;
namespace sdk = zarn_proc_sdk;

namespace {

// The completion handler of co_spawn for the coroutine `what`: says which
// exception ended it, if one did, and lets the server go on.
auto saying_exceptions_of(std::string what) {
  return [what = std::move(what)](const std::exception_ptr& error) { say_exception(what, error); };
}

Refusal unknown_service(const std::string& name) {
  return Refusal{.reason = RefusalReason::unknown_service, .detail = name};
}

// Services a start of another starts in one go, before it lets the event loop serve others.
constexpr std::size_t starts_in_a_row = 32;
// Actions of one run that a start or a stop sets going in one go, likewise:
// each then takes its first steps (a note in its log, its signals) before
// the loop comes back to requests.
constexpr std::size_t actions_in_a_row = 32;

// Returns a reference into the optional when it has a value, so the argument must outlive the use
// of the result; the static empty list is there for the other case.
const std::vector<std::string>& names_or_none(const std::optional<std::vector<std::string>>& names) {
  static const std::vector<std::string> none;
  return names ? *names : none;
}

// The services that a service of these dependencies waits for before it starts.
std::vector<std::string> waits_for(const std::optional<sdk::ServiceDependencies>& dependencies) {
  std::vector<std::string> names;
  if (dependencies) {
    for (const auto* list : {&dependencies->requires_, &dependencies->after}) {
      const auto& listed = names_or_none(*list);
      names.insert(names.end(), listed.begin(), listed.end());
    }
  }
  return names;
}

}  // namespace

// The members are built from executor_, not from the parameter, which has been moved from by then.
// settings_ keeps pointers to children_ and start_turns_, and each runner gets a copy of it, so
// the supervisor must stay in place and outlive its runners. The two callbacks are left empty here
// and filled per service in make_runners.
Supervisor::Supervisor(asio::any_io_executor executor, const ActionLogs& logs, std::chrono::milliseconds startup_grace,
                       std::optional<rlimit> descriptor_limit)
    : executor_(std::move(executor)),
      logs_(logs),
      children_(executor_),
      settings_{.executor = executor_,
                .logs = &logs_,
                .startup_grace = startup_grace,
                .descriptor_limit = descriptor_limit,
                .children = &children_,
                .cgroups = nullptr,
                .start_turns = &start_turns_,
                .changed = {},
                .health_changed = {}} {}

template <class Held>
std::expected<void, std::string> Supervisor::admit(const Held& held, const std::string& name, std::size_t size,
                                                   std::size_t most, std::string_view kind) {
  // The limit on the count applies only to new names, so an entry can still be replaced when the
  // table is full.
  const auto found = held.find(name);
  if (found == held.end() && held.size() >= most) {
    return std::unexpected(fmt::format("at most {} {} may be registered", most, kind));
  }
  // The old entry's bytes are given back before the new ones are added: with 1000 bytes
  // registered, replacing 300 by 500 makes 1200.
  const std::size_t replaced = found == held.end() ? 0 : found->second.size;
  if (registered_bytes_ - replaced + size > max_registered_bytes) {
    return std::unexpected(
        fmt::format("what is registered would take more than {} MiB of JSON", max_registered_bytes / (1024 * 1024)));
  }
  // Success already books the new size, so the caller must store the entry with this same size;
  // otherwise the next replacement would subtract the wrong amount.
  registered_bytes_ = registered_bytes_ - replaced + size;
  return {};
}

std::expected<sdk::ActionSetOutput, Refusal> Supervisor::answer(sdk::ActionSetInput input) {
  auto health_checks = checked_health_rules(input.spec);
  if (!health_checks) {
    return std::unexpected(Refusal{.reason = RefusalReason::invalid_spec, .detail = std::move(health_checks.error())});
  }
  const std::size_t size = sdk::json::to_json(input.spec).size();
  if (auto room = admit(actions_, input.spec.name, size, max_actions, "actions"); !room) {
    return std::unexpected(Refusal{.reason = RefusalReason::limit_reached, .detail = std::move(room.error())});
  }
  std::string name = input.spec.name;
  actions_.insert_or_assign(
      std::move(name),
      StoredAction{.spec = std::move(input.spec), .health_checks = std::move(*health_checks), .size = size});
  return sdk::ActionSetOutput{.ok = true};
}

std::expected<sdk::ServiceSetOutput, Refusal> Supervisor::answer(sdk::ServiceSetInput input) {
  const std::string name = input.config.service.name;
  const std::size_t size = sdk::json::to_json(input.config).size();
  if (auto room = admit(services_, name, size, max_services, "services"); !room) {
    return std::unexpected(Refusal{.reason = RefusalReason::limit_reached, .detail = std::move(room.error())});
  }
  Service& service = services_.try_emplace(name, executor_).first->second;
  service.config = std::move(input.config);
  service.size = size;
  // What was reported stays reported for what the service still requires,
  // and nothing is kept of the names it no longer does.
  if (!service.reported_missing.empty()) {
    std::set<std::string_view> still;
    if (const auto& dependencies = service.config.service.dependencies) {
      const auto& required = names_or_none(dependencies->requires_);
      still.insert(required.begin(), required.end());
    }
    std::erase_if(service.reported_missing, [&](const std::string& other) { return !still.contains(other); });
  }
  // A run that waits keeps waiting for what it began with: the graph keeps
  // that until the wait is over, so that a wait it would close a cycle with
  // is seen.
  if (service.run && preparing(service, *service.run)) {
    service.graph_behind = true;
  } else {
    dependencies_.set(name, waits_for(service.config.service.dependencies));
  }
  // What runs keeps running; the new definition counts from the next restart.
  apply(service, ServiceEvent::redefined);
  return sdk::ServiceSetOutput{.ok = true};
}

std::expected<sdk::ServiceRestartOutput, Refusal> Supervisor::answer(const sdk::ServiceRestartInput& input) {
  const auto found = services_.find(input.name);
  if (found == services_.end()) return std::unexpected(unknown_service(input.name));
  // A request still in flight at shutdown must not start what nobody will stop.
  if (shutting_down_) return std::unexpected(Refusal{.reason = RefusalReason::shutting_down, .detail = {}});
  return sdk::ServiceRestartOutput{.job_id = begin_restart(found->second), .ok = true};
}

std::expected<sdk::ServiceStopOutput, Refusal> Supervisor::answer(const sdk::ServiceStopInput& input) {
  const auto found = services_.find(input.name);
  if (found == services_.end()) return std::unexpected(unknown_service(input.name));
  Service& service = found->second;
  std::int64_t alive = 0;
  if (under_way(service)) {
    alive = std::count_if(service.run->actions.begin(), service.run->actions.end(),
                          [](const auto& action) { return action->pid().has_value(); });
  }
  apply(service, ServiceEvent::stop_asked);
  return sdk::ServiceStopOutput{.cancelled = alive, .ok = true};
}

std::expected<sdk::ServiceStatusOutput, Refusal> Supervisor::answer(const sdk::ServiceStatusInput& input) const {
  const auto found = services_.find(input.name);
  if (found == services_.end()) return std::unexpected(unknown_service(input.name));
  const Service& service = found->second;
  sdk::ServiceStatusOutput status{
      .name = input.name, .restarts = service.started_again, .state = std::string(facts_of(service.state).wire_name)};
  if (service.run_id > 0) status.current_run_id = service.run_id;
  if (under_way(service) && !service.run->actions.empty()) {
    if (const auto pid = service.run->actions.front()->pid()) status.pid = *pid;
  }
  return status;
}

void Supervisor::reap_children() { children_.reap(); }

asio::awaitable<void> Supervisor::shutdown() {
  shutting_down_ = true;
  for (auto& [name, service] : services_) apply(service, ServiceEvent::shutdown);
  // All were told at once; each ends its processes in parallel with the others.
  for (auto& [name, service] : services_) co_await until_settled(service);
}

void Supervisor::kill_all() {
  children_.kill_starting();
  for (auto& [name, service] : services_) apply(service, ServiceEvent::second_signal);
}

void Supervisor::apply(Service& service, ServiceEvent event, std::string_view reason) {
  const ServiceMove move = move_on(service.state, event);
  service.state = move.next;
  // Each effect, in the order of ServiceEffect.
  const ServiceEffects& effects = move.effects;
  if (effects.has(ServiceEffect::stop) && service.run) {
    asio::co_spawn(executor_, tell_runners(service.run, &ActionRunner::cancel), saying_exceptions_of("a stop"));
  }
  if (effects.has(ServiceEffect::kill) && service.run) {
    asio::co_spawn(executor_, tell_runners(service.run, &ActionRunner::kill_now), saying_exceptions_of("a kill"));
  }
  if (effects.has(ServiceEffect::fail)) say(fmt::format("{} failed: {}", service.config.service.name, reason));
  if (effects.has(ServiceEffect::wake)) service.changed.notify();
  if (effects.has(ServiceEffect::begin)) begin_run(service);
  if (effects.has(ServiceEffect::start)) start_actions(service);
}

std::int64_t Supervisor::begin_restart(Service& service) {
  if (service.state == ServiceState::restarting) return service.restart_job;
  service.restart_job = next_job_++;
  apply(service, ServiceEvent::restart_asked);
  return service.restart_job;
}

void Supervisor::begin_run(Service& service) {
  if (service.run_id > 0) ++service.started_again;
  auto run = std::make_shared<Run>();
  run->service = service.config.service.name;
  run->id = ++service.run_id;
  run->dependencies = service.config.service.dependencies;
  for (const std::string& action : names_or_none(service.config.service.actions)) {
    const auto found = actions_.find(action);
    run->definitions.emplace_back(action,
                                  found == actions_.end() ? std::nullopt : std::optional<StoredAction>(found->second));
  }
  service.run = run;
  asio::co_spawn(executor_, run_service(run->service, run), saying_exceptions_of("a run"));
}

void Supervisor::start_actions(Service& service) {
  const std::shared_ptr<Run> run = service.run;
  if (auto failure = make_runners(service, *run)) {
    apply(service, ServiceEvent::action_gave_up, *failure);
    return;
  }
  run->runners_left = run->actions.size();
  asio::co_spawn(executor_, launch_runners(run), saying_exceptions_of("a start"));
  // A service without actions runs until it is stopped.
  if (run->actions.empty()) apply(service, ServiceEvent::actions_healthy);
}

asio::awaitable<void> Supervisor::launch_runners(std::shared_ptr<Run> run) {
  // Every one is launched, even once the run was ended: it counts in
  // runners_left, and a cancelled runner returns at once.
  std::size_t launched = 0;
  for (const auto& action : run->actions) {
    asio::co_spawn(executor_, run_action(run->service, run, action), saying_exceptions_of("an action"));
    if (++launched % actions_in_a_row == 0) co_await asio::post(executor_, asio::use_awaitable);
  }
}

asio::awaitable<void> Supervisor::tell_runners(std::shared_ptr<Run> run, void (ActionRunner::*tell)()) {
  std::size_t told = 0;
  for (const auto& action : run->actions) {
    ((*action).*tell)();
    if (++told % actions_in_a_row == 0) co_await asio::post(executor_, asio::use_awaitable);
  }
}

// Checked again after each wake, because `changed` is also notified for things that do not settle
// a service, such as a new pid or a restarted action.
asio::awaitable<void> Supervisor::until_settled(Service& service) {
  while (under_way(service)) co_await service.changed.wait();
}

asio::awaitable<void> Supervisor::run_service(std::string name, std::shared_ptr<Run> run) {
  Service& service = services_.at(name);
  const auto failure = co_await prepare_run(name, run);
  // What it waits for now is what is registered.
  if (service.graph_behind) {
    dependencies_.set(name, waits_for(service.config.service.dependencies));
    service.graph_behind = false;
  }
  if (preparing(service, *run)) {
    if (failure) {
      apply(service, ServiceEvent::dependencies_failed, *failure);
      co_return;
    }
    apply(service, ServiceEvent::dependencies_ready);
  }
  // Over once it was ended and every one of its runners has returned.
  while (run->runners_left > 0 || !facts_of(service.state).ending) co_await service.changed.wait();
  if (run->left_behind) {
    apply(service, ServiceEvent::processes_left_behind, *run->left_behind);
  } else {
    apply(service, ServiceEvent::processes_gone);
  }
}

asio::awaitable<void> Supervisor::run_action(std::string name, std::shared_ptr<Run> run,
                                             std::shared_ptr<ActionRunner> runner) {
  const auto failure = co_await runner->run();
  Service& service = services_.at(name);
  --run->runners_left;
  if (failure && failure->processes_left && !run->left_behind) run->left_behind = failure->reason;
  // Of a run that is being ended, this is only the end itself.
  if (failure) apply(service, ServiceEvent::action_gave_up, failure->reason);
  service.changed.notify();
}

std::optional<std::string> Supervisor::make_runners(Service& service, Run& run) {
  std::vector<std::pair<StoredAction*, int>> specs;
  for (auto& [action, stored] : run.definitions) {
    const auto refuse = [&](std::string reason) {
      logs_.note(action, reason);
      return reason;
    };
    if (!stored) return refuse(fmt::format("{}: no action of this name was set", action));
    const sdk::ActionSpec& spec = stored->spec;
    if (spec.interpreter && *spec.interpreter != "exec") {
      return refuse(fmt::format("{}: interpreter '{}' is not supported, only exec", action, *spec.interpreter));
    }
    const auto stop_signal = signal_number(spec.stop_signal.value_or("SIGTERM"));
    if (!stop_signal) return refuse(fmt::format("{}: unknown stop signal '{}'", action, *spec.stop_signal));
    specs.emplace_back(&*stored, *stop_signal);
  }
  // The actions tell this service alone of their changes.
  ActionSettings settings = settings_;
  settings.changed = [&service] { service.changed.notify(); };
  settings.health_changed = [this, &service, weak = std::weak_ptr<Run>(service.run)](bool healthy) {
    const auto run = weak.lock();
    if (!run || service.run != run) return;
    if (!healthy) {
      --run->healthy_actions;
      apply(service, ServiceEvent::action_unhealthy);
    } else if (++run->healthy_actions == run->actions.size()) {
      apply(service, ServiceEvent::actions_healthy);
    }
  };
  for (const auto& [stored, stop_signal] : specs) {
    run.actions.push_back(std::make_shared<ActionRunner>(settings, std::move(stored->spec),
                                                         std::move(stored->health_checks), stop_signal, [&service] {
                                                           ++service.started_again;
                                                           service.changed.notify();
                                                         }));
  }
  // Each runner holds its own now.
  run.definitions.clear();
  return std::nullopt;
}

// ---- Dependencies ----

asio::awaitable<std::optional<std::string>> Supervisor::prepare_run(std::string name, std::shared_ptr<Run> run) {
  // As they were when the run began: a later service.set counts from the next run.
  const auto dependencies = run->dependencies;
  if (!dependencies) co_return std::nullopt;
  if (auto cycle = dependencies_.find_cycle(name)) co_return "dependency cycle: " + *cycle;
  if (auto clash = started_conflict(name, *dependencies)) co_return clash;
  if (auto failure = co_await stop_conflicts(name, run, names_or_none(dependencies->conflicts))) co_return failure;
  if (!preparing(services_.at(name), *run)) co_return std::nullopt;
  co_await start_wanted(name, run, *dependencies);
  if (!preparing(services_.at(name), *run)) co_return std::nullopt;
  if (auto failure = co_await await_required(name, run, names_or_none(dependencies->requires_))) co_return failure;
  co_await await_earlier(name, run, names_or_none(dependencies->after));
  co_return std::nullopt;
}

bool Supervisor::preparing(const Service& service, const Run& run) const {
  return service.run.get() == &run && facts_of(service.state).preparing;
}

std::optional<std::string> Supervisor::started_conflict(const std::string& name,
                                                        const sdk::ServiceDependencies& dependencies) const {
  const auto& conflicts = names_or_none(dependencies.conflicts);
  if (conflicts.empty()) return std::nullopt;
  // Each service reached, and the one whose wants or requires reached it first.
  std::map<std::string, std::string, std::less<>> reached{{name, {}}};
  std::vector<std::string> next{name};
  const auto chain_to = [&](std::string last) {
    std::string chain = last;
    while (last != name) {
      last = reached.at(last);
      chain = last + " -> " + chain;
    }
    return chain;
  };
  while (!next.empty()) {
    const std::string from = std::move(next.back());
    next.pop_back();
    const auto& own = from == name ? std::optional(dependencies) : services_.at(from).config.service.dependencies;
    if (!own) continue;
    for (const auto* list : {&own->requires_, &own->wants}) {
      for (const auto& other : names_or_none(*list)) {
        if (!services_.contains(other) || !reached.try_emplace(other, from).second) continue;
        if (other != name && std::ranges::find(conflicts, other) != conflicts.end()) {
          return fmt::format("{} conflicts with {}, which its start would start: {}", name, other, chain_to(other));
        }
        next.push_back(other);
      }
    }
  }
  return std::nullopt;
}

asio::awaitable<std::optional<std::string>> Supervisor::stop_conflicts(std::string name, std::shared_ptr<Run> run,
                                                                       std::vector<std::string> conflicts) {
  Service& service = services_.at(name);
  for (const auto& other : conflicts) {
    const auto found = services_.find(other);
    if (other == name || found == services_.end()) continue;
    Service& conflicting = found->second;
    if (!under_way(conflicting)) continue;
    say(fmt::format("{} conflicts with {}: stopping {}", name, other, other));
    apply(conflicting, ServiceEvent::stop_asked);
    const std::int64_t stopped_run = conflicting.run_id;
    while (under_way(conflicting)) {
      if (!preparing(service, *run)) co_return std::nullopt;
      // The later restart wins: waiting for that run's end could be for ever.
      if (conflicting.run_id != stopped_run) {
        co_return fmt::format("conflicting service {} was started again", other);
      }
      co_await Wakeup::wait_either(conflicting.changed, service.changed);
    }
  }
  co_return std::nullopt;
}

asio::awaitable<void> Supervisor::start_wanted(std::string name, std::shared_ptr<Run> run,
                                               sdk::ServiceDependencies dependencies) {
  // Starts what this service requires or wants and does not wait for it to come up; await_required
  // does that afterwards.
  Service& service = services_.at(name);
  std::vector<std::pair<std::string, std::string_view>> wanted;  // each, and why
  for (const auto& other : names_or_none(dependencies.requires_)) {
    if (services_.contains(other)) {
      wanted.emplace_back(other, "requires");
    } else if (service.reported_missing.insert(other).second) {
      say(fmt::format("{} requires {}, which is not registered; starting {} without it", name, other, name));
    }
  }
  // Unregistered names are let in here and passed over without a word in the loop below.
  for (const auto& other : names_or_none(dependencies.wants)) wanted.emplace_back(other, "wants");
  std::size_t started = 0;
  for (const auto& [other, why] : wanted) {
    const auto found = services_.find(other);
    // One that is under way is left alone, even if it is just stopping.
    if (found == services_.end() || under_way(found->second)) continue;
    say(fmt::format("starting {}, which {} {}", other, name, why));
    begin_restart(found->second);
    // Requests are served between a few starts and the next.
    if (++started % starts_in_a_row == 0) {
      co_await asio::post(executor_, asio::use_awaitable);
      if (!preparing(service, *run)) co_return;
    }
  }
}

// Each waits for the other service to change, or for this run to be ended.
asio::awaitable<std::optional<std::string>> Supervisor::await_required(std::string name, std::shared_ptr<Run> run,
                                                                       std::vector<std::string> required) {
  Service& service = services_.at(name);
  for (const auto& other : required) {
    const auto found = services_.find(other);
    if (found == services_.end()) continue;
    Service& needed = found->second;
    for (;;) {
      if (!preparing(service, *run)) co_return std::nullopt;
      if (needed.state == ServiceState::running) break;
      if (!under_way(needed)) {
        co_return fmt::format("required service {} is {}", other, facts_of(needed.state).wire_name);
      }
      co_await Wakeup::wait_either(needed.changed, service.changed);
    }
  }
  co_return std::nullopt;
}

asio::awaitable<void> Supervisor::await_earlier(std::string name, std::shared_ptr<Run> run,
                                                std::vector<std::string> earlier) {
  Service& service = services_.at(name);
  for (const auto& other : earlier) {
    const auto found = services_.find(other);
    if (found == services_.end()) continue;
    Service& before = found->second;
    // Unlike a required service, one listed under `after` is neither started nor able to fail this
    // run. If it is at rest there is no wait, and if it is on its way up or down the wait lasts
    // until it runs or settles.
    while (under_way(before) && before.state != ServiceState::running) {
      if (!preparing(service, *run)) co_return;
      co_await Wakeup::wait_either(before.changed, service.changed);
    }
  }
}

}  // namespace zarn_proc_dev
