#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "zarn_proc_dev/logs/action_log.hpp"
#include "zarn_proc_dev/logs/action_output.hpp"
#include "zarn_proc_dev/logs/note_throttle.hpp"
#include "zarn_proc_dev/processes/cgroup.hpp"
#include "zarn_proc_dev/processes/cgroup_watch.hpp"
#include "zarn_proc_dev/processes/child_processes.hpp"
#include "zarn_proc_dev/processes/manager_cgroup.hpp"
#include "zarn_proc_dev/processes/process.hpp"
#include "zarn_proc_dev/supervision/health_check.hpp"
#include "zarn_proc_dev/supervision/retry_policy.hpp"
#include "zarn_proc_dev/waiting/duration.hpp"
#include "zarn_proc_dev/waiting/turns.hpp"
#include "zarn_proc_dev/waiting/wakeup.hpp"
#include "zarn_proc_sdk/protocol/service_records.hpp"

namespace zarn_proc_dev {

// Where each run of an action holds its processes in a cgroup of its own.
struct RunCgroups {
  ManagerCgroup* manager = nullptr;  // which makes them
  CgroupWatch watch;                 // which tells when one is empty
};

// What every action of the server shares.
struct ActionSettings {
  boost::asio::any_io_executor executor;
  const ActionLogs* logs = nullptr;
  std::chrono::milliseconds startup_grace{};
  std::optional<rlimit> descriptor_limit;  // for the programs
  ChildProcesses* children = nullptr;      // which start the programs
  // None: each run's processes are its process group.
  RunCgroups* cgroups = nullptr;
  // Opening an action's log and starting its program are done by one action
  // at a time, so that many crash loops leave the manager answering.
  Turns* start_turns = nullptr;
  // Something a status shows may have changed.
  std::function<void()> changed;
  // An action became healthy (true) or no longer is (false).
  std::function<void(bool)> health_changed;
};

// Why an action gave up.
struct ActionFailure {
  std::string reason;
  // Processes of it were left that it may not signal: this is a failure
  // even when the action was stopped.
  bool processes_left = false;
};

// One action in one run of its service: clears its sockets, starts its
// program, watches it (its process and its health checks), ends its
// processes, and starts it again under its retry policy.
//
// Its processes are held in a cgroup of its own for each start where
// `cgroups` is given, else in the process group of the program. How they are
// ended differs in end_processes() alone: GroupEnd or CgroupEnd, through the
// one end_held().
class ActionRunner : public std::enable_shared_from_this<ActionRunner> {
 public:
  // `checks` are the spec's health checks, as checked_health_rules read them.
  ActionRunner(const ActionSettings& settings, zarn_proc_sdk::ActionSpec spec, std::vector<HealthRules> checks,
               int stop_signal, std::function<void()> restarted);

  // Runs until cancel(), or until the action gives up: then why.
  boost::asio::awaitable<std::optional<ActionFailure>> run();

  // Ends the current process and every further start.
  void cancel();
  // Kills the current processes at once, and waits for
  // nothing more than the grace after it: no stop timeout, no holder of a
  // kill_other socket, no turn to start.
  void kill_now();

  [[nodiscard]] const std::string& name() const { return spec_.name; }
  // Up, and its health checks passed once (or, without checks, up for the startup grace).
  [[nodiscard]] bool healthy() const { return healthy_; }
  // The current process, while it runs.
  [[nodiscard]] std::optional<pid_t> pid() const;

 private:
  struct Process {
    Child child;  // its pid is also its process group's
    // Where its processes are held, if not in its group alone; shared with
    // whoever waits for it to be empty.
    std::shared_ptr<const Cgroup> cgroup;
    bool leader_alive = true;
    int wait_status = 0;
    Clock::time_point started;
  };
  struct Ended {
    std::string reason;  // empty when cancelled
    Clock::duration uptime{};
    bool processes_left = false;  // some could not be ended: `reason` says which
  };

  // One start of the program and its end, in these steps; each of the first
  // two says how the run ended when it ended there, else nothing.
  boost::asio::awaitable<Ended> run_once();
  // Ends what holds the kill_other sockets, if the spec names any.
  boost::asio::awaitable<std::optional<Ended>> clear_sockets_first();
  // In its turn: opens the output into `output`, makes the run's cgroup and
  // starts the program; then process_ holds it.
  boost::asio::awaitable<std::optional<Ended>> launch(std::optional<ActionOutput>& output);
  // Watches the process and its health checks until it ends, fails them or
  // the action is cancelled: why it ended, empty when cancelled.
  boost::asio::awaitable<std::string> watch();
  // Ends what is left of the process and lets it go: the run's end, given
  // why it ended.
  boost::asio::awaitable<Ended> finish(std::string reason, ActionOutput& output);
  // For run_once(): waits until `start` is done. Once cancelled, a start
  // that has not begun is given up at once, and one under way is ended as
  // a run's processes are: SIGKILL to its child at the stop timeout (at once
  // after kill_now()), and given up the kill grace after that, its child
  // left behind. How the run ends when the start was given up, else nothing.
  boost::asio::awaitable<std::optional<Ended>> until_started(ChildProcesses::Start& start);
  boost::asio::awaitable<void> watch_health(std::shared_ptr<ActionRunner> self, std::size_t check, std::uint64_t epoch,
                                            std::shared_ptr<ProbeStop> probes);
  // The current process was reaped.
  void leader_ended(pid_t pid, int wait_status);
  // Ends what is left of the current process: empty once nothing is left;
  // else why processes of it are left behind.
  boost::asio::awaitable<std::optional<std::string>> end_processes();
  // The two ways what a process left is held, each ended by end_held().
  class GroupEnd;
  class CgroupEnd;
  // The one way to end what `held` holds: its steps are the same whatever
  // holds them, and `held` does each step its own way.
  template <class Held>
  boost::asio::awaitable<std::optional<std::string>> end_held(Held held);
  // For CgroupEnd: whether the current leader, not reaped yet, is
  // outside its cgroup (it moved itself out); then sends it `signal` through
  // its pidfd. What else left the cgroup is out of reach.
  [[nodiscard]] bool leader_outside() const;
  bool signal_leader_outside(int signal) const;
  // Removes the cgroup of a start, once empty; a failure is noted.
  void remove_cgroup(const Cgroup& cgroup);
  // For GroupEnd: what is left of the current process's group; see
  // group_remains().
  [[nodiscard]] Remains remains(bool closely) const;
  // For GroupEnd: sends `signal` to everything of the current process's
  // group: 0 when any got it, else the errno.
  int signal_processes(int signal) const;
  // To the action's log (and with `also_say` to standard error), unless it
  // repeats too often.
  void note(std::string line, bool also_say = false);
  // Writes what the notes held back.
  void flush_notes();
  void set_healthy(bool healthy);

  ActionSettings settings_;
  zarn_proc_sdk::ActionSpec spec_;
  int stop_signal_;
  std::chrono::milliseconds stop_timeout_;
  std::optional<RetryRules> retry_;
  std::vector<HealthRules> checks_;
  std::function<void()> restarted_;
  Wakeup wakeup_;

  std::optional<Process> process_;
  std::uint64_t epoch_ = 0;  // one per process: health watchers of an old one stop
  bool cancelled_ = false;
  bool kill_requested_ = false;
  bool cgroup_unwatched_ = false;  // the end of the current cgroup cannot be learnt
  bool healthy_ = false;
  std::vector<bool> passed_;  // each check, once for this process
  std::optional<std::string> unhealthy_;
  NoteThrottle note_repeats_;
  NoteThrottle say_repeats_;
};

// Used when an action names no stop timeout.
inline constexpr std::chrono::milliseconds default_stop_timeout{5000};

// How long what SIGKILL was sent to may take to go. What is left after it
// (processes we may not signal, or that SIGKILL does not end) is left behind.
inline constexpr std::chrono::milliseconds kill_grace{2000};

}  // namespace zarn_proc_dev
