#include "support/life_table.hpp"

#include <deque>
#include <utility>
#include <vector>

#include <boost/describe/enum_to_string.hpp>
#include <boost/describe/enumerators.hpp>
#include <boost/mp11/algorithm.hpp>

namespace zarn_test::life {
namespace {

using zarn_proc_dev::ServiceEvent;
using zarn_proc_dev::ServiceState;

// Every value of an enum of service_state.hpp, as it declares them, so that
// a state or an event added there is taken here too.
template <class Enum>
std::vector<Enum> every() {
  std::vector<Enum> all;
  boost::mp11::mp_for_each<boost::describe::describe_enumerators<Enum>>([&](auto e) { all.push_back(e.value); });
  return all;
}

// Whether `event` may have happened with only `asked` sent: what no client
// asks for happens whenever the table lets it.
bool allowed(ServiceEvent event, const Asked& asked) {
  switch (event) {
    case ServiceEvent::restart_asked: return asked.restart;
    case ServiceEvent::stop_asked: return asked.stop;
    case ServiceEvent::redefined: return asked.redefined;
    case ServiceEvent::shutdown:
    case ServiceEvent::second_signal: return asked.shutdown;
    default: return true;
  }
}

}  // namespace

SeenStates::SeenStates() : states_{ServiceState::created} {}

bool SeenStates::see(std::string_view wire, int begun, const Asked& asked) {
  if (begun < 0) return false;
  // Every (state, runs begun on the way) that a path from a possible state reaches.
  std::set<std::pair<ServiceState, int>> reached;
  std::deque<std::pair<ServiceState, int>> next;
  for (const auto state : states_) {
    reached.emplace(state, 0);
    next.emplace_back(state, 0);
  }
  static const auto events = every<ServiceEvent>();
  while (!next.empty()) {
    const auto [state, runs] = next.front();
    next.pop_front();
    for (const auto event : events) {
      if (!allowed(event, asked)) continue;
      const auto move = zarn_proc_dev::move_on(state, event);
      const int after = runs + (move.effects.has(zarn_proc_dev::ServiceEffect::begin) ? 1 : 0);
      if (after > begun) continue;
      if (reached.emplace(move.next, after).second) next.emplace_back(move.next, after);
    }
  }
  std::set<ServiceState> now;
  for (const auto& [state, runs] : reached) {
    if (runs == begun && zarn_proc_dev::facts_of(state).wire_name == wire) now.insert(state);
  }
  if (now.empty()) return false;
  states_ = std::move(now);
  return true;
}

std::string SeenStates::possible() const {
  std::string text;
  for (const auto state : states_) {
    if (!text.empty()) text += "|";
    text += boost::describe::enum_to_string(state, "?");
  }
  return text;
}

}  // namespace zarn_test::life
