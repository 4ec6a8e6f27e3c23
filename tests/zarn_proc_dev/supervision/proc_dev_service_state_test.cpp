// The table of a service's moves, service_moves, read here as a reviewer
// reads it and held against move_on() cell by cell; then a few lives of a
// service through it. No processes, no event loop.
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/describe/enum_from_string.hpp>
#include <boost/describe/enum_to_string.hpp>
#include <boost/mp11/algorithm.hpp>

#include "zarn_proc_dev/supervision/service_state.hpp"

namespace zarn_proc_dev {

// GoogleTest finds these printers by argument-dependent lookup, so they have to stand in the
// namespace of the types they print. A value that is none of the described enumerators prints as
// "?".
void PrintTo(ServiceState state, std::ostream* out) { *out << boost::describe::enum_to_string(state, "?"); }
void PrintTo(ServiceEvent event, std::ostream* out) { *out << boost::describe::enum_to_string(event, "?"); }
void PrintTo(const ServiceEffects& effects, std::ostream* out) {
  // Goes through the described enumerators and prints those that are set, so a failed comparison
  // reads much like a cell of the table, for example "stopping +stop +wake".
  boost::mp11::mp_for_each<boost::describe::describe_enumerators<ServiceEffect>>([&](auto effect) {
    if (effects.has(effect.value)) *out << " +" << effect.name;
  });
}
void PrintTo(const ServiceMove& move, std::ostream* out) {
  PrintTo(move.next, out);
  PrintTo(move.effects, out);
}

}  // namespace zarn_proc_dev

namespace {

using namespace zarn_proc_dev;
using enum ServiceState;
using E = ServiceEvent;
using F = ServiceEffect;

template <class Enum>
std::string name(Enum value) {
  return boost::describe::enum_to_string(value, "?");
}

// Strips spaces only, not tabs: "  a b " has its first other character at 2 and its last at 4,
// which gives the three characters "a b". Text with nothing but spaces has to return early,
// because substr() throws when it is handed npos.
std::string trimmed(const std::string& text) {
  const auto begin = text.find_first_not_of(' ');
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(' ') - begin + 1);
}

// A line that is not empty gives at least one cell, which the caller relies on when it takes
// front(). An empty cell between two bars is kept, so the cells after it do not shift to another
// column; a bar at the very end adds no cell.
std::vector<std::string> cells_of(const std::string& line) {
  std::vector<std::string> cells;
  std::stringstream in(line);
  for (std::string cell; std::getline(in, cell, '|');) cells.push_back(trimmed(cell));
  return cells;
}

using Place = std::pair<ServiceState, ServiceEvent>;

// The table's cells by their place, as their text; a place given twice, or
// a name that is no state or event, is a failure of the test.
std::map<Place, std::string> cells_of_the_table() {
  std::map<Place, std::string> cells;
  std::vector<ServiceEvent> columns;
  std::stringstream in{std::string(service_moves)};
  for (std::string line; std::getline(in, line);) {
    // Blank lines and ruled lines hold no cells. Skipping them here also means that row.front()
    // below always has a cell to return.
    if (trimmed(line).empty() || line.starts_with('-')) continue;
    const auto row = cells_of(line);
    // A row that begins with "State" names the columns for the rows under it. The old columns are
    // cleared, so the table may come in several blocks, each with events of its own.
    if (row.front() == "State") {
      columns.clear();
      for (std::size_t i = 1; i < row.size(); ++i) {
        ServiceEvent event{};
        EXPECT_TRUE(boost::describe::enum_from_string(row[i].c_str(), event)) << "no event " << row[i];
        // Pushed even when the name was not recognised, so that the cells further right still fall
        // under their own headings.
        columns.push_back(event);
      }
      continue;
    }
    ServiceState state{};
    EXPECT_TRUE(boost::describe::enum_from_string(row.front().c_str(), state)) << "no state " << row.front();
    // One cell more than there are columns, for the state's name in front: with three events a row
    // has four cells.
    EXPECT_EQ(row.size(), columns.size() + 1) << line;
    // Bounded by the row and by the columns, since the check above only records a failure and goes
    // on: a row that is too short or too long must not be read past either end.
    for (std::size_t i = 1; i < row.size() && i <= columns.size(); ++i) {
      // emplace() keeps the cell that is already there and returns false, which is how a place
      // given twice is noticed.
      EXPECT_TRUE(cells.emplace(Place{state, columns[i - 1]}, row[i]).second)
          << name(state) << " on " << name(columns[i - 1]) << " is given twice";
    }
  }
  return cells;
}

// What a cell says: "." is no move; else the next state, and "+effect"
// for each effect. Every change of state wakes the waiters too.
ServiceMove move_of(ServiceState from, const std::string& text) {
  // Returns before the rule about waking, so "." expects the same state and no effect at all.
  if (text == ".") return ServiceMove{.next = from, .effects = {}};
  std::stringstream in(text);
  std::string word;
  in >> word;
  ServiceMove move{.next = from, .effects = {}};
  EXPECT_TRUE(boost::describe::enum_from_string(word.c_str(), move.next)) << "no state " << word;
  while (in >> word) {
    ServiceEffect effect{};
    // The name is looked up only after a plus sign. A word without one fails the test here and
    // leaves the effect at its zero value.
    EXPECT_TRUE(word.starts_with('+') && boost::describe::enum_from_string(word.substr(1).c_str(), effect))
        << "no effect " << word;
    move.effects.add(effect);
  }
  // The table need not write the wake out: from running, "stopping +stop" means stop and wake,
  // while from stopping, "stopping +kill" means kill alone, as the state stays the same.
  if (move.next != from) move.effects.add(F::wake);
  return move;
}

TEST(ServiceMoves, AreTheTablesCellByCell) {
  const auto cells = cells_of_the_table();
  std::size_t compared = 0;
  // Walks every described state with every described event, so an enumerator added to either one
  // needs its cells in the table before this test passes again.
  boost::mp11::mp_for_each<boost::describe::describe_enumerators<ServiceState>>([&](auto state) {
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<ServiceEvent>>([&](auto event) {
      const auto cell = cells.find(Place{state.value, event.value});
      if (cell == cells.end()) {
        ADD_FAILURE() << "the table has no cell for " << state.name << " on " << event.name;
        // Leaves the lambda for this one event only; the walk goes on and reports each missing
        // cell.
        return;
      }
      EXPECT_EQ(move_on(state.value, event.value), move_of(state.value, cell->second))
          << state.name << " on " << event.name << ": " << cell->second;
      ++compared;
    });
  });
  // Each cell found was counted once, so a smaller count means that some cell lies at a place the
  // walk never reached.
  EXPECT_EQ(compared, cells.size()) << "the table has cells beyond the states and events";
}

// A life of a service: from `created`, each event and the move it makes.
struct Life {
  // Also becomes the last part of the test's name, so it must be unique among the lives and made
  // of letters, digits and underscores.
  const char* name;
  std::vector<std::pair<ServiceEvent, ServiceMove>> steps;
};

// Shows a life by its name; without this GoogleTest would print the bytes of the struct.
void PrintTo(const Life& life, std::ostream* out) { *out << life.name; }

class ServiceLives : public testing::TestWithParam<Life> {};

TEST_P(ServiceLives, MoveAsTheTableSays) {
  ServiceState state = created;
  for (const auto& [event, expected] : GetParam().steps) {
    const ServiceMove move = move_on(state, event);
    // Stops at the first wrong move, because each later step starts from the state this one led to
    // and would only fail in its wake.
    ASSERT_EQ(move, expected) << "from " << name(state) << " on " << name(event);
    state = move.next;
  }
}

const std::vector<Life> lives{
    Life{"StartedThenRestartedThenStopped",
         {{E::restart_asked, {awaiting_dependencies, {F::wake, F::begin}}},
          {E::dependencies_ready, {starting, {F::wake, F::start}}},
          {E::actions_healthy, {running, {F::wake}}},
          {E::restart_asked, {restarting, {F::stop, F::wake}}},
          {E::processes_gone, {awaiting_dependencies, {F::wake, F::begin}}},
          {E::dependencies_ready, {starting, {F::wake, F::start}}},
          {E::stop_asked, {stopping, {F::stop, F::wake}}},
          {E::processes_gone, {exited, {F::wake}}},
          {E::redefined, {created, {F::wake}}}}},
    Life{"FailedThenStopped",
         {{E::restart_asked, {awaiting_dependencies, {F::wake, F::begin}}},
          {E::dependencies_ready, {starting, {F::wake, F::start}}},
          {E::action_gave_up, {failing, {F::stop, F::fail, F::wake}}},
          {E::processes_gone, {failed, {F::wake}}},
          {E::stop_asked, {exited, {F::wake}}}}},
    // The second signal kills what the first is stopping, and changes no state.
    Life{"ShutDownTwice",
         {{E::restart_asked, {awaiting_dependencies, {F::wake, F::begin}}},
          {E::dependencies_ready, {starting, {F::wake, F::start}}},
          {E::shutdown, {stopping, {F::stop, F::wake}}},
          {E::second_signal, {stopping, {F::kill}}},
          {E::processes_gone, {exited, {F::wake}}},
          {E::shutdown, {exited, {}}}}},
    // What it left stays until a restart: the service stays failed.
    Life{"StoppedLeavingProcessesBehind",
         {{E::restart_asked, {awaiting_dependencies, {F::wake, F::begin}}},
          {E::dependencies_ready, {starting, {F::wake, F::start}}},
          {E::stop_asked, {stopping, {F::stop, F::wake}}},
          {E::processes_left_behind, {left_behind, {F::fail, F::wake}}},
          {E::stop_asked, {left_behind, {}}},
          {E::redefined, {left_behind, {}}},
          {E::shutdown, {left_behind, {}}},
          {E::restart_asked, {awaiting_dependencies, {F::wake, F::begin}}}}},
    Life{"WhatARestartLeftBehindIsSaidAndTheNextRunBegins",
         {{E::restart_asked, {awaiting_dependencies, {F::wake, F::begin}}},
          {E::dependencies_failed, {failed, {F::fail, F::wake}}},
          {E::restart_asked, {awaiting_dependencies, {F::wake, F::begin}}},
          {E::restart_asked, {restarting, {F::stop, F::wake}}},
          {E::processes_left_behind, {awaiting_dependencies, {F::fail, F::wake, F::begin}}}}},
};

// Names each test after its life instead of its index in the list.
INSTANTIATE_TEST_SUITE_P(Paths, ServiceLives, testing::ValuesIn(lives),
                         [](const auto& info) { return std::string(info.param.name); });

// What service.status shows of each state.
TEST(ServiceStates, ShowTheirWireNames) {
  // Ten states share six wire names: waiting for dependencies already shows as "starting",
  // restarting and failing show as "stopping", and left_behind shows as "failed". The list is
  // written by hand, so a new state is checked only once it has a row here.
  const std::vector<std::pair<ServiceState, const char*>> shown{
      {created, "created"},   {awaiting_dependencies, "starting"},
      {starting, "starting"}, {running, "running"},
      {stopping, "stopping"}, {restarting, "stopping"},
      {failing, "stopping"},  {exited, "exited"},
      {failed, "failed"},     {left_behind, "failed"},
  };
  for (const auto& [state, wire] : shown) EXPECT_EQ(facts_of(state).wire_name, wire) << name(state);
}

}  // namespace
