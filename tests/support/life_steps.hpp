#pragma once

// The steps of one life of zarn_proc_dev as the random tester draws them:
// the world it runs in, what its programs do, the definitions of actions and
// services, the requests and the signals it is sent. Each step is one line of
// text, so that a list of steps is printed, shrunk and replayed as it was.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarn_test::life {

// How the manager under test holds each run's processes.
enum class Holding { process_groups, cgroups };

// Where the manager under test runs.
struct World {
  Holding holding = Holding::process_groups;
  bool threaded = false;        // started in a threaded cgroup (cgroups only)
  bool time_neighbour = false;  // beside a live manager of another time namespace, in the same cgroup

  friend bool operator==(const World&, const World&) = default;
};

// What an action's program does: the placeholder's options.
struct Behaviour {
  std::optional<int> exit_after_ms{};    // ends by itself, with exit_status
  int exit_status = 3;                   //
  std::optional<int> die_after_ms{};     // killed by a signal of its own
  bool ignore_term = false;              //
  int members = 0;                       // children that stay in its process group
  bool daemon = false;                   // a child that forks, leaves the session and forks again
  bool children_ignore_term = false;     // its members and daemon ignore SIGTERM
  bool leave_group = false;              // moves to its parent's process group
  bool leave_cgroup = false;             // moves into the parent of its cgroup (as root)
  std::optional<int> listen_after_ms{};  // answers on its health socket from then on; absent: never
  bool hang = false;                     // once up, waits in the kernel on a folder that never answers
  bool hang_at_start = false;            // its program lies in that folder: its start never returns

  friend bool operator==(const Behaviour&, const Behaviour&) = default;
};

// An action as the tester sets it: a behaviour and the members of its spec
// that are drawn.
struct ActionDef {
  Behaviour behaviour{};
  std::optional<int> stop_timeout_ms{};
  std::optional<int> max_attempts{};  // with a retry policy
  int delay_ms = 0;
  bool backoff = false;
  std::optional<int> start_timeout_ms{};
  std::optional<int> interval_ms{};  // with a health check on its socket
  int retries = 3;
  int start_period_ms = 0;

  friend bool operator==(const ActionDef&, const ActionDef&) = default;
};

struct ServiceDef {
  std::vector<std::string> actions{};
  std::vector<std::string> requires_{};
  std::vector<std::string> after{};
  std::vector<std::string> wants{};
  std::vector<std::string> conflicts{};

  friend bool operator==(const ServiceDef&, const ServiceDef&) = default;
};

enum class RequestKind { set_action, set_service, restart, stop, status, set_big };

// One request. Actions are named after the service that holds them: "s2b"
// is an action of "s2" (service_of).
struct Request {
  RequestKind kind = RequestKind::status;
  std::string name{};    // of the action (set_action) or the service
  ActionDef action{};    // set_action
  ServiceDef service{};  // set_service
  int count = 0;         // set_big: the service gets this many actions that sleep

  friend bool operator==(const Request&, const Request&) = default;
};

enum class StepKind {
  request,   // one request
  together,  // several, each from a client of its own, at once
  pause,     // time passes
  settle,    // wait until every service has settled
  end,       // the last step: how the life ends
};

enum class Ending {
  stop_all,       // every service stopped, then SIGTERM
  signal,         // SIGTERM while what runs runs
  second_signal,  // SIGTERM, and another after `ms`
};

struct Step {
  StepKind kind = StepKind::pause;
  std::vector<Request> requests{};  // request: one; together: several
  int ms = 0;                       // pause; second_signal: the time between the two
  Ending ending = Ending::stop_all;

  friend bool operator==(const Step&, const Step&) = default;
};

struct Sequence {
  World world{};
  std::vector<Step> steps{};  // the last is the end

  friend bool operator==(const Sequence&, const Sequence&) = default;
};

// The service that holds action `action` ("s2" for "s2b").
[[nodiscard]] std::string service_of(std::string_view action);

// One line of text per step, the world's first; parse() reads it back.
[[nodiscard]] std::string to_text(const World& world);
[[nodiscard]] std::string to_text(const Request& request);
[[nodiscard]] std::string to_text(const Step& step);
[[nodiscard]] std::string to_text(const Sequence& sequence);
// Lines may also be separated by ';'. Fails naming the line it cannot read.
[[nodiscard]] std::expected<Sequence, std::string> parse(std::string_view text);

// The lists of steps in `text`, each with its name: a list begins at a line
// "world ...", and is named by the last comment "# NAME: ..." (or "# NAME")
// before it; "replay" when none is. Lines may also be separated by ';'.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> named_lists(const std::string& text);

// What the draw may use.
struct Draw {
  std::size_t steps = 30;       // besides the definitions at the beginning and the end
  int services = 4;             // s1 ... sN
  bool leave_cgroup = false;    // programs that move out of their cgroup (root, cgroups)
  bool hang = false;            // programs that wait on a folder that never answers
  int big = 0;                  // set_big of up to this many actions; 0: none
  int dependencies = 20;        // the chance, in percent, of each list of dependencies of a service
  bool slow_starts = false;     // programs that listen only seconds after they start
  bool threaded = false;        // the world may be a threaded cgroup
  bool time_neighbour = false;  // the world may have a neighbour in another time namespace
};

// The sequence of `seed` for a manager holding runs as `holding`: the same
// seed draws the same sequence.
[[nodiscard]] Sequence generate(std::uint64_t seed, Holding holding, const Draw& draw);

// Sequences one step simpler than `sequence`, the likeliest to help first:
// steps dropped (many at once, then one by one), then the world, steps and
// definitions made plainer, one change each.
[[nodiscard]] std::vector<Sequence> simpler(const Sequence& sequence);

}  // namespace zarn_test::life
