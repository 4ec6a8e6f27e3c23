#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "zarn_proc_dev/logs/action_log.hpp"
#include "zarn_proc_dev/processes/child_processes.hpp"
#include "zarn_proc_dev/supervision/action_runner.hpp"
#include "zarn_proc_dev/supervision/dependencies.hpp"
#include "zarn_proc_dev/supervision/health_check.hpp"
#include "zarn_proc_dev/supervision/refusal.hpp"
#include "zarn_proc_dev/supervision/service_state.hpp"
#include "zarn_proc_dev/waiting/turns.hpp"
#include "zarn_proc_dev/waiting/wakeup.hpp"
#include "zarn_proc_sdk/protocol/methods.hpp"
#include "zarn_proc_sdk/protocol/service_records.hpp"

// The actions and services that the development process manager holds, and
// the runs in which it starts them.
namespace zarn_proc_dev {

// How long new processes must stay up, by default, before they count as
// healthy; also when their first health probe runs.
inline constexpr std::chrono::milliseconds default_startup_grace{200};

// What may be registered at once, so that no peer can make the manager hold
// more: actions and services by number, and their specs' JSON text added up.
inline constexpr std::size_t max_actions = 4096;
inline constexpr std::size_t max_services = 4096;
inline constexpr std::size_t max_registered_bytes = 16 * 1024 * 1024;

// A service's state changes in apply() alone, as service_moves (in
// service_state.hpp) says.
class Supervisor {
 public:
  // Action logs go to the state folder of `logs`. Each start of an
  // action's program is held in its process group, until hold_runs_in().
  Supervisor(boost::asio::any_io_executor executor, const ActionLogs& logs,
             std::chrono::milliseconds startup_grace = default_startup_grace,
             std::optional<rlimit> descriptor_limit = std::nullopt);

  // From now on each start of an action's program is held in a cgroup of
  // its own, made by `cgroups`, which must outlive every run; to be called
  // before the first run begins.
  void hold_runs_in(RunCgroups* cgroups) { settings_.cgroups = cgroups; }

  // What the manager does for each method of zarn_proc_sdk::methods::all, chosen by
  // its params: the method's result, or why it is refused.
  //
  // action.set: refuses a spec with a field out of range (invalid_spec), or
  // one that would pass a limit (limit_reached).
  std::expected<zarn_proc_sdk::ActionSetOutput, Refusal> answer(zarn_proc_sdk::ActionSetInput input);
  // service.set: refuses a service that would pass a limit.
  std::expected<zarn_proc_sdk::ServiceSetOutput, Refusal> answer(zarn_proc_sdk::ServiceSetInput input);
  // service.restart: a restart requested while another waits for the run
  // before to end joins it, and gets its job id. Refuses an unknown service,
  // and a restart during shutdown.
  std::expected<zarn_proc_sdk::ServiceRestartOutput, Refusal> answer(const zarn_proc_sdk::ServiceRestartInput& input);
  // service.stop: refuses an unknown service.
  std::expected<zarn_proc_sdk::ServiceStopOutput, Refusal> answer(const zarn_proc_sdk::ServiceStopInput& input);
  // service.status: refuses an unknown service.
  std::expected<zarn_proc_sdk::ServiceStatusOutput, Refusal> answer(
      const zarn_proc_sdk::ServiceStatusInput& input) const;

  // Reaps the children that have ended (on SIGCHLD).
  void reap_children();
  // Whether a start is still under way, as after one given up whose child
  // waits in the kernel (see ChildProcesses::start_under_way).
  [[nodiscard]] bool start_under_way() const { return children_.start_under_way(); }

  // Stops every service at once and waits until no process is left.
  boost::asio::awaitable<void> shutdown();
  // The second signal: kills every action's processes at once, and ends every
  // wait for a process but the kill grace.
  void kill_all();

 private:
  struct StoredAction {
    zarn_proc_sdk::ActionSpec spec;
    std::vector<HealthRules> health_checks;  // of the spec, read once
    std::size_t size = 0;                    // of its JSON text
  };
  // One service.restart: the service and its actions as they were defined
  // when it began, which later sets do not change, and its runners.
  struct Run {
    std::string service;
    std::int64_t id = 0;
    std::optional<zarn_proc_sdk::ServiceDependencies> dependencies;
    // Each action the service named, and its spec if one was set.
    std::vector<std::pair<std::string, std::optional<StoredAction>>> definitions;
    std::vector<std::shared_ptr<ActionRunner>> actions;
    std::size_t runners_left = 0;            // actions whose runner has not returned
    std::size_t healthy_actions = 0;         // how many of its actions are healthy now
    std::optional<std::string> left_behind;  // why processes of it could not be ended
  };
  struct Service {
    explicit Service(const boost::asio::any_io_executor& executor) : changed(executor) {}

    zarn_proc_sdk::ServiceConfig config;
    std::size_t size = 0;  // of its config's JSON text
    ServiceState state = ServiceState::created;
    std::int64_t restart_job = 0;  // while restarting: the job of the restart that waits
    std::int64_t run_id = 0;
    // What a status reports as `restarts` (the manual says so too): each run
    // begun after its first, and each start again of one of its actions
    // under a retry policy.
    std::int64_t started_again = 0;
    std::shared_ptr<Run> run;                // the latest
    std::set<std::string> reported_missing;  // what it requires that was said not to be registered
    // Set while its run prepared: the dependency graph has what the run
    // waits for, until the wait is over.
    bool graph_behind = false;
    Wakeup changed;  // its state, or its run's, may have changed
  };

  // A run of it is under way (StateFacts::under_way).
  [[nodiscard]] static bool under_way(const Service& service) { return facts_of(service.state).under_way; }
  // Makes room in the count of what is registered for a spec of `size`
  // bytes under `name` in `held` (at most `most` of that `kind`), replacing
  // the one there. The error names the limit it would pass.
  template <class Held>
  [[nodiscard]] std::expected<void, std::string> admit(const Held& held, const std::string& name, std::size_t size,
                                                       std::size_t most, std::string_view kind);

  // The one writer of a service's state: moves it on `event` as the table
  // says and does what the move asks. `reason` is that of a failure.
  void apply(Service& service, ServiceEvent event, std::string_view reason = {});
  // Starts a restart of the service, or joins the one that waits: its job.
  std::int64_t begin_restart(Service& service);
  void begin_run(Service& service);
  void start_actions(Service& service);
  // Sets each runner of the run going, a few at a time, with requests
  // served in between.
  boost::asio::awaitable<void> launch_runners(std::shared_ptr<Run> run);
  // Calls `tell` (cancel or kill_now) on each runner of the run, a few at a
  // time, with requests served in between; those told wake at once.
  boost::asio::awaitable<void> tell_runners(std::shared_ptr<Run> run, void (ActionRunner::*tell)());
  // The run's runners, from its definitions; else why they cannot be made.
  std::optional<std::string> make_runners(Service& service, Run& run);
  boost::asio::awaitable<void> until_settled(Service& service);

  // One run of a service, from its dependencies until nothing of it is left.
  boost::asio::awaitable<void> run_service(std::string name, std::shared_ptr<Run> run);
  // One action of a run, until its runner returns.
  boost::asio::awaitable<void> run_action(std::string name, std::shared_ptr<Run> run,
                                          std::shared_ptr<ActionRunner> runner);

  // What a run waits for before its actions start; empty when it may start,
  // or when it was ended meanwhile. The steps, in their order, follow.
  boost::asio::awaitable<std::optional<std::string>> prepare_run(std::string name, std::shared_ptr<Run> run);
  // Whether the run is the service's and still looks at its dependencies.
  [[nodiscard]] bool preparing(const Service& service, const Run& run) const;
  // The first service among `dependencies`' conflicts that a start of
  // `name` would start itself, through what it wants or requires and what
  // those want or require in turn, as registered now: why the start fails,
  // naming the chain ("a conflicts with c, which its start would start:
  // a -> b -> c"). Such services would stop and start each other for ever.
  [[nodiscard]] std::optional<std::string> started_conflict(
      const std::string& name, const zarn_proc_sdk::ServiceDependencies& dependencies) const;
  // Stops each conflicting service that is under way and awaits its end;
  // fails when one is started again before it ended.
  boost::asio::awaitable<std::optional<std::string>> stop_conflicts(std::string name, std::shared_ptr<Run> run,
                                                                    std::vector<std::string> conflicts);
  boost::asio::awaitable<void> start_wanted(std::string name, std::shared_ptr<Run> run,
                                            zarn_proc_sdk::ServiceDependencies dependencies);
  boost::asio::awaitable<std::optional<std::string>> await_required(std::string name, std::shared_ptr<Run> run,
                                                                    std::vector<std::string> required);
  boost::asio::awaitable<void> await_earlier(std::string name, std::shared_ptr<Run> run,
                                             std::vector<std::string> earlier);

  boost::asio::any_io_executor executor_;
  const ActionLogs& logs_;
  ChildProcesses children_;
  Turns start_turns_;
  ActionSettings settings_;
  std::map<std::string, StoredAction> actions_;
  // Looked up by name once per dependency of a start: by hash, and by views of names too.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };
  std::unordered_map<std::string, Service, NameHash, std::equal_to<>> services_;
  // What each service waits for now: while its run waits for its
  // dependencies, the run's; else what is registered.
  DependencyGraph dependencies_;
  std::size_t registered_bytes_ = 0;
  std::int64_t next_job_ = 1;
  bool shutting_down_ = false;
};

}  // namespace zarn_proc_dev
