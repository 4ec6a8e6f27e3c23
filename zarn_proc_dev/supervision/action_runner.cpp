#include "zarn_proc_dev/supervision/action_runner.hpp"

#include <signal.h>
#include <string.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>

#include "zarn_proc_dev/logs/action_output.hpp"
#include "zarn_proc_dev/logs/say.hpp"
#include "zarn_proc_dev/processes/cgroup.hpp"
#include "zarn_proc_dev/processes/cgroup_hierarchy.hpp"
#include "zarn_proc_dev/processes/kill_other.hpp"
#include "zarn_proc_dev/processes/process.hpp"
#include "zarn_proc_dev/supervision/health_check.hpp"
#include "zarn_proc_dev/supervision/retry_policy.hpp"
#include "zarn_proc_dev/waiting/duration.hpp"
#include "zarn_proc_sdk/protocol/service_records.hpp"
#include "zarn_text/escape.hpp"
#include "zarn_text/os_error.hpp"

namespace zarn_proc_dev {
namespace {

namespace asio = boost::asio;

// How often an ending process group is looked at: no event tells that a
// group has become empty.
constexpr std::chrono::milliseconds group_poll{20};

// "SIGTERM".
std::string signal_name(int signal) {
  // sigabbrev_np gives the name without its prefix ("TERM" for 15), and null for a number it has
  // no name for, which comes out as "SIG?".
  const char* abbreviation = sigabbrev_np(signal);
  return fmt::format("SIG{}", abbreviation != nullptr ? abbreviation : "?");
}

}  // namespace

// stop_timeout_ reads spec_, so spec_ must stay declared before it in the class: members are
// initialised in declaration order. The retry rules stay empty without a policy, and run() then
// gives up at the first end.
ActionRunner::ActionRunner(const ActionSettings& settings, zarn_proc_sdk::ActionSpec spec,
                           std::vector<HealthRules> checks, int stop_signal, std::function<void()> restarted)
    : settings_(settings),
      spec_(std::move(spec)),
      stop_signal_(stop_signal),
      stop_timeout_(spec_.stop_timeout_ms ? saturated(*spec_.stop_timeout_ms) : default_stop_timeout),
      checks_(std::move(checks)),
      restarted_(std::move(restarted)),
      wakeup_(settings.executor) {
  if (spec_.retry_policy) retry_ = retry_rules(*spec_.retry_policy);
}

// process_ outlives its leader while the rest of the group or cgroup is being ended. The pid is
// withheld from then on, because the kernel may give a reaped pid to another process.
std::optional<pid_t> ActionRunner::pid() const {
  if (process_ && process_->leader_alive) return process_->child.pid;
  return std::nullopt;
}

// The flag is never cleared, so a cancelled runner starts nothing more. The ending itself happens
// in run_once(), once the wakeup gets it out of its wait.
void ActionRunner::cancel() {
  cancelled_ = true;
  wakeup_.notify();
}

// Cuts short the waits that look at this flag: for sockets, for a turn, and for the stop timeout
// in end_group() and end_cgroup(). The watch loop of run_once() looks at cancelled_ alone, so it
// is cancel() that takes a running program out of it.
void ActionRunner::kill_now() {
  kill_requested_ = true;
  wakeup_.notify();
}

// Keeps the wait status for run_once() and the ending code to read. A pid other than the current
// one, or a second report for the same one, is ignored, so a late report cannot mark a newer
// process as ended.
void ActionRunner::leader_ended(pid_t pid, int wait_status) {
  if (!process_ || process_->child.pid != pid || !process_->leader_alive) return;
  process_->leader_alive = false;
  process_->wait_status = wait_status;
  wakeup_.notify();
}

void ActionRunner::note(std::string line, bool also_say) {
  if (also_say) {
    // Comes before the note because `line` is moved from there. Standard error and the log each
    // have a throttle of their own, so what one holds back does not depend on the other.
    if (auto said = say_repeats_.pass(line)) say(*said);
  }
  if (auto noted = note_repeats_.pass(std::move(line))) settings_.logs->note(spec_.name, *noted);
}

void ActionRunner::flush_notes() {
  for (const auto& line : say_repeats_.flush()) say(line);
  for (const auto& line : note_repeats_.flush()) settings_.logs->note(spec_.name, line);
}

// Reports changes only: run_once() calls this with false after every process, also one that never
// became healthy. `changed` is called without a check, so it must be set; `health_changed` may be
// empty.
void ActionRunner::set_healthy(bool healthy) {
  if (healthy_ == healthy) return;
  healthy_ = healthy;
  if (settings_.health_changed) settings_.health_changed(healthy);
  settings_.changed();
}

asio::awaitable<std::optional<ActionFailure>> ActionRunner::run() {
  std::int64_t restarts_in_a_row = 0;
  note("---- a new run begins ----");
  for (;;) {
    const auto try_began = Clock::now();
    const Ended ended = co_await run_once();
    if (ended.processes_left) {
      note(ended.reason, true);
      flush_notes();
      co_return ActionFailure{.reason = ended.reason, .processes_left = true};
    }
    if (cancelled_) {
      flush_notes();
      co_return std::nullopt;
    }
    note(ended.reason, true);
    if (!retry_) {
      flush_notes();
      co_return ActionFailure{.reason = ended.reason};
    }
    if (ended.uptime >= retry_->stability_period) restarts_in_a_row = 0;
    if (restarts_in_a_row >= retry_->max_attempts) {
      flush_notes();
      note(fmt::format("giving up on {} after {} restarts in a row", spec_.name, restarts_in_a_row));
      co_return ActionFailure{
          .reason = fmt::format("{}; gave up after {} restarts in a row", ended.reason, restarts_in_a_row)};
    }
    ++restarts_in_a_row;
    const auto wait = retry_->wait_before(restarts_in_a_row, Clock::now() - try_began);
    note(fmt::format("starting {} again in {} ms (restart {} of at most {} in a row)", spec_.name, wait.count(),
                     restarts_in_a_row, retry_->max_attempts));
    // Through the event loop even when there is nothing left to wait:
    // requests and signals are served between two tries.
    const auto until = deadline_after(wait);
    do {
      co_await wakeup_.wait(until);
    } while (!cancelled_ && Clock::now() < until);
    if (cancelled_) {
      flush_notes();
      co_return std::nullopt;
    }
    restarted_();
  }
}

// GCC 12 with -O2 reports -Wmismatched-new-delete for these coroutines' frames
// (GCC bug 109224, a false positive; see zarn_proc_sdk/lifecycle.cpp).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
asio::awaitable<ActionRunner::Ended> ActionRunner::run_once() {
  if (auto failed = co_await clear_sockets_first()) co_return std::move(*failed);
  if (cancelled_) co_return Ended{};
  std::optional<ActionOutput> output;
  if (auto ended = co_await launch(output)) co_return std::move(*ended);
  std::string reason = co_await watch();
  co_return co_await finish(std::move(reason), *output);
}

asio::awaitable<std::optional<ActionRunner::Ended>> ActionRunner::clear_sockets_first() {
  if (!spec_.kill_other || !spec_.kill_other->socket || spec_.kill_other->socket->empty()) co_return std::nullopt;
  // Named first: g++ 12 miscompiles temporaries inside a co_await expression.
  std::vector<std::string> paths = *spec_.kill_other->socket;
  Clearing clearing{.stop_timeout = stop_timeout_,
                    .note = [this](const std::string& line) { note("kill_other: " + line); },
                    .wakeup = &wakeup_,
                    .cancelled = [this] { return cancelled_ || kill_requested_; }};
  auto cleared = co_await clear_sockets(std::move(paths), std::move(clearing));
  if (!cleared) co_return Ended{fmt::format("{}: kill_other: {}", spec_.name, cleared.error())};
  co_return std::nullopt;
}

asio::awaitable<std::optional<ActionRunner::Ended>> ActionRunner::launch(std::optional<ActionOutput>& output) {
  // Named first: g++ 12 miscompiles temporaries inside a co_await expression.
  auto give_up = [this] { return cancelled_ || kill_requested_; };
  auto turn = co_await settings_.start_turns->take(wakeup_, std::move(give_up));
  if (!turn || cancelled_) co_return Ended{};
  auto opened = ActionOutput::open(settings_.executor, *settings_.logs, spec_.name);
  if (!opened) co_return Ended{fmt::format("{}: {}", spec_.name, opened.error())};
  output.emplace(std::move(*opened));
  std::shared_ptr<const Cgroup> cgroup;
  if (settings_.cgroups) {
    auto made = settings_.cgroups->manager->make_run();
    if (!made) co_return Ended{fmt::format("{}: cannot make a cgroup for it: {}", spec_.name, made.error())};
    cgroup = std::make_shared<const Cgroup>(std::move(*made));
  }
  Launch launch{.argv = split_words(spec_.script),
                .extra_env = spec_.env.value_or(std::map<std::string, std::string>{}),
                .dir = spec_.dir,
                .stdout_fd = output->stdout_fd(),
                .stderr_fd = output->stderr_fd(),
                .descriptor_limit = settings_.descriptor_limit,
                .cgroup_fd = cgroup ? cgroup->fd() : -1};
  std::function<void(pid_t, int)> ended = [weak = weak_from_this()](pid_t pid, int wait_status) {
    if (const auto self = weak.lock()) self->leader_ended(pid, wait_status);
  };
  auto start = settings_.children->start(std::move(launch), std::move(ended), wakeup_);
  auto given_up = co_await until_started(start);
  output->started();
  turn.reset();
  // What a start given up left is kept, its cgroup too, for it to be seen.
  if (given_up) co_return std::move(*given_up);
  auto child = start.take();
  if (!child) {
    // Nothing is in it: the child was reaped before the start returned.
    if (cgroup) remove_cgroup(*cgroup);
    co_return Ended{fmt::format("{}: {}", spec_.name, child.error())};
  }
  const pid_t pid = child->pid;
  process_.emplace(Process{
      .child = std::move(*child), .cgroup = cgroup, .leader_alive = true, .wait_status = 0, .started = Clock::now()});
  note(fmt::format("started {} (pid {}): {}", spec_.name, pid, spec_.script));
  settings_.changed();
  co_return std::nullopt;
}

asio::awaitable<std::string> ActionRunner::watch() {
  const pid_t pid = process_->child.pid;
  const auto started = process_->started;
  const std::uint64_t epoch = ++epoch_;
  passed_.assign(checks_.size(), false);
  unhealthy_.reset();
  const auto probes = std::make_shared<ProbeStop>(settings_.executor);
  for (std::size_t i = 0; i < checks_.size(); ++i) {
    asio::co_spawn(settings_.executor, watch_health(shared_from_this(), i, epoch, probes),
                   [](const std::exception_ptr& error) { say_exception("a health check", error); });
  }

  const auto grace_end = deadline_after(settings_.startup_grace, started);
  const auto healthy_by =
      retry_ && retry_->start_timeout ? deadline_after(*retry_->start_timeout, started) : Clock::time_point::max();
  std::string reason;
  for (;;) {
    if (cancelled_) break;
    if (!process_->leader_alive) {
      reason = fmt::format("{} (pid {}) {} on its own", spec_.name, pid, describe_wait_status(process_->wait_status));
      break;
    }
    if (unhealthy_) {
      reason = fmt::format("{} (pid {}) is unhealthy: {}", spec_.name, pid, *unhealthy_);
      break;
    }
    const auto now = Clock::now();
    if (!healthy_) {
      const bool ready =
          checks_.empty() ? now >= grace_end : std::all_of(passed_.begin(), passed_.end(), [](bool b) { return b; });
      if (ready) {
        note(fmt::format("{} (pid {}) is healthy", spec_.name, pid));
        set_healthy(true);
        continue;
      }
      if (now >= healthy_by) {
        reason = fmt::format("{} (pid {}) was not healthy within its start_timeout_ms ({} ms)", spec_.name, pid,
                             retry_->start_timeout->count());
        break;
      }
    }
    auto next = Clock::time_point::max();
    if (!healthy_) next = std::min(healthy_by, checks_.empty() ? grace_end : Clock::time_point::max());
    co_await wakeup_.wait(next);
  }
  ++epoch_;
  wakeup_.notify();  // the health watchers of this process stop
  probes->stop();    // and their probes under way, at once
  set_healthy(false);
  co_return reason;
}

asio::awaitable<ActionRunner::Ended> ActionRunner::finish(std::string reason, ActionOutput& output) {
  const pid_t pid = process_->child.pid;
  const auto cgroup = process_->cgroup;
  const auto uptime = Clock::now() - process_->started;
  auto left = co_await end_processes();
  // One that still holds processes stays, for them to be seen.
  if (cgroup && !left) remove_cgroup(*cgroup);
  output.finish();
  settings_.children->forget(pid);
  process_.reset();
  settings_.changed();
  if (left) {
    if (!reason.empty()) note(reason, true);
    co_return Ended{.reason = std::move(*left), .uptime = uptime, .processes_left = true};
  }
  co_return Ended{.reason = std::move(reason), .uptime = uptime};
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

asio::awaitable<std::optional<ActionRunner::Ended>> ActionRunner::until_started(ChildProcesses::Start& start) {
  const auto its_start = [&] {
    const pid_t pid = start.starting_pid();
    return pid > 0 ? fmt::format("{}: its start (pid {})", spec_.name, pid) : fmt::format("{}: its start", spec_.name);
  };
  std::optional<Clock::time_point> kill_at;
  std::optional<Clock::time_point> left_behind_at;  // once killed
  while (!start.done()) {
    if (cancelled_ && !start.began()) co_return Ended{};
    if (cancelled_ && !kill_at) kill_at = deadline_after(stop_timeout_);
    const auto now = Clock::now();
    if (!left_behind_at && (kill_requested_ || (kill_at && now >= *kill_at))) {
      note(fmt::format("{} did not end in time; killing it", its_start()));
      start.kill();
      left_behind_at = deadline_after(kill_grace);
      continue;
    }
    if (left_behind_at && now >= *left_behind_at) {
      co_return Ended{
          .reason = fmt::format("{} did not end within {} ms of SIGKILL; left behind", its_start(), kill_grace.count()),
          .processes_left = true};
    }
    co_await wakeup_.wait(
        std::min(kill_at.value_or(Clock::time_point::max()), left_behind_at.value_or(Clock::time_point::max())));
  }
  co_return std::nullopt;
}

// `self` keeps the runner alive while a probe is out.
asio::awaitable<void> ActionRunner::watch_health(std::shared_ptr<ActionRunner> /*self*/, std::size_t check,
                                                 std::uint64_t epoch, std::shared_ptr<ProbeStop> probes) {
  // The reference holds across the waits: checks_ is not changed after construction, and `self`
  // keeps its owner alive.
  const HealthRules& rules = checks_[check];
  // Copied, since process_ may be reset while this coroutine waits.
  const auto started = process_->started;
  // Failures count only after the start period; a pass counts at once.
  const auto counting_from = deadline_after(rules.start_period, started);
  auto next = deadline_after(settings_.startup_grace, started);
  std::int64_t failures = 0;
  for (;;) {
    while (epoch_ == epoch && Clock::now() < next) co_await wakeup_.wait(next);
    // Tested after each wait, here and after the probe: by then passed_ and unhealthy_ may belong
    // to the next process.
    if (epoch_ != epoch) co_return;
    const auto began = Clock::now();
    const auto outcome = co_await probe(rules, probes);
    if (epoch_ != epoch) co_return;
    if (outcome) {
      // Only a first pass or a recovery is noted, so a steadily healthy check does not fill the
      // log.
      if (failures > 0 || !passed_[check]) note(fmt::format("health check {} passed", rules.what));
      failures = 0;
      if (!passed_[check]) {
        passed_[check] = true;
        wakeup_.notify();
      }
    } else if (Clock::now() >= counting_from) {
      // Failures before the end of the start period are neither counted nor noted, judged by when
      // the probe ended. After it, with `retries` 3, two failures and a pass start again from
      // zero, while a third failure in a row ends the watch and lets run_once() end the program.
      ++failures;
      note(fmt::format("health check {} failed ({} of {} in a row): {}", rules.what, failures, rules.retries,
                       outcome.error()));
      if (failures >= rules.retries) {
        unhealthy_ = fmt::format("health check {} failed {} times in a row: {}", rules.what, failures, outcome.error());
        wakeup_.notify();
        co_return;
      }
    }
    // Until its first pass within the start period, a check is probed at the shorter of the two
    // intervals, so that readiness is seen soon. The time runs from the beginning of the probe:
    // with an interval of 10 s and a probe that took 3 s, the next comes 7 s later.
    const bool awaiting_first_pass = !passed_[check] && Clock::now() < counting_from;
    next = deadline_after(awaiting_first_pass ? std::min(rules.interval, first_pass_retry) : rules.interval, began);
  }
}

Remains ActionRunner::remains(bool closely) const {
  return group_remains(process_->child, process_->leader_alive, closely);
}

int ActionRunner::signal_processes(int signal) const {
  return signal_group(process_->child, process_->leader_alive, signal);
}

// What is held in the current process's group: SIGCONT and the stop signal
// to the whole group, done once nothing is left. From the SIGKILL on,
// zombies that another process must reap do not count. No event tells that
// a group has become empty, so it is looked at every group_poll.
class ActionRunner::GroupEnd {
 public:
  explicit GroupEnd(ActionRunner& runner) : runner_(runner) {}

  static constexpr std::string_view to_what = "to its process group";

  [[nodiscard]] bool nothing_to_end() const { return !runner_.process_->leader_alive && !runner_.remains(false).any; }
  void send(int signal, bool noted) const {
    if (const int error = runner_.signal_processes(signal); noted && error == EPERM) {
      runner_.note(fmt::format("{} (pid {}): cannot send {} to its process group: {}", runner_.spec_.name,
                               runner_.process_->child.pid, signal_name(signal), zarn_text::os_error(error)));
    }
  }
  bool gone(bool killed) {
    left_ = runner_.remains(killed);
    return !left_.any;
  }
  void kill() const { (void)runner_.signal_processes(SIGKILL); }
  [[nodiscard]] std::string left_behind() const {
    std::string pids;
    bool unsignalable = false;
    for (const Member& member : left_.members) {
      pids += fmt::format("{}{}", pids.empty() ? "" : ", ", member.pid);
      unsignalable = unsignalable || !member.signalable;
    }
    const std::string why =
        unsignalable ? fmt::format("a process of its group may not be signalled ({})", zarn_text::os_error(EPERM))
                     : fmt::format("processes of its group did not end within {} ms of SIGKILL", kill_grace.count());
    const std::string which =
        pids.empty() ? "" : fmt::format(": {} {}", left_.members.size() == 1 ? "pid" : "pids", pids);
    return fmt::format("{}; left behind{}", why, which);
  }
  asio::awaitable<void> wait(Clock::time_point until) const {
    co_await runner_.wakeup_.wait(std::min(deadline_after(group_poll), until));
  }

 private:
  ActionRunner& runner_;
  Remains left_;
};

// What is held in the current process's cgroup: SIGCONT and the stop signal
// to each of its processes, cgroup.kill for SIGKILL, and done once the
// cgroup holds no live process and the leader was reaped: the kernel says
// when it is empty, so nothing is polled. A leader that left the cgroup
// gets the same signals through its pidfd.
class ActionRunner::CgroupEnd {
 public:
  explicit CgroupEnd(ActionRunner& runner) : runner_(runner), cgroup_(runner.process_->cgroup) {
    runner_.cgroup_unwatched_ = false;
  }

  static constexpr std::string_view to_what = "to each process of its cgroup";

  [[nodiscard]] bool nothing_to_end() const {
    return !runner_.process_->leader_alive && !populated() && !orphans_ending();
  }
  void send(int signal, bool noted) const {
    const std::string& name = runner_.spec_.name;
    const pid_t pid = runner_.process_->child.pid;
    if (const auto sent = cgroup_->signal_each(signal); noted && !sent) {
      runner_.note(
          fmt::format("{} (pid {}): cannot send {} to its cgroup: {}", name, pid, signal_name(signal), sent.error()));
    } else if (noted && sent->refused > 0) {
      runner_.note(fmt::format("{} (pid {}): cannot send {} to {} of the processes of its cgroup: {}", name, pid,
                               signal_name(signal), sent->refused, zarn_text::os_error(EPERM)));
    }
    if (runner_.signal_leader_outside(signal) && noted) {
      runner_.note(
          fmt::format("{} (pid {}) has left its cgroup; sent it {} through its pidfd", name, pid, signal_name(signal)));
    }
  }
  bool gone(bool /*killed*/) {
    holds_ = populated();
    dying_ = !holds_ && !runner_.process_->leader_alive && orphans_ending();
    return !runner_.process_->leader_alive && !holds_ && !dying_;
  }
  void kill() const {
    if (auto killed = cgroup_->kill(); !killed) {
      runner_.note(fmt::format("{} (pid {}): cannot kill what is in its cgroup: {}", runner_.spec_.name,
                               runner_.process_->child.pid, killed.error()));
    }
    (void)runner_.signal_leader_outside(SIGKILL);
  }
  [[nodiscard]] std::string left_behind() const {
    std::vector<std::string> left;
    if (holds_ || dying_) {
      const auto members = cgroup_->signal_each(0);
      const std::string which =
          members && members->processes > 0
              ? fmt::format("{} {}", members->processes, members->processes == 1 ? "process" : "processes")
              : std::string("processes");
      left.push_back(fmt::format("{} of its cgroup did not end within {} ms of cgroup.kill; left behind in {}", which,
                                 kill_grace.count(), zarn_text::single_line(cgroup_->path().string())));
    }
    if (runner_.leader_outside()) {
      left.push_back(fmt::format("it left its cgroup and did not end within {} ms of SIGKILL; left behind: pid {}",
                                 kill_grace.count(), runner_.process_->child.pid));
    }
    if (left.empty()) left.push_back(fmt::format("it did not end within {} ms of SIGKILL", kill_grace.count()));
    std::string why;
    for (const auto& part : left) why += fmt::format("{}{}", why.empty() ? "" : "; ", part);
    return why;
  }
  asio::awaitable<void> wait(Clock::time_point until) const {
    if (runner_.cgroup_unwatched_ || dying_) {
      co_await runner_.wakeup_.wait(std::min(until, deadline_after(group_poll)));
      co_return;
    }
    if (!holds_) {
      // Empty already: the leader's end is awaited, which wakes this runner.
      co_await runner_.wakeup_.wait(until);
      co_return;
    }
    // Returns when the cgroup is empty, when this runner is woken (its leader
    // was reaped, say) or at `until`: the wait ends with each turn here, so
    // nothing of it outlives the run.
    const auto emptied = co_await runner_.settings_.cgroups->watch.until_empty(*cgroup_, until, &runner_.wakeup_);
    if (!emptied) {
      runner_.note(fmt::format("{}: {}; looking at it every {} ms instead", runner_.spec_.name, emptied.error(),
                               group_poll.count()));
      runner_.cgroup_unwatched_ = true;
    }
  }

 private:
  // A cgroup that cannot be read is taken to hold something still.
  [[nodiscard]] bool populated() const { return cgroup_->populated().value_or(true); }
  // Its processes that came to the manager count until they are reaped, as
  // in a process group: the cgroup counts no process once it has begun to
  // exit, and the manager may not end before it has reaped them.
  [[nodiscard]] bool orphans_ending() const {
    runner_.settings_.children->reap();
    return cgroup_->ending_orphans() > 0;
  }

  ActionRunner& runner_;
  std::shared_ptr<const Cgroup> cgroup_;
  bool holds_ = true;   // at the last look, the cgroup held a live process
  bool dying_ = false;  // at the last look, only orphans on their way out were left
};

asio::awaitable<std::optional<std::string>> ActionRunner::end_processes() {
  if (process_->cgroup) return end_held(CgroupEnd(*this));
  return end_held(GroupEnd(*this));
}

// SIGCONT first (sent after, it could find a process on its way out and
// undo a stop that something waits for there: a debugger's, or the leak
// checker's of a sanitized program, which then never ends), then the stop
// signal, SIGKILL at the stop timeout (at once after kill_now()) whether or
// not the leader still lives, and done once nothing is left; what is still
// there after the kill grace is left behind.
template <class Held>
asio::awaitable<std::optional<std::string>> ActionRunner::end_held(Held held) {
  const pid_t pid = process_->child.pid;
  if (held.nothing_to_end()) co_return std::nullopt;
  note(fmt::format("stopping {} (pid {}): {} {}", spec_.name, pid, signal_name(stop_signal_), Held::to_what));
  held.send(SIGCONT, false);
  held.send(stop_signal_, true);
  const auto kill_at = deadline_after(stop_timeout_);
  std::optional<Clock::time_point> left_behind_at;  // once killed
  for (;;) {
    if (held.gone(left_behind_at.has_value())) break;
    if (!left_behind_at && (kill_requested_ || Clock::now() >= kill_at)) {
      note(fmt::format("{} (pid {}) did not stop in time; killing it", spec_.name, pid));
      held.kill();
      left_behind_at = deadline_after(kill_grace);
      continue;
    }
    if (left_behind_at && Clock::now() >= *left_behind_at) {
      co_return fmt::format("{} (pid {}): {}", spec_.name, pid, held.left_behind());
    }
    co_await held.wait(left_behind_at.value_or(kill_at));
  }
  note(fmt::format("{} (pid {}) stopped: {}", spec_.name, pid, describe_wait_status(process_->wait_status)));
  co_return std::nullopt;
}

bool ActionRunner::leader_outside() const {
  if (!process_->leader_alive) return false;
  // Not reaped, so the pid is still the leader's own.
  const auto now_in = cgroup2_path_of(process_->child.pid);
  return now_in && !process_->cgroup->holds_path(*now_in);
}

bool ActionRunner::signal_leader_outside(int signal) const {
  if (!leader_outside()) return false;
  (void)process_->child.pidfd.signal(signal);
  return true;
}

void ActionRunner::remove_cgroup(const Cgroup& cgroup) {
  if (auto removed = cgroup.remove(); !removed) note(fmt::format("{}: {}", spec_.name, removed.error()), true);
}

}  // namespace zarn_proc_dev
