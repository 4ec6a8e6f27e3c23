#include "support/life_table.hpp"

#include <deque>
#include <utility>
#include <vector>

namespace zarn_test::life {
namespace {

using zarn_proc_dev::ServiceEvent;
using zarn_proc_dev::ServiceState;

// Every value of an enum of service_state.hpp, in order: those that have a
// name, so that a state or an event added there is taken here too.
template <class Enum>
std::vector<Enum> every() {
  constexpr int most = 64;
  std::vector<Enum> all;
  for (int i = 0; i < most && zarn_proc_dev::name_of(static_cast<Enum>(i)) != "?"; ++i) {
    all.push_back(static_cast<Enum>(i));
  }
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
      const int after = runs + (move.effects.begin_run ? 1 : 0);
      if (after > begun) continue;
      if (reached.emplace(move.next, after).second) next.emplace_back(move.next, after);
    }
  }
  std::set<ServiceState> now;
  for (const auto& [state, runs] : reached) {
    if (runs == begun && zarn_proc_dev::wire_name(state) == wire) now.insert(state);
  }
  if (now.empty()) return false;
  states_ = std::move(now);
  return true;
}

std::string SeenStates::possible() const {
  std::string text;
  for (const auto state : states_) {
    if (!text.empty()) text += "|";
    text += zarn_proc_dev::name_of(state);
  }
  return text;
}

}  // namespace zarn_test::life
