#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include <boost/describe/enum.hpp>
#include <boost/describe/enumerators.hpp>
#include <boost/mp11/algorithm.hpp>

#include "zarn_proc_sdk/protocol/states.hpp"

// A service's states, the events that move it between them, what a move
// does, and the table of every move (service_moves), which move_on() reads:
// the table is the one account of the moves, for the code and its readers.
namespace zarn_proc_dev {

// Each enum is defined with its description, so that the table names its
// states, events and effects as the code does.
// clang-format off

// Where a service is; state_facts below has what each state means to the rest.
BOOST_DEFINE_ENUM_CLASS(ServiceState,
  created,                // set, and never run since
  awaiting_dependencies,  // a run has begun: its dependencies are looked at
  starting,               // its actions run, and not every one is healthy yet
  running,                // every action of the run is up and healthy
  stopping,               // the run is being ended for a stop; then exited
  restarting,             // the run is being ended for a restart; then the next run begins
  failing,                // the run failed and is being ended; then failed
  exited,                 // stopped, and no process of it is left
  failed,                 // the run failed; no process of it is left
  left_behind)            // a run failed or was stopped, and left processes behind that could not be ended

// What happens to a service.
BOOST_DEFINE_ENUM_CLASS(ServiceEvent,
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
  redefined)              // service.set gave it a new definition

// What a move does, done in this order.
BOOST_DEFINE_ENUM_CLASS(ServiceEffect,
  stop,                   // the run ends: its preparation stops, each action sends its stop signal
  kill,                   // SIGKILL to the run's processes at once, without waiting for stop timeouts
  fail,                   // the reason of the failure is said
  wake,                   // whoever waits for the service looks again; every change of state does it
  begin,                  // a new run begins with a look at its dependencies
  start)                  // the run's actions start

// clang-format on

// The moves of a service. A row is a state, a column an event; the columns
// come in blocks that fit a screen. A cell is the next state, then what the
// move does ("+stop", each a ServiceEffect); "." leaves the state as it is
// and does nothing. Every change of state also wakes whoever waits for the
// service (+wake). Each state has its cell for each event, once, or the
// build fails. So a new event is its enumerator and its column here; a new
// state its enumerator, its row in each block and its facts; a new effect
// its enumerator and its line in Supervisor::apply().
//
// So a stopping service whose group holds only a zombie that another
// process must reap, and that gets a second signal, has its processes
// killed at once; from then on the zombie does not count, and the run is
// over: exited, or failed within the kill grace when something else is left.
// A service whose run left processes behind stays failed (left_behind),
// through stops and new definitions, until a restart begins a new run.
inline constexpr std::string_view service_moves = R"(
State                 | restart_asked                | stop_asked     | dependencies_ready | dependencies_failed
----------------------+------------------------------+----------------+--------------------+--------------------
created               | awaiting_dependencies +begin | exited         | .                  | .
awaiting_dependencies | restarting +stop             | stopping +stop | starting +start    | failed +fail
starting              | restarting +stop             | stopping +stop | .                  | .
running               | restarting +stop             | stopping +stop | .                  | .
stopping              | restarting                   | .              | .                  | .
restarting            | .                            | stopping       | .                  | .
failing               | restarting                   | stopping       | .                  | .
exited                | awaiting_dependencies +begin | .              | .                  | .
failed                | awaiting_dependencies +begin | exited         | .                  | .
left_behind           | awaiting_dependencies +begin | .              | .                  | .

State                 | actions_healthy | action_unhealthy | action_gave_up      | processes_gone
----------------------+-----------------+------------------+---------------------+-----------------------------
created               | .               | .                | .                   | .
awaiting_dependencies | .               | .                | .                   | .
starting              | running         | .                | failing +stop +fail | .
running               | .               | starting         | failing +stop +fail | .
stopping              | .               | .                | .                   | exited
restarting            | .               | .                | .                   | awaiting_dependencies +begin
failing               | .               | .                | .                   | failed
exited                | .               | .                | .                   | .
failed                | .               | .                | .                   | .
left_behind           | .               | .                | .                   | .

State                 | processes_left_behind              | shutdown       | second_signal        | redefined
----------------------+------------------------------------+----------------+----------------------+----------
created               | .                                  | exited         | .                    | .
awaiting_dependencies | .                                  | stopping +stop | stopping +stop +kill | .
starting              | .                                  | stopping +stop | stopping +stop +kill | .
running               | .                                  | stopping +stop | stopping +stop +kill | .
stopping              | left_behind +fail                  | .              | stopping +kill       | .
restarting            | awaiting_dependencies +fail +begin | stopping       | stopping +kill       | .
failing               | left_behind                        | stopping       | stopping +kill       | .
exited                | .                                  | .              | .                    | created
failed                | .                                  | exited         | .                    | created
left_behind           | .                                  | .              | .                    | .
)";

// What a state means outside the table.
struct StateFacts {
  ServiceState state;
  std::string_view wire_name;  // what service.status answers
  bool under_way;              // a run of it is under way, from its dependencies until nothing of it is left
  bool ending;                 // its run was ended, and is over once every action's runner has returned
  bool preparing;              // its run looks at its dependencies, and its actions have not started
};

// One row for each state, in the order of ServiceState.
// clang-format off
inline constexpr std::array state_facts{
  //         state                                wire name                          under way  ending  preparing
  StateFacts{ServiceState::created,               zarn_proc_sdk::states::created,    false,     false,  false},
  StateFacts{ServiceState::awaiting_dependencies, zarn_proc_sdk::states::starting,   true,      false,  true},
  StateFacts{ServiceState::starting,              zarn_proc_sdk::states::starting,   true,      false,  false},
  StateFacts{ServiceState::running,               zarn_proc_sdk::states::running,    true,      false,  false},
  StateFacts{ServiceState::stopping,              zarn_proc_sdk::states::stopping,   true,      true,   false},
  StateFacts{ServiceState::restarting,            zarn_proc_sdk::states::stopping,   true,      true,   false},
  StateFacts{ServiceState::failing,               zarn_proc_sdk::states::stopping,   true,      true,   false},
  StateFacts{ServiceState::exited,                zarn_proc_sdk::states::exited,     false,     false,  false},
  StateFacts{ServiceState::failed,                zarn_proc_sdk::states::failed,     false,     false,  false},
  StateFacts{ServiceState::left_behind,           zarn_proc_sdk::states::failed,     false,     false,  false},
};
// clang-format on

// How many states, events and effects there are.
inline constexpr std::size_t state_count = boost::mp11::mp_size<boost::describe::describe_enumerators<ServiceState>>();
inline constexpr std::size_t event_count = boost::mp11::mp_size<boost::describe::describe_enumerators<ServiceEvent>>();
inline constexpr std::size_t effect_count =
    boost::mp11::mp_size<boost::describe::describe_enumerators<ServiceEffect>>();

// The facts of `state`. Never fails.
[[nodiscard]] constexpr const StateFacts& facts_of(ServiceState state) {
  return state_facts[static_cast<std::size_t>(state)];
}

static_assert(state_facts.size() == state_count, "state_facts has a row for each state");
static_assert(
    [] {
      for (std::size_t i = 0; i < state_facts.size(); ++i) {
        if (static_cast<std::size_t>(state_facts[i].state) != i) return false;
      }
      return true;
    }(),
    "state_facts is in the order of ServiceState");

// Some of the effects, as a set.
class ServiceEffects {
 public:
  constexpr ServiceEffects() = default;
  constexpr ServiceEffects(std::initializer_list<ServiceEffect> effects) {
    for (const ServiceEffect effect : effects) add(effect);
  }

  constexpr void add(ServiceEffect effect) { bits_ |= bit(effect); }
  // Whether `effect` is one of them.
  [[nodiscard]] constexpr bool has(ServiceEffect effect) const { return (bits_ & bit(effect)) != 0; }

  friend constexpr bool operator==(ServiceEffects, ServiceEffects) = default;

 private:
  static_assert(effect_count <= 8, "an effect is a bit of bits_");
  static constexpr std::uint8_t bit(ServiceEffect effect) {
    return static_cast<std::uint8_t>(1U << static_cast<unsigned>(effect));
  }
  std::uint8_t bits_ = 0;
};

// A cell of the table: where a move leads, and what it does.
struct ServiceMove {
  ServiceState next;
  ServiceEffects effects;

  friend constexpr bool operator==(const ServiceMove&, const ServiceMove&) = default;
};

// The move of a service in `state` on `event`, as service_moves has it,
// with +wake when the state changes. Never fails: every cell is there.
[[nodiscard]] ServiceMove move_on(ServiceState state, ServiceEvent event);

}  // namespace zarn_proc_dev
