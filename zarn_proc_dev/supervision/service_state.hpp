#pragma once

#include <string_view>

// A service's states, the events that move it between them and what each
// move asks for. The table of every move is in supervisor.hpp, beside the
// one writer of a service's state.
namespace zarn_proc_dev {

// Where a service is. service.status reports each by its wire name.
enum class ServiceState {
  created,                // set, and never run since ("created")
  awaiting_dependencies,  // a run has begun: its dependencies are looked at ("starting")
  starting,               // its actions run, and not every one is healthy yet ("starting")
  running,                // every action of the run is up and healthy ("running")
  stopping,               // the run is being ended for a stop; then exited ("stopping")
  restarting,             // the run is being ended for a restart; then the next run begins ("stopping")
  failing,                // the run failed and is being ended; then failed ("stopping")
  exited,                 // stopped, and no process of it is left ("exited")
  failed,                 // the run failed, or left processes behind that could not be ended ("failed")
};

// What happens to a service.
enum class ServiceEvent {
  restart_asked,          // service.restart, or a service that requires or wants this one starts
  stop_asked,             // service.stop, or a service that conflicts with this one starts
  dependencies_ready,     // what the run waits for before its actions start is there
  dependencies_failed,    // a dependency cannot be had (a cycle, a required service that failed)
  actions_healthy,        // every action of the run is healthy now (at once for a service without actions)
  action_unhealthy,       // an action of the run that was healthy no longer is: it ended, or failed its checks
  action_gave_up,         // an action could not be started, or ended with no restart left
  processes_gone,         // the run is over: no process of it is left
  processes_left_behind,  // the run is over, but processes of it could not be ended
  shutdown,               // the manager is ending
  second_signal,          // it got a second signal: it ends without waiting for stop timeouts
  redefined,              // service.set gave it a new definition
};

// What a move asks of the supervisor, done in this order.
struct ServiceEffects {
  bool stop_run = false;        // the run ends: its preparation stops, each action stops its processes
  bool kill_processes = false;  // and kills them at once, without waiting for stop timeouts
  bool report_failure = false;  // the run failed: its reason is said
  bool wake_waiters = false;    // the state changed: whoever waits for the service looks again
  bool begin_run = false;       // a new run begins with a look at its dependencies
  bool start_actions = false;   // the run's actions are started

  friend bool operator==(const ServiceEffects&, const ServiceEffects&) = default;
};

struct ServiceMove {
  ServiceState next;
  ServiceEffects effects;

  friend bool operator==(const ServiceMove&, const ServiceMove&) = default;
};

// The move of a service in `state` on `event`, as the table in
// supervisor.hpp has it. An event that cannot change anything in a state
// leaves it as it is, with no effect.
[[nodiscard]] ServiceMove move_on(ServiceState state, ServiceEvent event);

// The state's name on the wire: "created", "starting", ...
[[nodiscard]] std::string_view wire_name(ServiceState state);

// The state's and the event's own names ("awaiting_dependencies",
// "restart_asked"), for tests and messages.
[[nodiscard]] std::string_view name_of(ServiceState state);
[[nodiscard]] std::string_view name_of(ServiceEvent event);

}  // namespace zarn_proc_dev
