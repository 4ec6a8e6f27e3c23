#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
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
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "zarn_proc_dev/logs/action_log.hpp"
#include "zarn_proc_dev/processes/child_processes.hpp"
#include "zarn_proc_dev/supervision/action_runner.hpp"
#include "zarn_proc_dev/supervision/dependencies.hpp"
#include "zarn_proc_dev/supervision/service_state.hpp"
#include "zarn_proc_dev/timing/turns.hpp"
#include "zarn_proc_dev/timing/wakeup.hpp"
#include "zarn_proc_sdk/protocol/envelope.hpp"
#include "zarn_proc_sdk/protocol/methods.hpp"
#include "zarn_proc_sdk/protocol/service_records.hpp"

// The actions and services that the development process manager holds, and
// the runs in which it starts them.
namespace zarn_proc_dev {

namespace asio = boost::asio;
namespace sdk = zarn_proc_sdk;

// How long new processes must stay up, by default, before they count as
// healthy; also when their first health probe runs.
inline constexpr std::chrono::milliseconds default_startup_grace{200};

// What may be registered at once, so that no peer can make the manager hold
// more: actions and services by number, and their specs' JSON text added up.
inline constexpr std::size_t max_actions = 4096;
inline constexpr std::size_t max_services = 4096;
inline constexpr std::size_t max_registered_bytes = 16 * 1024 * 1024;

// Why a request is refused: the JSON-RPC error code and the message, which
// the handler writes after the code's own text ("Invalid params: <message>")
// unless it is `bare` ("unknown service: <name>").
struct Refusal {
  sdk::RpcErrorCode code = sdk::RpcErrorCode::InvalidParams;
  std::string message;
  bool bare = false;
};

// What begins the end of a run.
enum class RunEnd {
  stop,      // service.stop
  restart,   // service.restart, or the start of a service that requires or wants this one
  conflict,  // the start of a service that conflicts with this one
  failure,   // an action gave up
  shutdown,  // the manager is ending
};

// A service's state changes in raise() alone, as this table says. A row is
// a state, a column an event (ServiceState, ServiceEvent). A cell is the
// next state, and after "+" what the move does, in this order: stop (the
// run ends: its preparation stops, each action sends its stop signal),
// kill (SIGKILL to the run's processes at once), fail (the reason of the
// failure is said), begin (a new run begins with its dependencies), start
// (the run's actions start). "." is no move. Every change of state wakes
// whoever waits for the service.
//
// State       | restart asked       | stop asked      | dependencies ready | dependencies failed
// ------------+---------------------+-----------------+--------------------+--------------------
// created     | awaiting +begin     | exited          | .                  | .
// awaiting    | restarting +stop    | stopping +stop  | starting +start    | failed +fail
// starting    | restarting +stop    | stopping +stop  | .                  | .
// running     | restarting +stop    | stopping +stop  | .                  | .
// stopping    | restarting          | .               | .                  | .
// restarting  | .                   | stopping        | .                  | .
// failing     | restarting          | stopping        | .                  | .
// exited      | awaiting +begin     | .               | .                  | .
// failed      | awaiting +begin     | exited          | .                  | .
//
// State       | actions healthy     | action unhealthy | action gave up         | processes gone
// ------------+---------------------+------------------+------------------------+----------------
// created     | .                   | .                | .                      | .
// awaiting    | .                   | .                | .                      | .
// starting    | running             | .                | failing +stop +fail    | .
// running     | .                   | starting         | failing +stop +fail    | .
// stopping    | .                   | .                | .                      | exited
// restarting  | .                   | .                | .                      | awaiting +begin
// failing     | .                   | .                | .                      | failed
// exited      | .                   | .                | .                      | .
// failed      | .                   | .                | .                      | .
//
// State       | processes left behind | shutdown        | second signal         | redefined
// ------------+-----------------------+-----------------+-----------------------+----------
// created     | .                     | exited          | .                     | .
// awaiting    | .                     | stopping +stop  | stopping +stop +kill  | .
// starting    | .                     | stopping +stop  | stopping +stop +kill  | .
// running     | .                     | stopping +stop  | stopping +stop +kill  | .
// stopping    | failed +fail          | .               | stopping +kill        | .
// restarting  | awaiting +fail +begin | stopping        | stopping +kill        | .
// failing     | failed                | stopping        | stopping +kill        | .
// exited      | .                     | .               | .                     | created
// failed      | .                     | exited          | .                     | created
//
// ("awaiting" is awaiting_dependencies.) So a stopping service whose group
// holds only a zombie that another process must reap, and that gets a
// second signal, has its processes killed at once; from then on the zombie
// does not count, and the run is over: exited, or failed within the kill
// grace when something else is left.
class Supervisor {
 public:
  // Action logs go to the state folder of `logs`. Each start of an
  // action's program is held in its process group, until hold_runs_in().
  Supervisor(asio::any_io_executor executor, const ActionLogs& logs,
             std::chrono::milliseconds startup_grace = default_startup_grace,
             std::optional<rlimit> descriptor_limit = std::nullopt);

  // From now on each start of an action's program is held in a cgroup of
  // its own, made by `cgroups`, which must outlive every run; to be called
  // before the first run begins.
  void hold_runs_in(RunCgroups* cgroups) { settings_.cgroups = cgroups; }

  // Refuses a spec with a field out of range, or one that would pass a limit.
  std::expected<sdk::ActionSetOutput, Refusal> set_action(sdk::ActionSetInput input);
  // Refuses a service that would pass a limit.
  std::expected<sdk::ServiceSetOutput, Refusal> set_service(sdk::ServiceSetInput input);
  // A restart requested while another waits for the run before to end joins
  // it, and gets its job id. Refuses an unknown service, and a restart
  // during shutdown.
  std::expected<sdk::ServiceRestartOutput, Refusal> restart(const sdk::ServiceRestartInput& input);
  // Refuses an unknown service.
  std::expected<sdk::ServiceStopOutput, Refusal> stop(const sdk::ServiceStopInput& input);
  std::expected<sdk::ServiceStatusOutput, Refusal> status(const sdk::ServiceStatusInput& input) const;

  // Reaps the children that have ended (on SIGCHLD).
  void reap_children();
  // Whether a start is still under way, as after one given up whose child
  // waits in the kernel (see ChildProcesses::start_under_way).
  [[nodiscard]] bool start_under_way() const { return children_.start_under_way(); }

  // Stops every service at once and waits until no process is left.
  asio::awaitable<void> shutdown();
  // The second signal: kills every action's processes at once, and ends every
  // wait for a process but the kill grace.
  void kill_all();

 private:
  // One service.restart: its actions, from the specs as they were then.
  struct Run {
    std::string service;
    std::int64_t id = 0;
    std::vector<std::shared_ptr<ActionRunner>> actions;
    std::size_t runners_left = 0;            // actions whose runner has not returned
    std::size_t healthy = 0;                 // actions healthy now
    std::optional<std::string> left_behind;  // why processes of it could not be ended
  };
  struct Service {
    explicit Service(const asio::any_io_executor& executor) : changed(executor) {}

    sdk::ServiceConfig config;
    std::size_t size = 0;  // of its config's JSON text
    ServiceState state = ServiceState::created;
    std::int64_t restart_job = 0;  // while restarting: the job of the restart that waits
    std::int64_t run_id = 0;
    std::int64_t restarts = 0;
    std::shared_ptr<Run> run;  // the latest
    std::set<std::string> reported_missing;
    Wakeup changed;  // its state, or its run's, may have changed
  };
  struct StoredAction {
    sdk::ActionSpec spec;
    std::vector<HealthRules> health_checks;  // of the spec, read once
    std::size_t size = 0;                    // of its JSON text
  };

  // From awaiting_dependencies to failing: a run is under way.
  [[nodiscard]] static bool under_way(const Service& service);
  // Makes room in the count of what is registered for a spec of `size`
  // bytes under `name` in `held` (at most `most` of that `kind`), replacing
  // the one there. The error names the limit it would pass.
  template <class Held>
  [[nodiscard]] std::expected<void, std::string> admit(const Held& held, const std::string& name, std::size_t size,
                                                       std::size_t most, std::string_view kind);

  // The one writer of a service's state: moves it on `event` as the table
  // says and does what the move asks. `reason` is that of a failure.
  void raise(Service& service, ServiceEvent event, std::string_view reason = {});
  // Begins the end of what the service does now.
  void end_run(Service& service, RunEnd why, std::string_view failure = {});
  // Starts a restart of the service, or joins the one that waits: its job.
  std::int64_t begin_restart(Service& service);
  void begin_run(Service& service);
  void start_actions(Service& service);
  std::optional<std::string> make_runners(Service& service, Run& run);
  asio::awaitable<void> until_settled(Service& service);

  // One run of a service, from its dependencies until nothing of it is left.
  asio::awaitable<void> run_service(std::string name, std::shared_ptr<Run> run);
  // One action of a run, until its runner returns.
  asio::awaitable<void> run_action(std::string name, std::shared_ptr<Run> run, std::shared_ptr<ActionRunner> runner);

  // What a run waits for before its actions start; empty when it may start,
  // or when it was ended meanwhile. The steps, in their order, follow.
  asio::awaitable<std::optional<std::string>> prepare_run(std::string name, std::shared_ptr<Run> run);
  // Whether the run is the service's and still looks at its dependencies.
  [[nodiscard]] bool preparing(const Service& service, const Run& run) const;
  asio::awaitable<void> stop_conflicts(std::string name, std::shared_ptr<Run> run, std::vector<std::string> conflicts);
  asio::awaitable<void> start_wanted(std::string name, std::shared_ptr<Run> run, sdk::ServiceDependencies dependencies);
  asio::awaitable<std::optional<std::string>> await_required(std::string name, std::shared_ptr<Run> run,
                                                             std::vector<std::string> required);
  asio::awaitable<void> await_earlier(std::string name, std::shared_ptr<Run> run, std::vector<std::string> earlier);

  asio::any_io_executor executor_;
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
  DependencyGraph dependencies_;
  std::size_t registered_bytes_ = 0;
  std::int64_t next_job_ = 1;
  bool shutting_down_ = false;
};

}  // namespace zarn_proc_dev
