/*
 * Decides how a service moves between its states, as a pure lookup in a table built at compile
 * time. The row is the current state and the column the event; the cell holds the next state and
 * the effects the caller has to carry out. Nothing is stored between calls, so the caller must
 * keep the returned state itself. The order of the enums is the index into the table, so enums and
 * table must change together.
 */
#include "zarn_proc_dev/supervision/service_state.hpp"

#include <array>
#include <cstddef>

namespace zarn_proc_dev {
namespace {

// Both counts rest on the last enumerator: a state added after failed, or an event added after
// redefined, must be named here instead, or the lookup would run past the table.
constexpr std::size_t state_count = static_cast<std::size_t>(ServiceState::failed) + 1;
constexpr std::size_t event_count = static_cast<std::size_t>(ServiceEvent::redefined) + 1;

struct Cell {
  // Kept apart from `next`, since a cell may lead to the state it is in and still have effects:
  // stopping on second_signal stays stopping but kills the processes.
  bool stays = true;  // nothing changes
  ServiceState next = ServiceState::created;
  ServiceEffects effects{};
};

constexpr Cell stay{};
constexpr Cell to(ServiceState next, ServiceEffects effects = {}) {
  return Cell{.stays = false, .next = next, .effects = effects};
}

// None of these sets wake_waiters: move_on works it out from the states, so no cell can forget it.
constexpr ServiceEffects stop{.stop_run = true};
constexpr ServiceEffects stop_and_kill{.stop_run = true, .kill_processes = true};
constexpr ServiceEffects kill{.kill_processes = true};
constexpr ServiceEffects stop_and_fail{.stop_run = true, .report_failure = true};
constexpr ServiceEffects fail{.report_failure = true};
constexpr ServiceEffects begin{.begin_run = true};
// For a restart whose old run left processes behind: the failure is said, and the next run begins
// all the same.
constexpr ServiceEffects fail_and_begin{.report_failure = true, .begin_run = true};
constexpr ServiceEffects start{.start_actions = true};

// One row per state, one cell per event, both in the order of their enums.
template <class... Cells>
constexpr std::array<Cell, event_count> row(Cells... cells) {
  // Catches a missing or extra cell when compiling. A missing row is not caught: it would be
  // filled with default cells, which ignore every event.
  static_assert(sizeof...(Cells) == event_count, "a cell for every event");
  return {cells...};
}

using enum ServiceState;

// The table of supervisor.hpp. Events, in order: restart asked, stop asked,
// dependencies ready, dependencies failed, actions healthy, action
// unhealthy, action gave up, processes gone, processes left behind,
// shutdown, second signal, redefined.
constexpr std::array<std::array<Cell, event_count>, state_count> table{
    // created
    row(to(awaiting_dependencies, begin), to(exited), stay, stay, stay, stay, stay, stay, stay, to(exited), stay, stay),
    // awaiting_dependencies
    row(to(restarting, stop), to(stopping, stop), to(starting, start), to(failed, fail), stay, stay, stay, stay, stay,
        to(stopping, stop), to(stopping, stop_and_kill), stay),
    // starting
    row(to(restarting, stop), to(stopping, stop), stay, stay, to(running), stay, to(failing, stop_and_fail), stay, stay,
        to(stopping, stop), to(stopping, stop_and_kill), stay),
    // running
    row(to(restarting, stop), to(stopping, stop), stay, stay, stay, to(starting), to(failing, stop_and_fail), stay,
        stay, to(stopping, stop), to(stopping, stop_and_kill), stay),
    // stopping
    row(to(restarting), stay, stay, stay, stay, stay, stay, to(exited), to(failed, fail), stay, to(stopping, kill),
        stay),
    // restarting
    row(stay, to(stopping), stay, stay, stay, stay, stay, to(awaiting_dependencies, begin),
        to(awaiting_dependencies, fail_and_begin), to(stopping), to(stopping, kill), stay),
    // failing
    row(to(restarting), to(stopping), stay, stay, stay, stay, stay, to(failed), to(failed), to(stopping),
        to(stopping, kill), stay),
    // exited
    row(to(awaiting_dependencies, begin), stay, stay, stay, stay, stay, stay, stay, stay, stay, stay, to(created)),
    // failed
    row(to(awaiting_dependencies, begin), to(exited), stay, stay, stay, stay, stay, stay, stay, to(exited), stay,
        to(created)),
};

}  // namespace

ServiceMove move_on(ServiceState state, ServiceEvent event) {
  const Cell& cell = table[static_cast<std::size_t>(state)][static_cast<std::size_t>(event)];
  // A default cell has created as its `next`, so the state passed in is returned and that value is
  // never used.
  if (cell.stays) return ServiceMove{.next = state, .effects = {}};
  ServiceEffects effects = cell.effects;
  // Waiters are woken only by a real change of state: starting to running wakes them, a second
  // signal while stopping does not.
  effects.wake_waiters = cell.next != state;
  return ServiceMove{.next = cell.next, .effects = effects};
}

// Several states share a name, so a client cannot tell from it whether a stopping service will end
// as exited, failed or started again.
std::string_view wire_name(ServiceState state) {
  switch (state) {
    case created: return "created";
    case awaiting_dependencies:
    case starting: return "starting";
    case running: return "running";
    case stopping:
    case restarting:
    case failing: return "stopping";
    case exited: return "exited";
    case failed: return "failed";
  }
  return "failed";
}

std::string_view name_of(ServiceState state) {
  switch (state) {
    case created: return "created";
    case awaiting_dependencies: return "awaiting_dependencies";
    case starting: return "starting";
    case running: return "running";
    case stopping: return "stopping";
    case restarting: return "restarting";
    case failing: return "failing";
    case exited: return "exited";
    case failed: return "failed";
  }
  // Reached only by a value that is none of the enumerators.
  return "?";
}

std::string_view name_of(ServiceEvent event) {
  switch (event) {
    case ServiceEvent::restart_asked: return "restart_asked";
    case ServiceEvent::stop_asked: return "stop_asked";
    case ServiceEvent::dependencies_ready: return "dependencies_ready";
    case ServiceEvent::dependencies_failed: return "dependencies_failed";
    case ServiceEvent::actions_healthy: return "actions_healthy";
    case ServiceEvent::action_unhealthy: return "action_unhealthy";
    case ServiceEvent::action_gave_up: return "action_gave_up";
    case ServiceEvent::processes_gone: return "processes_gone";
    case ServiceEvent::processes_left_behind: return "processes_left_behind";
    case ServiceEvent::shutdown: return "shutdown";
    case ServiceEvent::second_signal: return "second_signal";
    case ServiceEvent::redefined: return "redefined";
  }
  return "?";
}

}  // namespace zarn_proc_dev
