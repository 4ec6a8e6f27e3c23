// The table of a service's moves, cell by cell, against move_on(): no
// processes, no event loop. Each row begins in its state, reached from
// `created` by a path of events whose states are checked on the way, and
// names the event, the state it leads to and what the move does.
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zarn_proc_dev/supervision/service_state.hpp"

namespace zarn_proc_dev {

// GoogleTest finds PrintTo through argument-dependent lookup, so both overloads have to live in
// the namespace of the enums. Placed in the anonymous namespace below, they would not be found,
// and a failed comparison would not show the names.
void PrintTo(ServiceState state, std::ostream* out) { *out << name_of(state); }
void PrintTo(ServiceEvent event, std::ostream* out) { *out << name_of(event); }

}  // namespace zarn_proc_dev

namespace {

using namespace zarn_proc_dev;
using enum ServiceState;
using E = ServiceEvent;

// The effects of a move, by the words of the table: "stop", "kill", "fail",
// "begin", "start". A change of state also wakes the waiters.
ServiceEffects effects(const std::string& words, bool changed) {
  // The braces name one member, and the words can switch further flags on but never off. Waking
  // therefore comes from `changed` alone: effects("stop fail", true) sets wake_waiters, stop_run
  // and report_failure.
  ServiceEffects effects{.wake_waiters = changed};
  std::istringstream in(words);
  // Extraction splits at white space, so "stop kill" gives two rounds and "" gives none. A new
  // word in the table needs its own line here before it has any effect.
  for (std::string word; in >> word;) {
    if (word == "stop") effects.stop_run = true;
    if (word == "kill") effects.kill_processes = true;
    if (word == "fail") effects.report_failure = true;
    if (word == "begin") effects.begin_run = true;
    if (word == "start") effects.start_actions = true;
  }
  return effects;
}

// One way to bring a service from `created` to the state `to`. The state of the last step has to
// equal `to`, and `created` itself has no steps.
struct Path {
  ServiceState to;
  std::vector<std::pair<ServiceEvent, ServiceState>> steps;  // each event, and the state it leads to
};

// How each state is reached from created.
const std::vector<Path> paths{
    {created, {}},
    {awaiting_dependencies, {{E::restart_asked, awaiting_dependencies}}},
    {starting, {{E::restart_asked, awaiting_dependencies}, {E::dependencies_ready, starting}}},
    {running,
     {{E::restart_asked, awaiting_dependencies}, {E::dependencies_ready, starting}, {E::actions_healthy, running}}},
    {stopping,
     {{E::restart_asked, awaiting_dependencies},
      {E::dependencies_ready, starting},
      {E::actions_healthy, running},
      {E::stop_asked, stopping}}},
    {restarting,
     {{E::restart_asked, awaiting_dependencies},
      {E::dependencies_ready, starting},
      {E::actions_healthy, running},
      {E::restart_asked, restarting}}},
    {failing,
     {{E::restart_asked, awaiting_dependencies},
      {E::dependencies_ready, starting},
      {E::actions_healthy, running},
      {E::action_gave_up, failing}}},
    {exited, {{E::stop_asked, exited}}},
    {failed, {{E::restart_asked, awaiting_dependencies}, {E::dependencies_failed, failed}}},
};

// One cell of the table, used as the parameter of a test. Whether waiters wake is not written in
// `does`; it follows from `from` and `to`. For example, {stopping, second_signal, stopping,
// "kill"} expects a kill and no waking, while {failed, stop_asked, exited, ""} expects waking and
// nothing else.
struct Row {
  ServiceState from;
  ServiceEvent event;
  ServiceState to;
  const char* does;  // "" for nothing
};

// GoogleTest calls this to show the parameter of a failing test, so the report reads like the row
// itself rather than a dump of bytes.
void PrintTo(const Row& row, std::ostream* out) {
  *out << name_of(row.from) << " on " << name_of(row.event) << " -> " << name_of(row.to) << " " << row.does;
}

// One row per cell of the table in supervisor.hpp, in its order.
const std::vector<Row> rows{
    // created
    {created, E::restart_asked, awaiting_dependencies, "begin"},
    {created, E::stop_asked, exited, ""},
    {created, E::dependencies_ready, created, ""},
    {created, E::dependencies_failed, created, ""},
    {created, E::actions_healthy, created, ""},
    {created, E::action_unhealthy, created, ""},
    {created, E::action_gave_up, created, ""},
    {created, E::processes_gone, created, ""},
    {created, E::processes_left_behind, created, ""},
    {created, E::shutdown, exited, ""},
    {created, E::second_signal, created, ""},
    {created, E::redefined, created, ""},
    // awaiting_dependencies
    {awaiting_dependencies, E::restart_asked, restarting, "stop"},
    {awaiting_dependencies, E::stop_asked, stopping, "stop"},
    {awaiting_dependencies, E::dependencies_ready, starting, "start"},
    {awaiting_dependencies, E::dependencies_failed, failed, "fail"},
    {awaiting_dependencies, E::actions_healthy, awaiting_dependencies, ""},
    {awaiting_dependencies, E::action_unhealthy, awaiting_dependencies, ""},
    {awaiting_dependencies, E::action_gave_up, awaiting_dependencies, ""},
    {awaiting_dependencies, E::processes_gone, awaiting_dependencies, ""},
    {awaiting_dependencies, E::processes_left_behind, awaiting_dependencies, ""},
    {awaiting_dependencies, E::shutdown, stopping, "stop"},
    {awaiting_dependencies, E::second_signal, stopping, "stop kill"},
    {awaiting_dependencies, E::redefined, awaiting_dependencies, ""},
    // starting
    {starting, E::restart_asked, restarting, "stop"},
    {starting, E::stop_asked, stopping, "stop"},
    {starting, E::dependencies_ready, starting, ""},
    {starting, E::dependencies_failed, starting, ""},
    {starting, E::actions_healthy, running, ""},
    {starting, E::action_unhealthy, starting, ""},
    {starting, E::action_gave_up, failing, "stop fail"},
    {starting, E::processes_gone, starting, ""},
    {starting, E::processes_left_behind, starting, ""},
    {starting, E::shutdown, stopping, "stop"},
    {starting, E::second_signal, stopping, "stop kill"},
    {starting, E::redefined, starting, ""},
    // running
    {running, E::restart_asked, restarting, "stop"},
    {running, E::stop_asked, stopping, "stop"},
    {running, E::dependencies_ready, running, ""},
    {running, E::dependencies_failed, running, ""},
    {running, E::actions_healthy, running, ""},
    {running, E::action_unhealthy, starting, ""},
    {running, E::action_gave_up, failing, "stop fail"},
    {running, E::processes_gone, running, ""},
    {running, E::processes_left_behind, running, ""},
    {running, E::shutdown, stopping, "stop"},
    {running, E::second_signal, stopping, "stop kill"},
    {running, E::redefined, running, ""},
    // stopping
    {stopping, E::restart_asked, restarting, ""},
    {stopping, E::stop_asked, stopping, ""},
    {stopping, E::dependencies_ready, stopping, ""},
    {stopping, E::dependencies_failed, stopping, ""},
    {stopping, E::actions_healthy, stopping, ""},
    {stopping, E::action_unhealthy, stopping, ""},
    {stopping, E::action_gave_up, stopping, ""},
    {stopping, E::processes_gone, exited, ""},
    {stopping, E::processes_left_behind, failed, "fail"},
    {stopping, E::shutdown, stopping, ""},
    {stopping, E::second_signal, stopping, "kill"},
    {stopping, E::redefined, stopping, ""},
    // restarting
    {restarting, E::restart_asked, restarting, ""},
    {restarting, E::stop_asked, stopping, ""},
    {restarting, E::dependencies_ready, restarting, ""},
    {restarting, E::dependencies_failed, restarting, ""},
    {restarting, E::actions_healthy, restarting, ""},
    {restarting, E::action_unhealthy, restarting, ""},
    {restarting, E::action_gave_up, restarting, ""},
    {restarting, E::processes_gone, awaiting_dependencies, "begin"},
    {restarting, E::processes_left_behind, awaiting_dependencies, "fail begin"},
    {restarting, E::shutdown, stopping, ""},
    {restarting, E::second_signal, stopping, "kill"},
    {restarting, E::redefined, restarting, ""},
    // failing
    {failing, E::restart_asked, restarting, ""},
    {failing, E::stop_asked, stopping, ""},
    {failing, E::dependencies_ready, failing, ""},
    {failing, E::dependencies_failed, failing, ""},
    {failing, E::actions_healthy, failing, ""},
    {failing, E::action_unhealthy, failing, ""},
    {failing, E::action_gave_up, failing, ""},
    {failing, E::processes_gone, failed, ""},
    {failing, E::processes_left_behind, failed, ""},
    {failing, E::shutdown, stopping, ""},
    {failing, E::second_signal, stopping, "kill"},
    {failing, E::redefined, failing, ""},
    // exited
    {exited, E::restart_asked, awaiting_dependencies, "begin"},
    {exited, E::stop_asked, exited, ""},
    {exited, E::dependencies_ready, exited, ""},
    {exited, E::dependencies_failed, exited, ""},
    {exited, E::actions_healthy, exited, ""},
    {exited, E::action_unhealthy, exited, ""},
    {exited, E::action_gave_up, exited, ""},
    {exited, E::processes_gone, exited, ""},
    {exited, E::processes_left_behind, exited, ""},
    {exited, E::shutdown, exited, ""},
    {exited, E::second_signal, exited, ""},
    {exited, E::redefined, created, ""},
    // failed
    {failed, E::restart_asked, awaiting_dependencies, "begin"},
    {failed, E::stop_asked, exited, ""},
    {failed, E::dependencies_ready, failed, ""},
    {failed, E::dependencies_failed, failed, ""},
    {failed, E::actions_healthy, failed, ""},
    {failed, E::action_unhealthy, failed, ""},
    {failed, E::action_gave_up, failed, ""},
    {failed, E::processes_gone, failed, ""},
    {failed, E::processes_left_behind, failed, ""},
    {failed, E::shutdown, exited, ""},
    {failed, E::second_signal, failed, ""},
    {failed, E::redefined, created, ""},
};

// Carries no state of its own: each cell becomes a separate test, so one wrong move does not hide
// the others.
class ServiceMoves : public testing::TestWithParam<Row> {};

// Walks the path to the row's state through move_on(), then makes the one move under test. For
// {running, action_unhealthy, starting, ""}, three checked steps lead from `created` to `running`;
// the fourth call must give `starting` with wake_waiters as its only effect. The state lives in
// the local variable and is handed to each call.
TEST_P(ServiceMoves, AreAsTheTableSays) {
  const Row& row = GetParam();
  ServiceState state = created;
  for (const auto& path : paths) {
    // `paths` has one entry per state, so at most one is walked. The state is not reset between
    // entries: a second path to the same state would begin where the first one ended, not at
    // `created`.
    if (path.to != row.from) continue;
    for (const auto& [event, next] : path.steps) {
      state = move_on(state, event).next;
      // A fatal assertion, so that a wrong step on the way is reported as such and not as a
      // failure of the row's own cell.
      ASSERT_EQ(state, next) << "on the way, on " << name_of(event);
    }
  }
  // Without a matching path the state would still be `created` and the move below would test the
  // wrong cell. Rows that begin in `created` pass here with an empty path.
  ASSERT_EQ(state, row.from) << "no path leads there";
  // The expected waking is computed from the row's two states, not from the move's result, so a
  // move that goes to the right state but wakes wrongly still fails on its effects.
  const ServiceMove move = move_on(state, row.event);
  EXPECT_EQ(move.next, row.to);
  EXPECT_EQ(move.effects, effects(row.does, row.to != row.from));
}

// Builds the test's name from state and event. GoogleTest wants these names to be unique and made
// of letters, digits and underscores, which one row per cell and plain enumerator names provide.
INSTANTIATE_TEST_SUITE_P(Cells, ServiceMoves, testing::ValuesIn(rows), [](const auto& info) {
  return std::string(name_of(info.param.from)) + "_on_" + std::string(name_of(info.param.event));
});

// Guards the table itself: the parameterized tests can only check rows that exist, so a forgotten
// cell would go unnoticed there. Nine states with twelve events make 108 cells.
TEST(ServiceMoveTable, HasARowForEveryCell) {
  // The loops count through the numeric values of the enums, which relies on the values running
  // from 0 without gaps and on `failed` and `redefined` being the last ones. An enumerator added
  // behind either needs the bound moved.
  for (int state = 0; state <= static_cast<int>(failed); ++state) {
    for (int event = 0; event <= static_cast<int>(E::redefined); ++event) {
      const auto from = static_cast<ServiceState>(state);
      const auto on = static_cast<ServiceEvent>(event);
      const auto found =
          std::count_if(rows.begin(), rows.end(), [&](const Row& row) { return row.from == from && row.event == on; });
      // Zero means a missing row and two or more mean a repeated one, which could contradict the
      // first.
      EXPECT_EQ(found, 1) << name_of(from) << " on " << name_of(on);
    }
  }
}

// What service.status shows of each state.
TEST(ServiceMoveTable, StatesShowTheirWireNames) {
  // Nine states map to six names. Waiting for dependencies is shown as "starting", and both
  // `restarting` and `failing` are shown as "stopping", so a client cannot tell from the name
  // alone what follows the stop.
  const std::vector<std::pair<ServiceState, const char*>> shown{
      {created, "created"},   {awaiting_dependencies, "starting"},
      {starting, "starting"}, {running, "running"},
      {stopping, "stopping"}, {restarting, "stopping"},
      {failing, "stopping"},  {exited, "exited"},
      {failed, "failed"},
  };
  for (const auto& [state, wire] : shown) EXPECT_EQ(wire_name(state), wire) << name_of(state);
}

}  // namespace
