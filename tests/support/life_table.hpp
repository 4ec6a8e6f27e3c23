#pragma once

// The changes of state that a client may see, as the table of zarn_proc_dev's
// supervisor has them: read from the table itself (move_on), so that a cell
// changed there is a cell changed here. A status names a state by its wire
// name only, and between two statuses a service may pass through states that
// no one saw; what the tester knows is which requests it sent meanwhile.
#include <set>
#include <string>
#include <string_view>

#include "zarn_proc_dev/supervision/service_state.hpp"

namespace zarn_test::life {

// What may have been asked of a service between two of its statuses,
// besides what happens to it by itself (its dependencies, its processes).
struct Asked {
  bool restart = false;    // restart_asked
  bool stop = false;       // stop_asked
  bool redefined = false;  // redefined
  bool shutdown = false;   // shutdown, second_signal
};

// The states a service may be in, as far as its statuses tell.
class SeenStates {
 public:
  // A service just set for the first time: created.
  SeenStates();

  // Whether a status saying `wire`, after `begun` new runs since the last
  // one, is a path of the table through events allowed by `asked`; on true
  // the states it may be in are those the status leaves, else they stay.
  bool see(std::string_view wire, int begun, const Asked& asked);

  // The states it may be in ("running", "stopping|restarting"), for messages.
  [[nodiscard]] std::string possible() const;

 private:
  std::set<zarn_proc_dev::ServiceState> states_;
};

}  // namespace zarn_test::life
