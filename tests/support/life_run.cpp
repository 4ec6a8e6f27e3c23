/*
 * Plays a sequence of steps against a manager in an environment made for it, reports the first
 * invariant seen broken, and shrinks a failing sequence by playing simpler ones. After a step's
 * requests, their outcomes go to the checker first; then a phase reads the manager's new notes,
 * the statuses and the processes and has them checked. Checks hand back an optional Violation, and
 * the first one set ends the run. Meanwhile a second thread polls one service kept apart from the
 * sequence; it must be stopped before that service is, and before the environment goes.
 */
#include "support/life_run.hpp"

#include <sys/wait.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/eventually.hpp"

namespace zarn_test::life {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view watched = "canary";
constexpr std::int64_t kill_grace_ms = 2000;
// Compared with said_ in phase(). hear() takes at most 4 MiB a time, so sixteen full reads just
// reach this bound and a seventeenth goes over it.
constexpr std::size_t most_said = 64 * 1024 * 1024;

// Walks back from the end until it has passed count + 1 newlines, because the newline that closes
// the last line counts as one. A text with fewer comes back whole, and an empty one stays empty.
std::string last_lines(const std::string& text, std::size_t count) {
  std::size_t at = text.size();
  for (std::size_t lines = 0; at > 0 && lines <= count; --at) {
    if (text[at - 1] == '\n') ++lines;
  }
  return text.substr(at);
}

std::int64_t ms(Instant span) { return span / 1000000; }

// At most `most` bytes of the file at `path`, from `offset` on (a manager
// whose services start one another for ever writes without end).
std::string read_from(const std::string& path, std::size_t offset, std::size_t most) {
  std::ifstream in(path, std::ios::binary);
  if (!in.seekg(static_cast<std::streamoff>(offset))) return {};
  std::string text(most, '\0');
  in.read(text.data(), static_cast<std::streamsize>(most));
  // Cut to what was really read; otherwise a file shorter than `most` would end in zero bytes, and
  // hear() would count those into its offset.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

// The last lines of the file at `path`, from its last 16 KiB.
std::string last_lines_of(const std::string& path, std::size_t count) {
  std::error_code unknown;
  const auto size = std::filesystem::file_size(path, unknown);
  constexpr std::size_t tail = 16 * 1024;
  const std::size_t from = unknown || size < tail ? 0 : size - tail;
  return last_lines(read_from(path, from, tail), count);
}

// The watched service, asked about every 50 ms from a client of its own
// while the steps run: it must stay running, in the same run and process
// (invariant 7), and every answer come within the bounds (invariant 1).
class Watcher {
 public:
  Watcher(Client client, const Settings& settings, std::int64_t run, std::int64_t pid)
      : client_(std::move(client)), settings_(settings), run_(run), pid_(pid), thread_([this] { watch(); }) {}
  ~Watcher() { stop(); }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Comes back after the call in flight and the 50 ms sleep are over, so violation() is final from
  // then on. joinable() makes a second stop harmless: end(), run() and the destructor may each
  // call it.
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  [[nodiscard]] std::optional<Violation> violation() const {
    const std::lock_guard lock(mutex_);
    return violation_;
  }

 private:
  void watch() {
    while (!stopping_) {
      const auto reply = client_.call(zarn_proc_sdk::methods::service_status, {.name = std::string(watched)});
      std::optional<Violation> found{};
      const Instant took = reply.received - reply.sent;
      // The order picks the invariant: no answer or a late one counts as 1 even if its content
      // would break 7 as well. A latency_bound_ms of 0 or less turns the lateness check off.
      if (!reply.answered) {
        found = Violation{1, fmt::format("a status of {} had no answer within {} ms", watched, ms(took))};
      } else if (settings_.latency_bound_ms > 0 && took > milliseconds(settings_.latency_bound_ms)) {
        found = Violation{1, fmt::format("a status of {} took {} ms, more than {} ms", watched, ms(took),
                                         settings_.latency_bound_ms)};
      } else if (!reply.answer || reply.answer->state != "running" || reply.answer->current_run_id != run_ ||
                 reply.answer->pid != pid_) {
        found = Violation{
            7, fmt::format("{}, running as run {} with pid {} and disturbed by nothing, now says {}", watched, run_,
                           pid_, reply.answer ? zarn_proc_sdk::json::to_json(*reply.answer) : reply.answer.error())};
      }
      {
        const std::lock_guard lock(mutex_);
        if (found && !violation_) violation_ = found;
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  Client client_;
  const Settings& settings_;
  std::int64_t run_{};
  std::int64_t pid_{};
  mutable std::mutex mutex_;
  std::optional<Violation> violation_{};
  std::atomic<bool> stopping_{false};
  // Declared last, so that the mutex, the flag and the result exist before watch() starts to use
  // them.
  std::thread thread_{};
};

// What one request came to.
struct Sent {
  Request request{};
  int version = 0;
  Instant sent = 0;
  Instant received = 0;
  bool answered = false;
  bool accepted = false;
  std::string error{};
  std::vector<std::string> actions{};  // set_big
};

// One life, for one call of run(). Sequence and settings are held by reference and must outlive
// it. env_ is made first, since checker, clients and resource readings are taken from its manager.
class Life {
 public:
  Life(const Sequence& sequence, const Settings& settings) : sequence_(sequence), settings_(settings) {}

  Outcome run() {
    const auto began = Clock::now();
    Outcome outcome;
    auto made = Environment::make(sequence_.world, settings_);
    if (!made) {
      outcome.kind = Outcome::Kind::skipped;
      outcome.skipped_because = made.error();
      return outcome;
    }
    env_ = std::move(*made);
    checker_ = std::make_unique<Checker>(Facts{.holding = env_->holding(),
                                               .manager_pid = env_->manager().pid(),
                                               .manager_sid = env_->manager_sid(),
                                               .manager_pgid = env_->manager_pgid(),
                                               .slack_ms = settings_.slack_ms});
    client_ = std::make_unique<Client>(env_->manager().client(std::chrono::milliseconds(settings_.answer_bound_ms)));
    auto violation = set_up();
    // Stays -1 when set_up() finds the violation, which describe() words as "while its world was
    // made".
    std::ptrdiff_t at = -1;
    for (std::size_t i = 0; !violation && i < sequence_.steps.size(); ++i) {
      at = static_cast<std::ptrdiff_t>(i);
      const Step& step = sequence_.steps[i];
      if (settings_.verbose) std::fprintf(stderr, "life: step %zu: %s\n", i, to_text(step).c_str());
      violation = step.kind == StepKind::end ? end(step) : take(step);
    }
    if (watcher_) watcher_->stop();
    if (violation) {
      outcome.kind = Outcome::Kind::failed;
      outcome.violation = *violation;
      outcome.step = at;
      // Read before env_ is reset below, for the manager and the path of its output come from it.
      outcome.context = last_lines_of(env_->manager().output().string(), 40);
    }
    watcher_.reset();
    env_.reset();
    outcome.seconds = std::chrono::duration<double>(Clock::now() - began).count();
    return outcome;
  }

 private:
  // The watched service up, the manager's resources noted while nothing runs, and the watch begun.
  std::optional<Violation> set_up() {
    if (auto hurt = env_->sentinels_hurt(); !hurt.empty()) return Violation{5, "once the manager started:\n" + hurt};
    const auto canary = env_->keeper(std::string(watched));
    const auto registered =
        client_->call(zarn_proc_sdk::methods::action_set, {.spec = canary}).answer &&
        client_
            ->call(zarn_proc_sdk::methods::service_set,
                   {.config = {.context_name = "core",
                               .service = {.actions = std::vector{canary.name}, .name = std::string(watched)}}})
            .answer;
    if (!registered) return Violation{1, "the manager refused the watched service"};
    const auto run_canary = [&]() -> std::optional<zarn_proc_sdk::ServiceStatusOutput> {
      (void)client_->call(zarn_proc_sdk::methods::service_restart, {.name = std::string(watched)});
      return await_canary("running");
    };
    // One full run and stop come before the baseline, so it is taken from a manager that has
    // already run and stopped something, as it will have at the end.
    if (!run_canary()) return canary_failed("did not run");
    (void)client_->call(zarn_proc_sdk::methods::service_stop, {.name = std::string(watched)});
    if (!await_canary("exited")) return canary_failed("did not stop");
    // Noted once nothing is in flight: two looks alike, a moment apart.
    std::optional<Resources> before{};
    // The first look has nothing to match, so at least two are needed. If no two in a row match in
    // time, the latest look becomes the baseline.
    eventually([&] {
      auto now = resources_of(env_->manager().pid(), env_->manager_cgroup());
      const bool steady = before && *before == now;
      before = std::move(now);
      if (!steady) std::this_thread::sleep_for(100ms);
      return steady;
    });
    baseline_ = *before;
    const auto running = run_canary();
    if (!running) return canary_failed("did not run a second time");
    watcher_ = std::make_unique<Watcher>(env_->manager().client(std::chrono::milliseconds(settings_.answer_bound_ms)),
                                         settings_, running->current_run_id.value_or(0), running->pid.value_or(0));
    return phase();
  }

  // Polls every 20 ms for up to 20 s plus the slack; a slack of 5000 makes that 25 s. A failed
  // status is passed over and asked again. Returns the status that matched, or nullopt when the
  // time ran out.
  std::optional<zarn_proc_sdk::ServiceStatusOutput> await_canary(const std::string& state) {
    std::optional<zarn_proc_sdk::ServiceStatusOutput> seen{};
    const bool reached = eventually(
        [&] {
          const auto reply = client_->call(zarn_proc_sdk::methods::service_status, {.name = std::string(watched)});
          if (reply.answer) seen = *reply.answer;
          if (seen && seen->state == state) return true;
          std::this_thread::sleep_for(20ms);
          return false;
        },
        std::chrono::milliseconds(20000 + settings_.slack_ms));
    return reached ? seen : std::nullopt;
  }

  Violation canary_failed(const std::string& what) {
    const auto reply = client_->call(zarn_proc_sdk::methods::service_status, {.name = std::string(watched)});
    return Violation{
        7, fmt::format("{} (a program that runs until stopped, with no dependencies) {}: it says {}", watched, what,
                       reply.answer ? zarn_proc_sdk::json::to_json(*reply.answer) : reply.answer.error())};
  }

  // ---- Steps ----

  std::optional<Violation> take(const Step& step) {
    std::vector<Sent> sent(step.requests.size());
    switch (step.kind) {
      case StepKind::request: sent[0] = send(step.requests[0]); break;
      case StepKind::together: {
        // Versions are given out here, in order, and the requests leave at once.
        std::vector<int> versions{};
        // send() draws a version itself when it is given 0. Drawing here instead fixes the order
        // as the listed one and keeps next_version() out of the threads.
        for (const auto& request : step.requests) {
          versions.push_back(request.kind == RequestKind::set_action ? checker_->next_version(request.name) : 0);
        }
        std::vector<std::thread> clients{};
        for (std::size_t i = 0; i < step.requests.size(); ++i) {
          // `i` is copied because the loop moves on while the thread runs. Each thread writes its
          // own slot of a vector that does not grow, and the joins below come before anything is
          // read.
          clients.emplace_back([&, i] { sent[i] = send(step.requests[i], versions[i]); });
        }
        for (auto& client : clients) client.join();
        break;
      }
      case StepKind::pause: std::this_thread::sleep_for(std::chrono::milliseconds(step.ms)); break;
      case StepKind::settle: return settle(true);
      case StepKind::end: break;
    }
    // The checker learns of the step's requests before phase() looks, or it would judge their
    // effects without knowing their cause.
    for (const auto& one : sent) {
      if (auto violation = record(one)) return violation;
    }
    return phase();
  }

  Sent send(const Request& request, int version = 0) {
    Sent sent{.request = request, .version = version};
    // `ok` is the manager's verdict within an answer. Accepted needs an answer and a good verdict;
    // a refusal inside an answer leaves `error` empty, as only a missing answer value carries a
    // text.
    const auto took = [&](const auto& reply, bool ok) {
      sent.sent = reply.sent;
      sent.received = reply.received;
      sent.answered = reply.answered;
      sent.accepted = reply.answer && ok;
      if (!reply.answer) sent.error = reply.answer.error();
    };
    switch (request.kind) {
      case RequestKind::set_action: {
        if (sent.version == 0) sent.version = checker_->next_version(request.name);
        const auto reply = client_->call(zarn_proc_sdk::methods::action_set,
                                         {.spec = env_->spec_of(request.name, sent.version, request.action)});
        took(reply, reply.answer && reply.answer->ok);
        break;
      }
      case RequestKind::set_service: {
        const ServiceDef& def = request.service;
        zarn_proc_sdk::ServiceSpec service{.actions = def.actions, .name = request.name};
        const auto listed = [](const std::vector<std::string>& names) {
          return names.empty() ? std::nullopt : std::optional(names);
        };
        if (!def.requires_.empty() || !def.after.empty() || !def.wants.empty() || !def.conflicts.empty()) {
          service.dependencies = zarn_proc_sdk::ServiceDependencies{.after = listed(def.after),
                                                                    .conflicts = listed(def.conflicts),
                                                                    .requires_ = listed(def.requires_),
                                                                    .wants = listed(def.wants)};
        }
        const auto reply = client_->call(zarn_proc_sdk::methods::service_set,
                                         {.config = {.context_name = "core", .service = service}});
        took(reply, reply.answer && reply.answer->ok);
        break;
      }
      case RequestKind::restart: {
        const auto reply = client_->call(zarn_proc_sdk::methods::service_restart, {.name = request.name});
        took(reply, reply.answer && reply.answer->ok);
        break;
      }
      case RequestKind::stop: {
        const auto reply = client_->call(zarn_proc_sdk::methods::service_stop, {.name = request.name});
        took(reply, reply.answer && reply.answer->ok);
        break;
      }
      case RequestKind::status: {
        const auto reply = client_->call(zarn_proc_sdk::methods::service_status, {.name = request.name});
        took(reply, true);
        break;
      }
      case RequestKind::set_big: {
        const Instant began = now();
        bool all = true;
        // "big s1 3" asks env_ for sleepers s1z0, s1z1 and s1z2. A refusal ends the loop but the
        // service is still sent with the names so far, the refused one among them; `all` then
        // keeps the whole from counting as accepted.
        for (int i = 0; i < request.count && all; ++i) {
          const auto spec = env_->sleeper(fmt::format("{}z{}", request.name, i));
          const auto reply = client_->call(zarn_proc_sdk::methods::action_set, {.spec = spec});
          if (!reply.answered) {
            took(reply, false);
            return sent;
          }
          all = reply.answer && reply.answer->ok;
          sent.actions.push_back(spec.name);
        }
        const auto reply = client_->call(
            zarn_proc_sdk::methods::service_set,
            {.config = {.context_name = "core", .service = {.actions = sent.actions, .name = request.name}}});
        took(reply, all && reply.answer && reply.answer->ok);
        // Comes after took(), which set it to the last call's time: the checker is to see one span
        // from the first action to the service's answer.
        sent.sent = began;
        break;
      }
    }
    return sent;
  }

  // The checker is told first even without an answer, since the manager may have carried the
  // request out all the same. A missing answer breaks invariant 1; a refusal is passed over.
  std::optional<Violation> record(const Sent& sent) {
    if (sent.request.kind == RequestKind::set_big) {
      checker_->sent_many(sent.request.name, sent.actions, sent.sent, sent.received, sent.accepted);
    } else {
      checker_->sent(sent.request, sent.version, sent.sent, sent.received, sent.accepted);
    }
    if (!sent.answered) {
      return Violation{1,
                       fmt::format("{} had no answer within {} ms", to_text(sent.request), settings_.answer_bound_ms)};
    }
    if (settings_.verbose && !sent.accepted) {
      std::fprintf(stderr, "life:   %s refused: %s\n", to_text(sent.request).c_str(), sent.error.c_str());
    }
    return std::nullopt;
  }

  // ---- Looking ----

  std::vector<Observation> observe_all() {
    std::vector<Observation> seen{};
    for (const auto& service : checker_->services()) {
      const auto reply = client_->call(zarn_proc_sdk::methods::service_status, {.name = service});
      Observation observation{.service = service, .sent = reply.sent, .received = reply.received};
      if (reply.answer) {
        observation.status = *reply.answer;
      } else {
        observation.error = reply.answer.error();
      }
      seen.push_back(std::move(observation));
    }
    return seen;
  }

  // What the manager said since the last time, to the checker.
  void hear() {
    // Starts where the last read ended. With 10 MiB of new notes, three calls take 4, 4 and 2 MiB;
    // a piece may end in the middle of a line.
    const auto heard = read_from(env_->manager().output().string(), said_, 4 * 1024 * 1024);
    checker_->said(heard);
    said_ += heard.size();
  }

  std::optional<Violation> phase() {
    hear();
    // A manager whose services start and stop one another without end
    // writes its notes as fast as it can: a bound, before the disk fills.
    if (said_ > most_said) {
      return Violation{3, fmt::format("the manager wrote more than {} MiB of notes: something starts and stops "
                                      "without end",
                                      most_said / (1024 * 1024))};
    }
    // The process list is read between two rounds of statuses, so the checker can tell what held
    // on both sides of it from what was changing. settle() and stop_everything() go by the second
    // round, the newer one.
    last_phase_.first = observe_all();
    last_phase_.processes = processes_in(env_->bin());
    last_phase_.second = observe_all();
    if (settings_.verbose) {
      std::string states{};
      for (const auto& o : last_phase_.second) {
        states += fmt::format(" {}={}/{}", o.service, o.status ? o.status->state.value_or("?") : "error",
                              o.status ? o.status->current_run_id.value_or(0) : 0);
      }
      std::fprintf(stderr, "life:   phase:%s, %zu processes\n", states.c_str(), last_phase_.processes.size());
    }
    for (const auto* list : {&last_phase_.first, &last_phase_.second}) {
      for (const auto& o : *list) {
        // Goes by the first words of the client's error text, so the two must stay alike. Other
        // errors are left to the checker.
        if (!o.status && o.error.starts_with("no answer")) {
          return Violation{
              1, fmt::format("the status of {} had no answer within {} ms", o.service, settings_.answer_bound_ms)};
        }
      }
    }
    if (auto violation = checker_->check(last_phase_)) return violation;
    if (auto hurt = env_->sentinels_hurt(); !hurt.empty()) return Violation{5, hurt};
    if (watcher_) {
      if (auto violation = watcher_->violation()) return violation;
    }
    return std::nullopt;
  }

  // Invariant 3: everything settles within its bound; then, if asked,
  // invariant 8: while it only waits, the manager uses little CPU time.
  std::optional<Violation> settle(bool measure_cpu) {
    const Instant bound = checker_->settle_bound();
    const Instant deadline = now() + bound;
    // Looks before it checks the deadline, so a bound of 0 still gets one look, and a violation
    // found by phase() is told rather than the timeout. `why` is for the checker to fill and ends
    // up in the message.
    for (;;) {
      if (auto violation = phase()) return violation;
      std::string why{};
      if (checker_->settled(&why)) break;
      if (now() > deadline) {
        return Violation{3, fmt::format("not everything settled within {} ms: {}", ms(bound), why)};
      }
      std::this_thread::sleep_for(100ms);
    }
    if (!measure_cpu) return std::nullopt;
    const auto states = [](const Phase& phase) {
      std::vector<std::optional<zarn_proc_sdk::ServiceStatusOutput>> all{};
      for (const auto& o : phase.second) all.push_back(o.status);
      return all;
    };
    const auto before = states(last_phase_);
    const int pid = env_->manager().pid();
    const double cpu_before = cpu_seconds(pid);
    const Instant began = now();
    std::this_thread::sleep_for(1500ms);
    const double cpu_after = cpu_seconds(pid);
    const Instant ended = now();
    // Runs after the second CPU reading, so its own status calls are not measured. The watcher's
    // calls are, as it polls all through the wait.
    if (auto violation = phase()) return violation;
    if (states(last_phase_) != before) return std::nullopt;  // something moved: not only waiting
    // 0.03 s of CPU over 1.5 s gives 0.02, shown as 2%; the span is measured, as the sleep may
    // last longer than asked.
    const double share = (cpu_after - cpu_before) / (static_cast<double>(ended - began) / 1e9);
    if (share > settings_.cpu_bound) {
      return Violation{8, fmt::format("while every service had settled, the manager used {:.0f}% of a CPU over {} ms "
                                      "(at most {:.0f}%)",
                                      share * 100, ms(ended - began), settings_.cpu_bound * 100)};
    }
    return std::nullopt;
  }

  // ---- The end ----

  std::optional<Violation> end(const Step& step) {
    // Each ending stops the watched service as well, which the watcher would report as a broken
    // invariant. What it found until now still counts.
    if (watcher_) {
      watcher_->stop();
      if (auto violation = watcher_->violation()) return violation;
    }
    Manager& manager = env_->manager();
    std::int64_t within_ms = 0;
    switch (step.ending) {
      case Ending::stop_all: {
        // With its services stopped beforehand, the manager gets the short bound; under `signal`
        // it has to stop them itself and gets the checker's stop bound.
        if (auto violation = stop_everything()) return violation;
        manager.signal(SIGTERM);
        within_ms = kill_grace_ms + settings_.slack_ms;
        break;
      }
      case Ending::signal:
        manager.signal(SIGTERM);
        within_ms = ms(checker_->stop_bound());
        break;
      case Ending::second_signal:
        manager.signal(SIGTERM);
        std::this_thread::sleep_for(std::chrono::milliseconds(step.ms));
        manager.signal(SIGINT);
        // The time allowed counts from the second signal and leaves out the services' stop
        // timeouts, so that signal has to cut them short.
        within_ms = kill_grace_ms + settings_.slack_ms;
        break;
    }
    const auto status = manager.wait(std::chrono::milliseconds(within_ms));
    if (!status) {
      return Violation{3, fmt::format("the manager still runs {} ms after {}", within_ms,
                                      step.ending == Ending::second_signal ? "the second signal" : "SIGTERM")};
    }
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
      return Violation{3, fmt::format("the manager ended with wait status {:#x}, not with status 0", *status)};
    }
    hear();
    // What it ran ended with it, but for what is stuck in the kernel and,
    // in a process group alone, what left the session.
    std::string left{};
    eventually(
        [&] {
          left.clear();
          for (const auto& p : processes_in(env_->bin())) {
            // A process that started a session of its own is out of reach of process groups alone,
            // so it is excused there; under cgroups it is not.
            const bool escaped = env_->holding() == Holding::process_groups && p.sid != env_->manager_sid();
            if (p.alive() && p.state != 'D' && !escaped)
              left += fmt::format("pid {} ({} {})\n", p.pid, p.program, p.tag);
          }
          return left.empty();
        },
        3s);
    if (!left.empty()) return Violation{3, "after the shutdown, these still run:\n" + left};
    // Comes after the check above, as a cgroup that still holds live processes cannot be removed;
    // with something stuck it may rightly remain.
    if (!checker_->something_stuck() && env_->manager_cgroup() && std::filesystem::exists(*env_->manager_cgroup())) {
      return Violation{4, fmt::format("the manager's cgroup {} outlived it", env_->manager_cgroup()->string())};
    }
    if (auto hurt = env_->sentinels_hurt(); !hurt.empty()) return Violation{5, hurt};
    return std::nullopt;
  }

  // Every service stopped at once, each from a client of its own; then
  // invariant 4, when nothing could be left behind.
  std::optional<Violation> stop_everything() {
    auto services = checker_->services();
    // The extra slot at the end is for the watched service. It is not given to record(), so its
    // answer is checked by hand below.
    std::vector<Sent> sent(services.size() + 1);
    std::vector<std::thread> clients{};
    for (std::size_t i = 0; i < services.size(); ++i) {
      clients.emplace_back([&, i] { sent[i] = send(Request{.kind = RequestKind::stop, .name = services[i]}); });
    }
    clients.emplace_back([&] { sent.back() = send(Request{.kind = RequestKind::stop, .name = std::string(watched)}); });
    for (auto& client : clients) client.join();
    for (std::size_t i = 0; i < services.size(); ++i) {
      if (auto violation = record(sent[i])) return violation;
    }
    if (!sent.back().answered) return Violation{1, "the stop of the watched service had no answer"};
    const Instant bound = checker_->stop_bound();
    const Instant deadline = now() + bound;
    for (;;) {
      if (auto violation = phase()) return violation;
      std::string why{};
      // Being settled is not enough: no service may be in one of the three states below.
      bool stopped = checker_->settled(&why);
      for (const auto& o : last_phase_.second) {
        const auto state = o.status ? o.status->state.value_or("") : "";
        if (state == "running" || state == "starting" || state == "stopping") {
          stopped = false;
          why = fmt::format("{} is {}", o.service, state);
        }
      }
      if (stopped) break;
      if (now() > deadline)
        return Violation{3, fmt::format("a stop of everything took over {} ms: {}", ms(bound), why)};
      std::this_thread::sleep_for(100ms);
    }
    if (!await_canary("exited")) return canary_failed("did not stop");
    if (checker_->something_stuck()) return std::nullopt;
    std::string difference_seen{};
    const bool back = eventually(
        [&] {
          // Like for like: the baseline too was taken with the watched service stopped. Retried
          // because the manager may let go of things a little after it reports a stop; the last
          // difference found goes into the message.
          difference_seen = difference(baseline_, resources_of(env_->manager().pid(), env_->manager_cgroup()));
          if (!difference_seen.empty()) std::this_thread::sleep_for(100ms);
          return difference_seen.empty();
        },
        std::chrono::milliseconds(10000 + settings_.slack_ms));
    if (!back) {
      return Violation{
          4, "with every service stopped, the manager's resources are not where they started:\n" + difference_seen};
    }
    return std::nullopt;
  }

  const Sequence& sequence_;
  const Settings& settings_;
  std::unique_ptr<Environment> env_{};
  std::unique_ptr<Checker> checker_{};
  std::unique_ptr<Client> client_{};
  // Members go in reverse order, so the watcher's thread is joined before the client, the checker
  // and the environment are destroyed.
  std::unique_ptr<Watcher> watcher_{};
  Resources baseline_;
  Phase last_phase_;
  // Bytes of the manager's output already given to the checker: the offset of the next read and
  // the total that phase() bounds.
  std::size_t said_ = 0;
};

}  // namespace

std::string Outcome::describe(const Sequence& sequence) const {
  switch (kind) {
    case Kind::passed: return "passed";
    case Kind::skipped: return "skipped: " + skipped_because;
    case Kind::failed: break;
  }
  const std::string where = step < 0 ? std::string("while its world was made")
                                     : fmt::format("after step {} ({})", step,
                                                   static_cast<std::size_t>(step) < sequence.steps.size()
                                                       ? to_text(sequence.steps[static_cast<std::size_t>(step)])
                                                       : "?");
  return fmt::format("invariant {} broken {}:\n{}\nthe manager said last:\n{}", violation.invariant, where,
                     violation.what, context);
}

Outcome live(const Sequence& sequence, const Settings& settings) { return Life(sequence, settings).run(); }

// Greedy: the first simpler candidate that still breaks the same invariant becomes the new best,
// and the search starts over from it. The invariant is compared with the one given at first, so
// the search does not drift to another failure. It ends when a whole round yields nothing smaller
// or the budget is spent.
Shrunk shrink(const Sequence& failing, const Outcome& outcome, const Settings& settings, const ShrinkLimits& limits,
              const std::function<void(const Shrunk&)>& progress) {
  Shrunk best{.sequence = failing, .outcome = outcome, .lives = 0, .complete = false};
  const auto deadline = Clock::now() + limits.budget;
  // What followed the step that failed cannot have mattered.
  const auto cut = [](Sequence sequence, std::ptrdiff_t step) {
    // Keeps the steps up to the failing one and the last, which has to be an end: of ten steps
    // failing after step 4, steps 0 to 4 and 9 remain. A step of -1 changes nothing.
    if (step >= 0 && static_cast<std::size_t>(step) + 1 < sequence.steps.size()) {
      sequence.steps.erase(sequence.steps.begin() + step + 1, sequence.steps.end() - 1);
    }
    return sequence;
  };
  best.sequence = cut(best.sequence, outcome.step);
  for (bool smaller = true; smaller;) {
    smaller = false;
    for (const auto& candidate : simpler(best.sequence)) {
      // Looked at between candidates, so lives already begun are finished and the budget can be
      // overrun by up to `tries` of them. `complete` stays false.
      if (Clock::now() > deadline) return best;
      for (int i = 0; i < limits.tries; ++i) {
        ++best.lives;
        const auto tried = live(candidate, settings);
        if (tried.kind == Outcome::Kind::skipped) break;
        if (tried.failed() && tried.violation.invariant == outcome.violation.invariant) {
          best.sequence = cut(candidate, tried.step);
          best.outcome = tried;
          smaller = true;
          break;
        }
      }
      if (smaller) {
        // The remaining candidates were derived from the sequence just replaced, so they are
        // dropped and a new list is made.
        progress(best);
        break;
      }
    }
  }
  best.complete = true;
  return best;
}

}  // namespace zarn_test::life
