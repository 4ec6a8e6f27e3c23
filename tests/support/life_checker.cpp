/*
 * Judges a process manager from outside: it keeps a model of what was requested and reports where
 * statuses, processes or messages contradict it. `sent` and `sent_many` record requests, and
 * `said` collects what the manager's output names as left behind. `check` then takes a phase, two
 * rounds of statuses and a process listing, and runs `check_named`, `observe`, `agree` and
 * `check_definitions` in turn, stopping at the first violation. Requests must be recorded before
 * the phases they affect, since the model decides which changes are allowed. The budget methods
 * tell a caller how long starting, stopping and settling may take.
 */
#include "support/life_checker.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>

#include <fmt/format.h>

namespace zarn_test::life {
namespace {

// /proc counts start times in ticks of 10 ms; a process is placed between
// two statuses only with this much room on either side.
constexpr Instant start_time_slack = milliseconds(30);
// Used for a definition that sets no stop timeout of its own.
constexpr std::int64_t default_stop_timeout_ms = 5000;
// Added to a stop timeout for the time between the kill and the end of the processes.
constexpr std::int64_t kill_grace_ms = 2000;
// How long a running service may show a process that has ended before it
// counts (with the slack): the manager learns of an end a moment later.
constexpr Instant noticing = milliseconds(3000);

// "starting", "stopping" and unknown states are not settled.
bool settled_state(std::string_view state) {
  return state == "created" || state == "running" || state == "exited" || state == "failed";
}

std::string names(const std::vector<std::string>& list) {
  std::string text;
  for (const auto& name : list) {
    if (!text.empty()) text += ",";
    text += name;
  }
  return text.empty() ? "none" : text;
}

std::string shown(const SeenProcess& p) {
  return fmt::format("pid {} ({} {}, state {}, cgroup {})", p.pid, p.program, p.tag, p.state, p.cgroup);
}

// "s1a.7": the action and its version.
std::optional<std::pair<std::string, int>> read_tag(const std::string& tag) {
  // The last dot is the separator, so an action's name may contain dots: "s1a.7" gives "s1a" and
  // 7.
  const auto dot = tag.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  int version = 0;
  const auto [end, ec] = std::from_chars(tag.data() + dot + 1, tag.data() + tag.size(), version);
  // The whole tail must be a number: "s1a." and "s1a.7x" are both refused.
  if (ec != std::errc{} || end != tag.data() + tag.size()) return std::nullopt;
  return std::pair{tag.substr(0, dot), version};
}

}  // namespace

// Numbers start at 1, because a missing entry counts as 0. Version 0 is the one that `sent_many`
// uses.
int Checker::next_version(const std::string& action) { return ++issued_[action]; }

// Updates the model from one request and its answer. The request itself is kept even if it was
// refused, because `asked` looks at requests by time, not by outcome.
void Checker::sent(const Request& request, int version, Instant sent, Instant received, bool accepted) {
  requests_.push_back({.kind = request.kind, .name = request.name, .sent = sent, .received = received});
  switch (request.kind) {
    case RequestKind::set_action: {
      // Stored before the check of `accepted`, so that a process running a refused version can
      // still be recognised by `check_definitions`.
      definitions_[request.name][version] = request.action;
      if (!accepted) return;
      current_[request.name] = version;
      const std::string service = service_of(request.name);
      // A new version of an action changes what the service's next run should start, so it opens
      // an epoch, but just for a service that is already set.
      if (models_.contains(service)) add_epoch(service, sent, received);
      return;
    }
    case RequestKind::set_service: {
      if (!accepted) return;
      // Setting a service again keeps its model, with the statuses seen so far; `registered` and
      // the place in `order_` come from the first time.
      auto [found, added] = models_.try_emplace(request.name);
      if (added) {
        found->second.registered = sent;
        order_.push_back(request.name);
      }
      found->second.actions = request.service.actions;
      // Earlier definitions are kept, so `named_by_others` also counts dependencies that a later
      // definition dropped.
      found->second.defs.push_back(request.service);
      add_epoch(request.name, sent, received);
      return;
    }
    case RequestKind::restart:
    case RequestKind::stop: {
      if (!accepted || !models_.contains(request.name)) return;
      // The deadline counts from the answer, not the sending. With the default stop timeout and a
      // slack of 500 ms, it falls 5000 + 2000 + 500 = 7500 ms after the answer.
      models_.at(request.name).stop_deadline = received + stop_budget(request.name);
      if (request.kind != RequestKind::restart) return;
      // What a start stops has a bound of its own no more.
      for (auto& [name, model] : models_) {
        if (name != request.name && named_by_others(name, false)) model.stop_deadline.reset();
      }
      return;
    }
    default: return;
  }
}

// Records a service set together with many actions, as version 0 with a short stop timeout, and
// leaves the rest to `sent`.
void Checker::sent_many(const std::string& service, const std::vector<std::string>& actions, Instant sent,
                        Instant received, bool accepted) {
  Request request{.kind = RequestKind::set_service, .name = service, .service = {.actions = actions}};
  for (const auto& action : actions) {
    definitions_[action][0] = ActionDef{.stop_timeout_ms = 1000};
    if (accepted) current_[action] = 0;
  }
  // The parameter `sent` hides the method of that name, hence `this->`.
  this->sent(request, 0, sent, received, accepted);
}

// Takes a snapshot of the service's actions and their current versions, so callers must update
// `actions` and `current_` first. An action that has not been set yet stays in the list of actions
// but gets no version.
void Checker::add_epoch(const std::string& service, Instant from, Instant answered) {
  Model& model = models_.at(service);
  Epoch epoch{.from = from, .answered = answered, .actions = model.actions, .versions = {}};
  for (const auto& action : model.actions) {
    if (const auto found = current_.find(action); found != current_.end()) epoch.versions[action] = found->second;
  }
  model.epochs.push_back(std::move(epoch));
}

// Text may arrive in pieces of any size: whole lines are read and the unfinished end waits in
// `partial_line_` for the next call.
void Checker::said(std::string_view text) {
  partial_line_ += text;
  std::size_t begin = 0;
  for (auto end = partial_line_.find('\n'); end != std::string::npos; end = partial_line_.find('\n', begin)) {
    const std::string line = partial_line_.substr(begin, end - begin);
    begin = end + 1;
    const auto at = line.find("left behind");
    if (at == std::string::npos) continue;
    left_behind_ = true;
    const std::string rest = line.substr(at);
    // "left behind: pid 4242" or "pids 1, 2"; "left behind in /sys/fs/cgroup/..."
    if (const auto in = rest.find(" in /"); in != std::string::npos) {
      // The path starts at the slash, 4 characters after the match, and ends before a space or
      // semicolon, or with the line. In "left behind in /a/b; x" the match is at 11 and the path
      // is "/a/b".
      const auto path = rest.substr(in + 4, rest.find_first_of(" ;\n", in + 4) - in - 4);
      // A path is queued for `check_named` just the first time it is named; pids are treated the
      // same way below.
      if (named_cgroups_.insert(path).second) unverified_.push_back(path);
    }
    for (auto digit = rest.find_first_of("0123456789"); digit != std::string::npos;
         digit = rest.find_first_of("0123456789", digit)) {
      const auto end_of_number = rest.find_first_not_of("0123456789", digit);
      // Digits count as a pid when "pid" stands before them, which covers both numbers of "pids 1,
      // 2". In a line that names a path they may be part of that path, so they are ignored.
      const bool after_pid = rest.rfind("pid", digit) != std::string::npos && rest.find(" in /") == std::string::npos;
      if (after_pid) {
        const int pid = std::stoi(rest.substr(digit, end_of_number - digit));
        if (named_pids_.insert(pid).second) unverified_.push_back(fmt::format("pid {}", pid));
      }
      digit = end_of_number;
    }
  }
  partial_line_.erase(0, begin);
}

std::vector<std::string> Checker::services() const { return order_; }

// With `starts` true it looks for the service in what others require or want, otherwise in what
// they conflict with.
bool Checker::named_by_others(const std::string& service, bool starts) const {
  for (const auto& [name, model] : models_) {
    if (name == service) continue;
    for (const auto& def : model.defs) {
      const auto names = [&](const std::vector<std::string>& list) {
        return std::find(list.begin(), list.end(), service) != list.end();
      };
      if (starts ? names(def.requires_) || names(def.wants) : names(def.conflicts)) return true;
    }
  }
  return false;
}

Asked Checker::asked(const std::string& service, Instant from, Instant to) const {
  Asked asked;
  bool requests_in_between = false;
  for (const auto& request : requests_) {
    // Keeps requests that overlap the interval. For 100 to 200, a request lasting from 90 to 110
    // counts, but one answered at 100 or sent at 200 does not.
    if (request.sent >= to || request.received <= from) continue;
    // Noted before the filter by name, because a request to another service can move this one
    // through its dependencies.
    if (request.kind == RequestKind::restart || request.kind == RequestKind::stop) requests_in_between = true;
    if (request.name != service) continue;
    switch (request.kind) {
      case RequestKind::restart: asked.restart = true; break;
      case RequestKind::stop: asked.stop = true; break;
      case RequestKind::set_service:
      case RequestKind::set_big: asked.redefined = true; break;
      default: break;
    }
  }
  // Another service's start may start this one (requires, wants) or stop it (conflicts).
  const bool moving = requests_in_between || in_motion_before_ || in_motion_now_;
  if (moving && named_by_others(service, true)) asked.restart = true;
  if (moving && named_by_others(service, false)) asked.stop = true;
  return asked;
}

// Checks one status against the model, then adds it to `seen`. A service that was never set is
// passed over.
std::optional<Violation> Checker::observe(const Observation& observation) {
  const auto found = models_.find(observation.service);
  if (found == models_.end()) return std::nullopt;
  Model& model = found->second;
  if (!observation.status) {
    return Violation{1,
                     fmt::format("the status of {}, which is set, failed: {}", observation.service, observation.error)};
  }
  const std::string state = observation.status->state.value_or("");
  const std::int64_t run = observation.status->current_run_id.value_or(0);
  // The window opens when the previous status was sent, not received: that status may have been
  // read at any moment in between, so a request from then on may explain the change.
  const Instant from = model.seen.empty() ? model.registered : model.seen.back().sent;
  const std::int64_t before = model.seen.empty() ? 0 : model.seen.back().run;
  // Read before `see` is called, so that the message tells what was possible before this status.
  const std::string possible = model.states.possible();
  const Asked asked_now = asked(observation.service, from, observation.received);
  if (!model.states.see(state, static_cast<int>(run - before), asked_now)) {
    return Violation{
        6, fmt::format("{} went from {} (run {}, as {}) to {} (run {}), which the table allows with no events of "
                       "these: restart asked {}, stop asked {}, redefined {}",
                       observation.service, model.seen.empty() ? "created" : model.seen.back().state, before, possible,
                       state, run, asked_now.restart, asked_now.stop, asked_now.redefined)};
  }
  model.seen.push_back({.sent = observation.sent, .received = observation.received, .run = run, .state = state});
  // `try_emplace` keeps the first time a run was seen; `epochs_of_run` depends on that.
  model.first_seen.try_emplace(run, observation.received);
  if (model.stop_deadline) {
    // Compared by sending time: a status sent after the deadline was surely produced after it.
    // Leaving "stopping" ends the watch, so a later stop needs a deadline of its own.
    if (state == "stopping" && observation.sent > *model.stop_deadline) {
      return Violation{
          3, fmt::format("{} is still stopping {} ms after its stop or restart was answered, beyond its "
                         "stop timeout and the kill grace ({} ms)",
                         observation.service,
                         (observation.sent - *model.stop_deadline + stop_budget(observation.service)) / 1000000,
                         stop_budget(observation.service) / 1000000)};
    }
    if (state != "stopping") model.stop_deadline.reset();
  }
  return std::nullopt;
}

// Finds the definitions a run may have begun with. More than one can qualify, because the exact
// start is unknown; none do if the run was never seen.
std::vector<const Checker::Epoch*> Checker::epochs_of_run(const Model& model, std::int64_t run) const {
  std::vector<const Epoch*> epochs;
  const auto seen = model.first_seen.find(run);
  if (seen == model.first_seen.end()) return epochs;
  // Begun before it was first seen, and after the last status that named the run before it.
  Instant earliest = 0;
  for (const auto& status : model.seen) {
    if (status.run == run - 1) earliest = std::max(earliest, status.sent);
  }
  for (std::size_t i = 0; i < model.epochs.size(); ++i) {
    const Epoch& epoch = model.epochs[i];
    if (epoch.from >= seen->second) break;
    // An epoch ends when the next one was answered. Take epochs sent at 100, 200 and 300, each
    // answered 10 later, with the previous run last reported at 220 and this one first seen at
    // 290: the first ended at 210 and the third came too late, which leaves the second.
    const bool ended_before = i + 1 < model.epochs.size() && model.epochs[i + 1].answered < earliest;
    if (!ended_before) epochs.push_back(&epoch);
  }
  return epochs;
}

bool Checker::exempt(const SeenProcess& process) const {
  // In a process group alone, what left the session is neither stopped nor seen, as the manual says.
  return facts_.holding == Holding::process_groups && process.sid != facts_.manager_sid;
}

bool Checker::leader(const SeenProcess& process) const {
  // Started by the manager in a process group of its own, or moved to the manager's own.
  return process.alive() && process.ppid == facts_.manager_pid &&
         (process.pgid == process.pid || process.pgid == facts_.manager_pgid);
}

// Compares a service's reported state with the live processes. Two differing statuses mean that it
// was changing, so nothing is judged. A problem becomes a violation once it is found again in a
// later phase under the same key, and has lasted long enough.
std::optional<Violation> Checker::agree(const std::string& service, const Observation& first, const Observation& second,
                                        const std::vector<SeenProcess>& processes) {
  Model& model = models_.at(service);
  if (!first.status || !second.status || !(*first.status == *second.status)) {
    model.suspect.reset();
    return std::nullopt;
  }
  const auto& status = *second.status;
  const std::string state = status.state.value_or("");
  const std::int64_t run = status.current_run_id.value_or(0);
  std::vector<const SeenProcess*> alive;
  for (const auto& p : processes) {
    if (service_of(p.program) == service && p.alive() && !exempt(p)) alive.push_back(&p);
  }
  std::string problem;
  std::string key;
  Instant lasting = 0;  // how long the problem must last before it counts
  const auto named_left_behind = [&](const SeenProcess& p) {
    return named_pids_.contains(p.pid) ||
           std::any_of(named_cgroups_.begin(), named_cgroups_.end(),
                       [&](const std::string& path) { return !p.cgroup.empty() && path.ends_with(p.cgroup); });
  };
  if (state == "exited" || state == "created") {
    // What an earlier run left behind is that run's: a restart begins a new
    // one, whose states speak for it alone (the manual's rule). A process is
    // of an earlier run when a status of one was sent after it started.
    const auto of_an_earlier_run = [&](const SeenProcess& p) {
      return std::any_of(model.seen.begin(), model.seen.end(),
                         [&](const Seen& seen) { return seen.run < run && seen.sent > p.started + start_time_slack; });
    };
    for (const auto* p : alive) {
      // For "exited" and "created" a live process is excused if it was both named as left behind
      // and started in an earlier run; for "failed" being named is enough.
      if (!(named_left_behind(*p) && of_an_earlier_run(*p))) problem += fmt::format("{} still runs\n", shown(*p));
    }
    key = fmt::format("{} {}", state, run);
  } else if (state == "failed") {
    for (const auto* p : alive) {
      if (!named_left_behind(*p)) problem += fmt::format("{} runs, and was not named as left behind\n", shown(*p));
    }
    key = fmt::format("failed {}", run);
  } else if (state == "running") {
    const auto epochs = epochs_of_run(model, run);
    std::string missing;
    // Without a known epoch there is nothing to hold the run against. Otherwise one epoch whose
    // actions are all up is enough.
    bool some_epoch_holds = epochs.empty();
    for (const Epoch* epoch : epochs) {
      std::string lacking;
      for (const auto& action : epoch->actions) {
        const bool up = std::any_of(processes.begin(), processes.end(),
                                    [&](const SeenProcess& p) { return p.program == action && leader(p); });
        if (!up) {
          if (!lacking.empty()) lacking += ",";
          lacking += action;
        }
      }
      if (lacking.empty()) some_epoch_holds = true;
      // The message quotes the first epoch that lacks something.
      if (missing.empty()) missing = lacking;
    }
    if (!some_epoch_holds) problem += fmt::format("no live process of its action(s) {}\n", missing);
    if (status.pid) {
      const auto leader_seen = process(static_cast<int>(*status.pid));
      if (!leader_seen || !leader_seen->alive()) {
        problem += fmt::format("its pid {} is {}\n", *status.pid, leader_seen ? "a zombie" : "gone");
      }
    }
    // The restart count and pid are part of the key, so a process replaced between phases starts a
    // new suspicion and is not added to the old one.
    key = fmt::format("running {} {} {}", run, status.restarts.value_or(0), status.pid.value_or(0));
    lasting = noticing + milliseconds(facts_.slack_ms);
  }
  if (problem.empty()) {
    model.suspect.reset();
    return std::nullopt;
  }
  if (!model.suspect || model.suspect->key != key) {
    // The first sighting just starts the clock. For a running service with a slack of 500 ms, a
    // problem first seen at 10.0 s can count from 13.5 s on.
    model.suspect = Suspect{.key = key, .since = second.received, .phases = 1};
    return std::nullopt;
  }
  ++model.suspect->phases;
  if (model.suspect->phases < 2 || second.received - model.suspect->since < lasting) return std::nullopt;
  return Violation{2, fmt::format("{} reports {} (run {}), for {} ms, but:\n{}", service, state, run,
                                  (second.received - model.suspect->since) / 1000000, problem)};
}

// Checks that a tagged process runs the version that its run began with. It needs statuses from
// both sides of the process's start to tell which run that was.
std::optional<Violation> Checker::check_definitions(const std::vector<SeenProcess>& processes) {
  for (const auto& p : processes) {
    // Pid and start time together identify a process, since the system reuses pids.
    if (attributed_.contains({p.pid, p.started}) || exempt(p)) continue;
    const auto tag = read_tag(p.tag);
    if (!tag) continue;
    const auto& [action, version] = *tag;
    const ActionDef* def = def_of(action, version);
    const std::string service = service_of(action);
    const auto found = models_.find(service);
    if (def == nullptr || found == models_.end() || def->behaviour.hang || def->behaviour.leave_cgroup) continue;
    const Model& model = found->second;
    // The run it was started in: the one that the statuses on both sides of its start name.
    // (The statuses of a service are in the order they were sent, and came back in it.)
    const auto first_after = std::partition_point(model.seen.begin(), model.seen.end(), [&](const Seen& seen) {
      return seen.sent <= p.started + start_time_slack;
    });
    const auto first_not_before = std::partition_point(model.seen.begin(), model.seen.end(), [&](const Seen& seen) {
      return seen.received < p.started - start_time_slack;
    });
    if (first_after == model.seen.end()) continue;  // looked at again next time
    const Seen* after = &*first_after;
    // The last status received before the start, less the slack. For a start at 1000 ms, statuses
    // of 940 to 950, 990 to 1005 and 1040 to 1050 give the first as `before` and the third as
    // `after`; the middle one is too close to tell.
    const Seen* before = first_not_before == model.seen.begin() ? nullptr : &*std::prev(first_not_before);
    // Marked before the verdict, so a process is judged once, even when its run cannot be
    // determined.
    attributed_.insert({p.pid, p.started});
    // If the runs differ, the process may belong to either; run 0 means that no run was reported.
    if (before == nullptr || before->run != after->run || before->run == 0) continue;
    const auto epochs = epochs_of_run(model, before->run);
    const bool fits = std::any_of(epochs.begin(), epochs.end(), [&](const Epoch* epoch) {
      const auto at = epoch->versions.find(action);
      return std::find(epoch->actions.begin(), epoch->actions.end(), action) != epoch->actions.end() &&
             at != epoch->versions.end() && at->second == version;
    });
    if (fits || epochs.empty()) continue;
    std::string began_with;
    for (const Epoch* epoch : epochs) {
      std::string versions;
      for (const auto& [name, v] : epoch->versions) versions += fmt::format(" {}.{}", name, v);
      began_with += fmt::format("  actions {};{}\n", names(epoch->actions), versions);
    }
    return Violation{9, fmt::format("{} runs {}.{} in run {} of {}, which began with a definition of these:\n{}",
                                    shown(p), action, version, before->run, service, began_with)};
  }
  return std::nullopt;
}

// Verifies that what was newly named as left behind really exists. The queue is emptied at the
// end, so a name is tested once, soon after it was said, and a process that ends later is no
// contradiction.
std::optional<Violation> Checker::check_named() {
  std::optional<Violation> found;
  for (const auto& named : unverified_) {
    if (found) break;
    if (named.starts_with("pid ")) {
      const int pid = std::stoi(named.substr(4));
      const auto seen = process(pid);
      if (!seen || !seen->alive()) {
        found = Violation{2, fmt::format("the manager says that pid {} was left behind, but it is {}", pid,
                                         seen ? "a zombie" : "gone")};
      }
      continue;
    }
    std::ifstream procs(named + "/cgroup.procs");
    if (!procs) continue;  // removed meanwhile: nothing to tell
    std::string first;
    // The kernel lists one pid per line here, so no first line means an empty cgroup.
    if (!std::getline(procs, first) || first.empty()) {
      found =
          Violation{2, fmt::format("the manager says that processes were left behind in {}, but it holds none", named)};
    }
  }
  unverified_.clear();
  return found;
}

// The order matters: motion is worked out before `observe` adds this phase's statuses to `seen`,
// and `check_definitions` comes last because it searches the statuses just added.
std::optional<Violation> Checker::check(const Phase& phase) {
  // Motion is remembered for one more phase, since its effect on another service may show up in
  // the next statuses.
  in_motion_before_ = in_motion_now_;
  in_motion_now_ = false;
  // Services start and stop one another through their dependencies: seen
  // starting or stopping, or in a new run since they were last seen.
  for (const auto* list : {&phase.first, &phase.second}) {
    for (const auto& observation : *list) {
      if (!observation.status) continue;
      const auto state = observation.status->state.value_or("");
      if (state == "starting" || state == "stopping") in_motion_now_ = true;
      const auto found = models_.find(observation.service);
      if (found != models_.end() && !found->second.seen.empty() &&
          found->second.seen.back().run != observation.status->current_run_id.value_or(0)) {
        in_motion_now_ = true;
      }
    }
  }
  for (const auto& [action, version] : current_) {
    const ActionDef* def = def_of(action, version);
    const bool restarted = std::any_of(requests_.begin(), requests_.end(),
                                       [](const Sent& request) { return request.kind == RequestKind::restart; });
    if (def != nullptr && restarted) {
      // Both flags stay set once set: replacing the definition does not undo a hang that a restart
      // may already have begun.
      hang_started_ = hang_started_ || def->behaviour.hang || def->behaviour.hang_at_start;
      hung_start_ = hung_start_ || def->behaviour.hang_at_start;
    }
  }
  if (auto violation = check_named()) return violation;
  for (const auto* list : {&phase.first, &phase.second}) {
    for (const auto& observation : *list) {
      if (auto violation = observe(observation)) return violation;
    }
  }
  // The two rounds are paired by position; a pair that names different services is skipped.
  for (std::size_t i = 0; i < phase.first.size() && i < phase.second.size(); ++i) {
    if (phase.first[i].service != phase.second[i].service || !models_.contains(phase.first[i].service)) continue;
    if (auto violation = agree(phase.first[i].service, phase.first[i], phase.second[i], phase.processes)) {
      return violation;
    }
  }
  return check_definitions(phase.processes);
}

// Tells whether the services were last seen at rest, and puts the first that was not into `why`,
// which may be null. A service without a status yet does not hold things up.
bool Checker::settled(std::string* why) const {
  for (const auto& name : order_) {
    const Model& model = models_.at(name);
    if (model.seen.empty()) continue;
    const auto& state = model.seen.back().state;
    // A start that hangs by its definition may stay in "starting", so waiting for it would be
    // pointless.
    if (settled_state(state) || (state == "starting" && hung_start_)) continue;
    if (why != nullptr) *why = fmt::format("{} is {}", name, state);
    return false;
  }
  return true;
}

const ActionDef* Checker::def_of(const std::string& action, int version) const {
  const auto found = definitions_.find(action);
  if (found == definitions_.end()) return nullptr;
  const auto def = found->second.find(version);
  return def == found->second.end() ? nullptr : &def->second;
}

// Takes the longest stop timeout of the service's actions over all their versions, as a process
// may still run an older one. With 1000 ms in one and none set in another, the default of 5000
// wins, and grace and slack are added.
Instant Checker::stop_budget(const std::string& service) const {
  std::int64_t longest = 0;
  for (const auto& [action, versions] : definitions_) {
    if (service_of(action) != service) continue;
    for (const auto& [version, def] : versions) {
      longest = std::max(longest, static_cast<std::int64_t>(def.stop_timeout_ms.value_or(default_stop_timeout_ms)));
    }
  }
  return milliseconds(longest + kill_grace_ms + facts_.slack_ms);
}

// Adds up the actions, as if they started one after another, taking the slowest version of each.
Instant Checker::start_budget(const std::string& service) const {
  Instant total = 0;
  for (const auto& [action, versions] : definitions_) {
    if (service_of(action) != service) continue;
    Instant longest = 0;
    for (const auto& [version, def] : versions) {
      const Behaviour& b = def.behaviour;
      // With an interval of 200 ms, 3 retries and a start period of 1000 ms this is 1000 + 3 * 700
      // = 3100 ms. No interval means no probing, and 0 retries count as one.
      const std::int64_t probing =
          def.interval_ms ? def.start_period_ms + std::max(def.retries, 1) * (*def.interval_ms + 500) : 0;
      const std::int64_t one_try = std::max<std::int64_t>({b.listen_after_ms.value_or(0), probing,
                                                           b.exit_after_ms.value_or(0), b.die_after_ms.value_or(0)}) +
                                   def.start_timeout_ms.value_or(0) + 1000 + 8 * def.delay_ms +
                                   def.stop_timeout_ms.value_or(default_stop_timeout_ms) + kill_grace_ms;
      // A definition that sets none of these times takes 1000 + 5000 + 2000 = 8000 ms a try; with
      // `max_attempts` 2 there are three tries, so 24000 ms.
      longest = std::max(longest, milliseconds(one_try * (def.max_attempts.value_or(0) + 1)));
    }
    total += longest;
  }
  return total;
}

// Adds the services up, since dependencies can make them wait for one another, and caps the sum at
// two minutes.
Instant Checker::settle_bound() const {
  Instant total = milliseconds(facts_.slack_ms);
  for (const auto& name : order_) total += start_budget(name) + stop_budget(name);
  return std::min(total, milliseconds(120000));
}

// Takes the largest budget, not the sum; without services, grace and slack remain.
Instant Checker::stop_bound() const {
  Instant longest = milliseconds(kill_grace_ms + facts_.slack_ms);
  for (const auto& name : order_) longest = std::max(longest, stop_budget(name));
  return longest;
}

}  // namespace zarn_test::life
