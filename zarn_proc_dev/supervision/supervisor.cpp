#include "zarn_proc_dev/supervision/supervisor.hpp"

#include <algorithm>
#include <functional>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>

#include "zarn_proc_dev/logs/say.hpp"
#include "zarn_proc_dev/processes/process.hpp"
#include "zarn_proc_dev/supervision/action_check.hpp"
#include "zarn_proc_dev/supervision/dependencies.hpp"
#include "zarn_proc_sdk/protocol/json_write.hpp"

namespace zarn_proc_dev {
namespace {

auto log_escape(std::string what) {
  return [what = std::move(what)](const std::exception_ptr& error) { say_exception(what, error); };
}

Refusal unknown_service(const std::string& name) {
  return Refusal{.message = "unknown service: " + name, .bare = true};
}

const std::vector<std::string>& names_or_none(const std::optional<std::vector<std::string>>& names) {
  static const std::vector<std::string> none;
  return names ? *names : none;
}

}  // namespace

Supervisor::Supervisor(asio::any_io_executor executor, const ActionLogs& logs, std::chrono::milliseconds startup_grace,
                       std::optional<rlimit> descriptor_limit)
    : executor_(std::move(executor)),
      logs_(logs),
      settings_{.executor = executor_,
                .logs = &logs_,
                .startup_grace = startup_grace,
                .descriptor_limit = descriptor_limit,
                .changed = {}} {}

template <class Held>
std::expected<void, std::string> Supervisor::admit(const Held& held, const std::string& name, std::size_t size,
                                                   std::size_t most, std::string_view kind) {
  const auto found = held.find(name);
  if (found == held.end() && held.size() >= most) {
    return std::unexpected(fmt::format("at most {} {} may be registered", most, kind));
  }
  const std::size_t replaced = found == held.end() ? 0 : found->second.size;
  if (registered_bytes_ - replaced + size > max_registered_bytes) {
    return std::unexpected(
        fmt::format("what is registered would take more than {} MiB of JSON", max_registered_bytes / (1024 * 1024)));
  }
  registered_bytes_ = registered_bytes_ - replaced + size;
  return {};
}

std::expected<sdk::ActionSetOutput, Refusal> Supervisor::set_action(sdk::ActionSetInput input) {
  auto health_checks = check_action(input.spec);
  if (!health_checks) return std::unexpected(Refusal{.message = std::move(health_checks.error())});
  const std::size_t size = sdk::json::to_json(input.spec).size();
  if (auto room = admit(actions_, input.spec.name, size, max_actions, "actions"); !room) {
    return std::unexpected(Refusal{.message = std::move(room.error())});
  }
  std::string name = input.spec.name;
  actions_.insert_or_assign(
      std::move(name),
      StoredAction{.spec = std::move(input.spec), .health_checks = std::move(*health_checks), .size = size});
  return sdk::ActionSetOutput{.ok = true};
}

std::expected<sdk::ServiceSetOutput, Refusal> Supervisor::set_service(sdk::ServiceSetInput input) {
  const std::string name = input.config.service.name;
  const std::size_t size = sdk::json::to_json(input.config).size();
  if (auto room = admit(services_, name, size, max_services, "services"); !room) {
    return std::unexpected(Refusal{.message = std::move(room.error())});
  }
  Service& service = services_.try_emplace(name, executor_).first->second;
  service.config = std::move(input.config);
  service.size = size;
  // What runs keeps running; the new definition counts from the next restart.
  if (!under_way(service) && !service.pending_start) service.settled = ServiceState::created;
  service.changed.notify();
  return sdk::ServiceSetOutput{.ok = true};
}

std::expected<sdk::ServiceRestartOutput, Refusal> Supervisor::restart(const sdk::ServiceRestartInput& input) {
  const auto found = services_.find(input.name);
  if (found == services_.end()) return std::unexpected(unknown_service(input.name));
  // A request still in flight at shutdown must not start what nobody will stop.
  if (shutting_down_) return std::unexpected(Refusal{.message = "zarn_proc_dev is shutting down", .bare = true});
  return sdk::ServiceRestartOutput{.job_id = begin_restart(found->second), .ok = true};
}

std::expected<sdk::ServiceStopOutput, Refusal> Supervisor::stop(const sdk::ServiceStopInput& input) {
  const auto found = services_.find(input.name);
  if (found == services_.end()) return std::unexpected(unknown_service(input.name));
  Service& service = found->second;
  std::int64_t alive = 0;
  if (under_way(service)) {
    alive = std::count_if(service.run->actions.begin(), service.run->actions.end(),
                          [](const auto& action) { return action->pid().has_value(); });
  }
  end_run(service, true);
  return sdk::ServiceStopOutput{.cancelled = alive, .ok = true};
}

std::expected<sdk::ServiceStatusOutput, Refusal> Supervisor::status(const sdk::ServiceStatusInput& input) const {
  const auto found = services_.find(input.name);
  if (found == services_.end()) return std::unexpected(unknown_service(input.name));
  const Service& service = found->second;
  sdk::ServiceStatusOutput status{
      .name = input.name, .restarts = service.restarts, .state = std::string(wire_name(state_of(service)))};
  if (service.run_id > 0) status.current_run_id = service.run_id;
  if (under_way(service) && !service.run->actions.empty()) {
    if (const auto pid = service.run->actions.front()->pid()) status.pid = *pid;
  }
  return status;
}

ServiceState Supervisor::state_of(const Service& service) const {
  if (under_way(service)) {
    const Run& run = *service.run;
    switch (run.phase) {
      case Run::Phase::ending: return ServiceState::stopping;
      case Run::Phase::preparing: return ServiceState::starting;
      case Run::Phase::active:
      case Run::Phase::ended: break;
    }
    const bool all_healthy =
        std::all_of(run.actions.begin(), run.actions.end(), [](const auto& action) { return action->healthy(); });
    return all_healthy ? ServiceState::running : ServiceState::starting;
  }
  if (service.pending_start) return ServiceState::starting;
  return service.settled;
}

void Supervisor::child_exited(pid_t pid, int wait_status) {
  for (auto& [name, service] : services_) {
    if (!under_way(service)) continue;
    for (const auto& action : service.run->actions) {
      if (action->child_exited(pid, wait_status)) return;
    }
  }
}

asio::awaitable<void> Supervisor::shutdown() {
  shutting_down_ = true;
  for (auto& [name, service] : services_) end_run(service, true);
  // All were told at once; each ends its processes in parallel with the others.
  for (auto& [name, service] : services_) co_await until_ended(service);
}

void Supervisor::kill_all() {
  for (auto& [name, service] : services_) {
    if (!under_way(service)) continue;
    for (const auto& action : service.run->actions) action->kill_now();
  }
}

std::int64_t Supervisor::begin_restart(Service& service) {
  if (service.pending_start) return *service.pending_start;
  end_run(service, false);
  service.pending_start = next_job_++;
  if (!service.starter_waiting) {
    service.starter_waiting = true;
    asio::co_spawn(executor_, start_when_free(service.config.service.name), log_escape("a restart"));
  }
  return *service.pending_start;
}

void Supervisor::end_run(Service& service, bool stop) {
  service.pending_start.reset();
  if (under_way(service)) {
    service.run->for_stop = service.run->for_stop || stop;
    cancel(service, *service.run);
  } else if (stop) {
    service.settled = ServiceState::exited;
  }
  service.changed.notify();
}

void Supervisor::cancel(Service& service, Run& run) {
  if (run.phase == Run::Phase::preparing || run.phase == Run::Phase::active) run.phase = Run::Phase::ending;
  for (const auto& action : run.actions) action->cancel();
  service.changed.notify();
}

void Supervisor::fail(Service& service, Run& run, const std::string& reason, bool even_if_stopped) {
  if (!run.failure) {
    run.failure = reason;
    say(fmt::format("{} failed: {}", run.service, reason));
  }
  run.failed_even_if_stopped = run.failed_even_if_stopped || even_if_stopped;
  cancel(service, run);
}

asio::awaitable<void> Supervisor::until_ended(Service& service) {
  while (under_way(service)) co_await service.changed.wait();
}

asio::awaitable<void> Supervisor::start_when_free(std::string name) {
  Service& service = services_.at(name);
  co_await until_ended(service);
  service.starter_waiting = false;
  // A stop since the restart dropped it.
  if (!service.pending_start) co_return;
  service.pending_start.reset();
  if (service.run_id > 0) ++service.restarts;
  auto run = std::make_shared<Run>();
  run->service = name;
  run->id = ++service.run_id;
  service.run = run;
  service.changed.notify();
  co_await drive(std::move(name), std::move(run));
}

asio::awaitable<void> Supervisor::drive(std::string name, std::shared_ptr<Run> run) {
  Service& service = services_.at(name);
  if (auto failure = co_await prepare_dependencies(name, run)) fail(service, *run, *failure);
  if (run->phase == Run::Phase::preparing) {
    if (auto failure = make_runners(service, *run)) fail(service, *run, *failure);
  }
  if (run->phase == Run::Phase::preparing) {
    run->phase = Run::Phase::active;
    run->running = run->actions.size();
    for (const auto& action : run->actions) {
      asio::co_spawn(executor_, drive_action(name, run, action), log_escape("an action"));
    }
  }
  service.changed.notify();
  // A service without actions runs until it is stopped.
  while (run->running > 0 || (run->actions.empty() && run->phase == Run::Phase::active)) {
    co_await service.changed.wait();
  }
  run->phase = Run::Phase::ended;
  if (service.run == run) {
    const bool failed = run->failure && (!run->for_stop || run->failed_even_if_stopped);
    service.settled = failed ? ServiceState::failed : ServiceState::exited;
  }
  service.changed.notify();
}

asio::awaitable<void> Supervisor::drive_action(std::string name, std::shared_ptr<Run> run,
                                               std::shared_ptr<ActionRunner> runner) {
  Service& service = services_.at(name);
  const auto failure = co_await runner->run();
  --run->running;
  // Processes left behind fail even a stop; any other failure of a cancelled run is only the stop itself.
  if (failure && (run->phase != Run::Phase::ending || failure->processes_left)) {
    fail(service, *run, failure->reason, failure->processes_left);
  }
  service.changed.notify();
}

std::optional<std::string> Supervisor::make_runners(Service& service, Run& run) {
  std::vector<std::pair<const StoredAction*, int>> specs;
  for (const std::string& action : names_or_none(service.config.service.actions)) {
    const auto refuse = [&](std::string reason) {
      logs_.note(action, reason);
      return reason;
    };
    const auto found = actions_.find(action);
    if (found == actions_.end()) return refuse(fmt::format("{}: no action of this name was set", action));
    const sdk::ActionSpec& spec = found->second.spec;
    if (spec.interpreter && *spec.interpreter != "exec") {
      return refuse(fmt::format("{}: interpreter '{}' is not supported, only exec", action, *spec.interpreter));
    }
    const auto stop_signal = signal_number(spec.stop_signal.value_or("SIGTERM"));
    if (!stop_signal) return refuse(fmt::format("{}: unknown stop signal '{}'", action, *spec.stop_signal));
    specs.emplace_back(&found->second, *stop_signal);
  }
  // The actions tell this service alone of their changes.
  ActionSettings settings = settings_;
  settings.changed = [&service] { service.changed.notify(); };
  for (const auto& [stored, stop_signal] : specs) {
    run.actions.push_back(
        std::make_shared<ActionRunner>(settings, stored->spec, stored->health_checks, stop_signal, [&service] {
          ++service.restarts;
          service.changed.notify();
        }));
  }
  return std::nullopt;
}

asio::awaitable<std::optional<std::string>> Supervisor::prepare_dependencies(std::string name,
                                                                             std::shared_ptr<Run> run) {
  Service& service = services_.at(name);
  if (!service.config.service.dependencies) co_return std::nullopt;
  const sdk::ServiceDependencies dependencies = *service.config.service.dependencies;
  const auto registered = [this](const std::string& other) { return services_.contains(other); };
  const auto edges = [this](const std::string& of) {
    std::vector<std::string> next;
    const auto& found = services_.at(of).config.service.dependencies;
    if (!found) return next;
    for (const auto* list : {&found->requires_, &found->after}) {
      for (const auto& other : names_or_none(*list)) next.push_back(other);
    }
    return next;
  };
  if (auto cycle = find_cycle(name, registered, edges)) co_return "dependency cycle: " + *cycle;

  for (const auto& other : names_or_none(dependencies.conflicts)) {
    if (other == name || !registered(other)) continue;
    Service& conflicting = services_.at(other);
    if (!under_way(conflicting) && !conflicting.pending_start) continue;
    say(fmt::format("{} conflicts with {}: stopping {}", name, other, other));
    end_run(conflicting, true);
    co_await until_ended(conflicting);
    if (run->phase != Run::Phase::preparing) co_return std::nullopt;
  }
  const auto start = [&](const std::string& other, std::string_view why) {
    Service& wanted = services_.at(other);
    if (under_way(wanted) || wanted.pending_start) return;
    say(fmt::format("starting {}, which {} {}", other, name, why));
    begin_restart(wanted);
  };
  for (const auto& other : names_or_none(dependencies.requires_)) {
    if (registered(other)) {
      start(other, "requires");
    } else if (service.reported_missing.insert(other).second) {
      say(fmt::format("{} requires {}, which is not registered; starting {} without it", name, other, name));
    }
  }
  for (const auto& other : names_or_none(dependencies.wants)) {
    if (registered(other)) start(other, "wants");
  }
  // Each waits for the other service to change, or for this run to be cancelled.
  for (const auto& other : names_or_none(dependencies.requires_)) {
    if (!registered(other)) continue;
    Service& required = services_.at(other);
    for (;;) {
      if (run->phase != Run::Phase::preparing) co_return std::nullopt;
      const ServiceState state = state_of(required);
      if (state == ServiceState::running) break;
      if (state != ServiceState::starting && state != ServiceState::stopping) {
        co_return fmt::format("required service {} is {}", other, wire_name(state));
      }
      co_await Wakeup::wait_either(required.changed, service.changed);
    }
  }
  for (const auto& other : names_or_none(dependencies.after)) {
    if (!registered(other)) continue;
    Service& earlier = services_.at(other);
    for (;;) {
      if (run->phase != Run::Phase::preparing) co_return std::nullopt;
      const ServiceState state = state_of(earlier);
      if (state != ServiceState::starting && state != ServiceState::stopping) break;
      co_await Wakeup::wait_either(earlier.changed, service.changed);
    }
  }
  co_return std::nullopt;
}

}  // namespace zarn_proc_dev
