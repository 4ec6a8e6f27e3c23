#pragma once

// What the random tester knows of a life of zarn_proc_dev, and the
// invariants it holds the manager to after every step:
//   1. every request is answered within a bound;
//   2. what a service reports agrees with its processes;
//   3. every stop and shutdown settles within its stop timeout and the kill
//      grace, and no service waits for ever;
//   4. once everything has stopped, the manager's resources are back where
//      they started;
//   5. nothing that is not the manager's is signalled;
//   6. every change of state that a client sees is a path of the table;
//   7. a service of a well-behaved program that nothing disturbs reaches
//      running and stays there;
//   8. a manager that only waits uses little CPU time;
//   9. a run's processes are those of the definition it began with.
// This class keeps the definitions, the requests and the statuses seen, and
// checks 2, 3 (a stop's bound), 6 and 9 on each phase; the run checks the others.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/life_processes.hpp"
#include "support/life_steps.hpp"
#include "support/life_table.hpp"
#include "zarn_proc_sdk/protocol/methods.hpp"

namespace zarn_test::life {

// An invariant that did not hold, and what was seen.
struct Violation {
  int invariant = 0;
  std::string what{};
};

// One status call of a phase.
struct Observation {
  std::string service{};
  Instant sent = 0;
  Instant received = 0;
  std::optional<zarn_proc_sdk::ServiceStatusOutput> status{};  // nullopt: the call failed
  std::string error{};
};

// What the tester looks at after a step: the status of every service, the
// processes of the life's programs, and the statuses again, so that a status
// that held on both sides of the look at /proc held while it was taken.
struct Phase {
  std::vector<Observation> first{};
  std::vector<SeenProcess> processes{};
  std::vector<Observation> second{};
};

// What the checker must know of the manager under test.
struct Facts {
  Holding holding = Holding::process_groups;
  int manager_pid = -1;
  int manager_sid = -1;
  int manager_pgid = -1;
  int slack_ms = 5000;
};

class Checker {
 public:
  explicit Checker(Facts facts) : facts_(facts) {}

  // The version that the next action.set of `action` gives it: its tag.
  int next_version(const std::string& action);
  // A request that was sent: its version (for action.set), when it left and
  // came back, and whether it was answered and taken.
  void sent(const Request& request, int version, Instant sent, Instant received, bool accepted);
  // A service.set of `service` with `actions`, each set before it (set_big).
  void sent_many(const std::string& service, const std::vector<std::string>& actions, Instant sent, Instant received,
                 bool accepted);
  // Text that the manager wrote since the last call.
  void said(std::string_view text);

  // Every service that was set, in order.
  [[nodiscard]] std::vector<std::string> services() const;
  // Checks what a phase saw, and learns it.
  [[nodiscard]] std::optional<Violation> check(const Phase& phase);

  // Whether every service has settled as the last phase saw it; if not, `why` names one that has not.
  [[nodiscard]] bool settled(std::string* why) const;
  // How long every service may take to settle from here, at most.
  [[nodiscard]] Instant settle_bound() const;
  // How long a stop of every service may take, at most.
  [[nodiscard]] Instant stop_bound() const;
  // Whether a program may be stuck in the kernel or was left behind: then
  // not everything can stop.
  [[nodiscard]] bool something_stuck() const { return hang_started_ || left_behind_; }
  // Whether a start may hang: then every later start waits for ever (one start at a time).
  [[nodiscard]] bool starts_blocked() const { return hung_start_; }

 private:
  // One combination of definitions of a service: from the request that made it on.
  struct Epoch {
    Instant from = 0;      // sent
    Instant answered = 0;  // received
    std::vector<std::string> actions{};
    std::map<std::string, int> versions{};
  };
  struct Sent {
    RequestKind kind{};
    std::string name{};
    Instant sent = 0;
    Instant received = 0;
  };
  struct Seen {
    Instant sent = 0;
    Instant received = 0;
    std::int64_t run = 0;
    std::string state{};
  };
  // A disagreement seen once: it must last before it counts.
  struct Suspect {
    std::string key{};
    Instant since = 0;
    int phases = 0;
  };
  struct Model {
    Instant registered = 0;  // sent of the first service.set
    std::vector<std::string> actions{};
    std::vector<ServiceDef> defs{};
    std::vector<Epoch> epochs{};
    SeenStates states{};
    std::vector<Seen> seen{};
    std::map<std::int64_t, Instant> first_seen{};  // run id: received of the first status that named it
    std::optional<Suspect> suspect{};
    std::optional<Instant> stop_deadline{};  // no stopping seen in a status sent after it
  };

  void add_epoch(const std::string& service, Instant from, Instant answered);
  [[nodiscard]] Asked asked(const std::string& service, Instant from, Instant to) const;
  [[nodiscard]] bool named_by_others(const std::string& service, bool starts) const;
  [[nodiscard]] std::optional<Violation> observe(const Observation& observation);
  [[nodiscard]] std::optional<Violation> agree(const std::string& service, const Observation& first,
                                               const Observation& second, const std::vector<SeenProcess>& processes);
  [[nodiscard]] std::optional<Violation> check_definitions(const std::vector<SeenProcess>& processes);
  [[nodiscard]] std::optional<Violation> check_named();
  // The epochs a run may have begun with.
  [[nodiscard]] std::vector<const Epoch*> epochs_of_run(const Model& model, std::int64_t run) const;
  [[nodiscard]] bool exempt(const SeenProcess& process) const;
  [[nodiscard]] bool leader(const SeenProcess& process) const;
  [[nodiscard]] Instant stop_budget(const std::string& service) const;
  [[nodiscard]] Instant start_budget(const std::string& service) const;
  [[nodiscard]] const ActionDef* def_of(const std::string& action, int version) const;

  Facts facts_;
  std::map<std::string, int> issued_{};                            // action: its last version
  std::map<std::string, std::map<int, ActionDef>> definitions_{};  // action: version: definition
  std::map<std::string, int> current_{};                           // action: the version taken last
  std::map<std::string, Model> models_{};
  std::vector<std::string> order_{};  // services, as first set
  std::vector<Sent> requests_{};
  bool in_motion_before_ = false;  // the phase before saw a service starting or stopping
  bool in_motion_now_ = false;
  std::set<std::pair<int, Instant>> attributed_{};  // processes whose run was looked at
  std::set<int> named_pids_{};                      // left behind, as the manager said
  std::set<std::string> named_cgroups_{};
  std::vector<std::string> unverified_{};  // named since the last phase ("pid N" or a path)
  std::string partial_line_{};
  bool hang_started_ = false;
  bool hung_start_ = false;
  bool left_behind_ = false;
};

}  // namespace zarn_test::life
