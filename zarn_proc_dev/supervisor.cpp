/*
 * Registers actions and services and runs each service as a chain of coroutines on one executor. A
 * restart ends whatever the service is doing, waits until that run is over, then makes a new run,
 * which goes from preparing (dependencies, then runners) to active, ending and ended. Ending a run
 * only marks it and cancels its actions; the coroutine that drives it notices, waits for its
 * runners to return and records the outcome. Waiters share the single wake-up changed_, so
 * whatever alters a state must notify it, and each waiter must check its own condition again after
 * waking.
 */
#include "zarn_proc_dev/supervisor.hpp"

#include <algorithm>
#include <functional>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>

#include "zarn_proc_dev/action_check.hpp"
#include "zarn_proc_dev/dependencies.hpp"
#include "zarn_proc_dev/process.hpp"
#include "zarn_proc_dev/say.hpp"

namespace zarn_proc_dev {
namespace {

// Makes the completion handler for co_spawn, which hands over the exception that left the
// coroutine, or a null pointer when it returned normally. The text is held by value because the
// handler outlives the call that made it.
auto log_escape(std::string what) {
  return [what = std::move(what)](const std::exception_ptr& error) { say_escaped(what, error); };
}

// Lets callers loop over an absent list as an empty one without copying. The result refers into
// the argument when it holds a list, so it lasts no longer than that optional does.
const std::vector<std::string>& names_or_none(const std::optional<std::vector<std::string>>& names) {
  static const std::vector<std::string> none;
  return names ? *names : none;
}

}  // namespace

// The settings take executor_ and not the parameter, which has been moved from by then. Their
// callback captures this, so the supervisor must stay at its address for as long as a runner can
// call it.
Supervisor::Supervisor(asio::any_io_executor executor, const ActionLogs& logs, std::chrono::milliseconds startup_grace,
                       std::optional<rlimit> descriptor_limit)
    : executor_(std::move(executor)),
      logs_(logs),
      settings_{.executor = executor_,
                .logs = &logs_,
                .startup_grace = startup_grace,
                .descriptor_limit = descriptor_limit,
                .changed = [this] { changed_.notify(); }},
      changed_(executor_) {}

std::expected<sdk::ActionSetOutput, std::string> Supervisor::set_action(sdk::ActionSetInput input) {
  if (auto fine = check_action(input.spec); !fine) return std::unexpected("Invalid params: " + fine.error());
  std::string name = input.spec.name;
  // Replaces an action of the same name. Runs already made are not affected, since make_runners
  // copies the specs it uses.
  actions_.insert_or_assign(std::move(name), std::move(input.spec));
  return sdk::ActionSetOutput{.ok = true};
}

sdk::ServiceSetOutput Supervisor::set_service(sdk::ServiceSetInput input) {
  const std::string name = input.config.service.name;
  // An existing entry is kept with its run, its counters and its generation; only the
  // configuration below is replaced.
  Service& service = services_.try_emplace(name).first->second;
  service.config = std::move(input.config);
  // What runs keeps running; the new definition counts from the next restart.
  if (!under_way(service) && !service.start_pending) service.settled = ServiceState::created;
  changed_.notify();
  return {.ok = true};
}

std::expected<sdk::ServiceRestartOutput, std::string> Supervisor::restart(const sdk::ServiceRestartInput& input) {
  const auto found = services_.find(input.name);
  if (found == services_.end()) return std::unexpected("unknown service: " + input.name);
  // A request still in flight at shutdown must not start what nobody will stop.
  if (shutting_down_) return std::unexpected("zarn_proc_dev is shutting down");
  begin_restart(found->second);
  return sdk::ServiceRestartOutput{.job_id = next_job_++, .ok = true};
}

std::expected<sdk::ServiceStopOutput, std::string> Supervisor::stop(const sdk::ServiceStopInput& input) {
  const auto found = services_.find(input.name);
  if (found == services_.end()) return std::unexpected("unknown service: " + input.name);
  Service& service = found->second;
  // Counted before end_run tells the actions to stop. With three actions of which two have a pid,
  // the answer is 2; with no run under way it is 0.
  std::int64_t alive = 0;
  if (under_way(service)) {
    alive = std::count_if(service.run->actions.begin(), service.run->actions.end(),
                          [](const auto& action) { return action->pid().has_value(); });
  }
  end_run(service, true);
  return sdk::ServiceStopOutput{.cancelled = alive, .ok = true};
}

std::expected<sdk::ServiceStatusOutput, std::string> Supervisor::status(const sdk::ServiceStatusInput& input) const {
  const auto found = services_.find(input.name);
  if (found == services_.end()) return std::unexpected("unknown service: " + input.name);
  const Service& service = found->second;
  sdk::ServiceStatusOutput status{
      .name = input.name, .restarts = service.restarts, .state = std::string(wire_name(state_of(service)))};
  if (service.run_id > 0) status.current_run_id = service.run_id;
  // Only the first listed action's pid is reported, however many the service has.
  if (under_way(service) && !service.run->actions.empty()) {
    if (const auto pid = service.run->actions.front()->pid()) status.pid = *pid;
  }
  return status;
}

// Works the state out from the run while one is under way, then from a pending start, and only
// then from the settled state. An active run with one unhealthy action out of two is starting; one
// with no actions is running, as all_of holds for an empty list.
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
  if (service.start_pending) return ServiceState::starting;
  return service.settled;
}

// Offers the pid to the actions of each run under way, until one reports it as its own.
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

void Supervisor::begin_restart(Service& service) {
  // The first start is not a restart: run_id is still 0 then, and the count stays 0.
  if (service.run_id > 0) ++service.restarts;
  end_run(service, false);
  // Read after end_run has raised it, so that this job holds the newest number. If it gets 5 and a
  // stop or another restart follows, the generation becomes 6 and this job gives up. The pending
  // flag must also be set after end_run, which clears it.
  const std::uint64_t generation = service.generation;
  service.start_pending = true;
  asio::co_spawn(executor_, restart_job(service.config.service.name, generation), log_escape("a restart"));
  changed_.notify();
}

// Raising the generation cancels a restart job that is still waiting. A service with nothing under
// way becomes exited at once on a stop; otherwise drive settles the state later. Once set,
// for_stop stays set, even if a restart ends the same run again.
void Supervisor::end_run(Service& service, bool stop) {
  ++service.generation;
  service.start_pending = false;
  if (under_way(service)) {
    service.run->for_stop = service.run->for_stop || stop;
    cancel(*service.run);
  } else if (stop) {
    service.settled = ServiceState::exited;
  }
  changed_.notify();
}

void Supervisor::cancel(Run& run) {
  // An ended run must not go back to ending, so only the two earlier phases change.
  if (run.phase == Run::Phase::preparing || run.phase == Run::Phase::active) run.phase = Run::Phase::ending;
  for (const auto& action : run.actions) action->cancel();
}

asio::awaitable<void> Supervisor::until_ended(const Service& service) {
  while (under_way(service)) co_await changed_.wait();
}

// Takes the name by value, since the coroutine can outlive the caller's string. Of several jobs
// waiting for the same run to end, only the one with the current generation goes on to make a run.
asio::awaitable<void> Supervisor::restart_job(std::string name, std::uint64_t generation) {
  Service& service = services_.at(name);
  co_await until_ended(service);
  if (service.generation != generation) co_return;
  auto run = std::make_shared<Run>();
  run->service = name;
  run->id = ++service.run_id;
  service.run = run;
  service.start_pending = false;
  changed_.notify();
  co_await drive(std::move(name), std::move(run));
}

// Each step asks for the phase again, because a failure or an end_run during the waits moves the
// run to ending. The later steps are then skipped, no runner is counted, and the run falls through
// to ended.
asio::awaitable<void> Supervisor::drive(std::string name, std::shared_ptr<Run> run) {
  Service& service = services_.at(name);
  if (auto failure = co_await prepare_dependencies(name, run)) fail(*run, *failure);
  if (run->phase == Run::Phase::preparing) {
    if (auto failure = make_runners(service, *run)) fail(*run, *failure);
  }
  if (run->phase == Run::Phase::preparing) {
    run->phase = Run::Phase::active;
    // Set to the full number before any runner is spawned, so that a runner that returns early
    // cannot bring the count to 0 while others have yet to start.
    run->running = run->actions.size();
    for (const auto& action : run->actions) {
      asio::co_spawn(executor_, drive_action(run, action), log_escape("an action"));
    }
  }
  // A service without actions becomes running here with no runner to report it, so those waiting
  // for it depend on this wake-up.
  changed_.notify();
  // A service without actions runs until it is stopped.
  while (run->running > 0 || (run->actions.empty() && run->phase == Run::Phase::active)) co_await changed_.wait();
  run->phase = Run::Phase::ended;
  // A run that was stopped on request settles as exited even if it had failed before.
  if (service.run == run)
    service.settled = run->failure && !run->for_stop ? ServiceState::failed : ServiceState::exited;
  changed_.notify();
}

asio::awaitable<void> Supervisor::drive_action(std::shared_ptr<Run> run, std::shared_ptr<ActionRunner> runner) {
  const auto failure = co_await runner->run();
  --run->running;
  // What a runner reports while the run is ending does not count as a failure. Otherwise the other
  // actions are cancelled: with three actions, the first failure leaves running at 2, and drive
  // goes on waiting until those two return.
  if (failure && run->phase != Run::Phase::ending) fail(*run, *failure);
  changed_.notify();
}

void Supervisor::fail(Run& run, const std::string& reason) {
  // Only the first reason is kept and said; later failures just repeat the cancel.
  if (!run.failure) {
    run.failure = reason;
    say(fmt::format("{} failed: {}", run.service, reason));
  }
  cancel(run);
}

std::optional<std::string> Supervisor::make_runners(Service& service, Run& run) {
  // All specs are checked and copied before any runner is made, so a refusal for the last action
  // leaves the run with none.
  std::vector<std::pair<sdk::ActionSpec, int>> specs;
  for (const std::string& action : names_or_none(service.config.service.actions)) {
    const auto refuse = [&](std::string reason) {
      logs_.note(action, reason);
      return reason;
    };
    const auto found = actions_.find(action);
    if (found == actions_.end()) return refuse(fmt::format("{}: no action of this name was set", action));
    const sdk::ActionSpec& spec = found->second;
    if (spec.interpreter && *spec.interpreter != "exec") {
      return refuse(fmt::format("{}: interpreter '{}' is not supported, only exec", action, *spec.interpreter));
    }
    const auto stop_signal = signal_number(spec.stop_signal.value_or("SIGTERM"));
    if (!stop_signal) return refuse(fmt::format("{}: unknown stop signal '{}'", action, *spec.stop_signal));
    specs.emplace_back(spec, *stop_signal);
  }
  for (auto& [spec, stop_signal] : specs) {
    run.actions.push_back(std::make_shared<ActionRunner>(settings_, std::move(spec), stop_signal, [this, &service] {
      // The restart count in a service's status thus adds up these calls and the restarts begun in
      // begin_restart.
      ++service.restarts;
      changed_.notify();
    }));
  }
  return std::nullopt;
}

asio::awaitable<std::optional<std::string>> Supervisor::prepare_dependencies(std::string name,
                                                                             std::shared_ptr<Run> run) {
  Service& service = services_.at(name);
  if (!service.config.service.dependencies) co_return std::nullopt;
  // Copied because set_service may replace the configuration while this coroutine is suspended.
  const sdk::ServiceDependencies dependencies = *service.config.service.dependencies;
  const auto registered = [this](const std::string& other) { return services_.contains(other); };
  const auto edges = [this](const std::string& of) {
    std::vector<std::string> next;
    const auto& found = services_.at(of).config.service.dependencies;
    if (!found) return next;
    // These are the lists whose services are waited for below until they leave starting. If A
    // requires B and B comes after A, each would see the other as starting and wait forever.
    for (const auto* list : {&found->requires_, &found->after}) {
      for (const auto& other : names_or_none(*list)) next.push_back(other);
    }
    return next;
  };
  if (auto cycle = find_cycle(name, registered, edges)) co_return "dependency cycle: " + *cycle;

  for (const auto& other : names_or_none(dependencies.conflicts)) {
    if (other == name || !registered(other)) continue;
    Service& conflicting = services_.at(other);
    // A start that is only pending counts too; end_run withdraws it through the generation.
    if (!under_way(conflicting) && !conflicting.start_pending) continue;
    say(fmt::format("{} conflicts with {}: stopping {}", name, other, other));
    end_run(conflicting, true);
    co_await until_ended(conflicting);
    if (run->phase != Run::Phase::preparing) co_return std::nullopt;
  }
  const auto start = [&](const std::string& other, std::string_view why) {
    Service& wanted = services_.at(other);
    if (under_way(wanted) || wanted.start_pending) return;
    say(fmt::format("starting {}, which {} {}", other, name, why));
    begin_restart(wanted);
  };
  // Required and wanted services are all started before the first wait, so that they can come up
  // side by side.
  for (const auto& other : names_or_none(dependencies.requires_)) {
    if (registered(other)) {
      start(other, "requires");
    } else if (service.reported_missing.insert(other).second) {
      // The insert succeeds only the first time, so later runs of this service do not repeat the
      // message.
      say(fmt::format("{} requires {}, which is not registered; starting {} without it", name, other, name));
    }
  }
  for (const auto& other : names_or_none(dependencies.wants)) {
    if (registered(other)) start(other, "wants");
  }
  // Waits while a required service is starting or stopping and goes on once it is running. Any
  // other state, such as failed or exited, fails this run.
  for (const auto& other : names_or_none(dependencies.requires_)) {
    if (!registered(other)) continue;
    for (;;) {
      if (run->phase != Run::Phase::preparing) co_return std::nullopt;
      const ServiceState state = state_of(services_.at(other));
      if (state == ServiceState::running) break;
      if (state != ServiceState::starting && state != ServiceState::stopping) {
        co_return fmt::format("required service {} is {}", other, wire_name(state));
      }
      co_await changed_.wait();
    }
  }
  // Here only the order matters: a service that is running, failed, exited or never started does
  // not hold this one back, and none of these states fails the run.
  for (const auto& other : names_or_none(dependencies.after)) {
    if (!registered(other)) continue;
    for (;;) {
      if (run->phase != Run::Phase::preparing) co_return std::nullopt;
      const ServiceState state = state_of(services_.at(other));
      if (state != ServiceState::starting && state != ServiceState::stopping) break;
      co_await changed_.wait();
    }
  }
  co_return std::nullopt;
}

}  // namespace zarn_proc_dev
