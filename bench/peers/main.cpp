// zarn_proc_dev side by side with the supervisors Debian ships (s6, runit,
// supervisord), on the same work: N copies of one static program
// (supervised_program.c), every process on the CPUs the benchmark was given,
// the managers in a shuffled order within each repetition, medians over the
// repetitions and each figure's ratio to the best of the three peers.
//
//   proc_dev_peers --proc-dev PATH --program PATH [--count N]... [--repetitions R]
//                  [--managers NAME,...] [--status-samples K] [--kills K]
//                  [--crash-seconds S] [--seed S] [--work DIR] [--raw FILE]
//
// bench/README.md says what each figure measures and how.
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "bench/peers/bench_error.hpp"
#include "bench/peers/holding.hpp"
#include "bench/peers/managers.hpp"
#include "bench/peers/proc_readings.hpp"
#include "bench/peers/ready_fifo.hpp"

namespace zarn_bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Keeps the fraction of a millisecond: 1,234,500 ns gives 1.2345.
double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// ---- Figures ----

enum class Figure {
  // From just before the manager is made until the last of the first N programs has reported.
  cold_start,
  // Added only when the manager gives a registration time, so other columns show a dash.
  registration,
  status_one,
  status_all,
  pss,
  kill_restart,
  stop_all,
  crash_p50,
  crash_p99,
  // CPU time used divided by wall time: 1.5 s of CPU in a window of 3 s is 0.5 cores.
  crash_cpu,
  crash_starts,
};

// What the report needs to print a figure. The label also names the figure in the raw file, so
// changing it changes that output too.
struct FigureInfo {
  Figure figure;
  std::string_view label;
  std::string_view unit;
  bool ratio;  // lower is better, and set beside the best peer's
};

// The order here is the order of the rows in the report. Every Figure needs an entry: without one,
// info_of() throws when the figure is written to the raw file or shown.
constexpr FigureInfo figures[] = {
    {Figure::cold_start, "cold start of all", "ms", true},
    {Figure::registration, "of which registering, from the socket's first connection", "ms", false},
    {Figure::status_one, "one status", "ms", true},
    {Figure::status_all, "status of all", "ms", true},
    {Figure::pss, "PSS of the manager and its supervisors", "MiB", true},
    {Figure::kill_restart, "kill -9 → running again", "ms", true},
    {Figure::stop_all, "stop of all", "ms", true},
    {Figure::crash_p50, "crash loop: one status, p50", "ms", true},
    {Figure::crash_p99, "crash loop: one status, p99", "ms", true},
    {Figure::crash_cpu, "crash loop: the manager's CPU, in cores", "cores", true},
    {Figure::crash_starts, "crash loop: starts a second", "/s", false},
};

const FigureInfo& info_of(Figure figure) {
  for (const auto& info : figures)
    if (info.figure == figure) return info;
  throw BenchError("no such figure");
}

// Takes a copy, since it sorts. An even count gives the mean of the two middle values: 1, 2, 3, 4
// gives 2.5. No values give 0, so a caller that must tell "none" from zero checks first.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The nearest-rank percentile, `fraction` from 0 to 1.
double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Ranks count from 1: of five values at 0.5, ceil(2.5) is rank 3, which is index 2. The clamp
  // raises the rank 0 of a fraction of 0 to 1, so the index below cannot wrap around.
  const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

// Every figure of every repetition.
class Results {
 public:
  void add(int repetition, int count, Kind kind, Figure figure, double value) {
    // The four-part key holds one value; adding the same key again replaces it here, while the raw
    // file gets a second line.
    values_[{repetition, count, kind, figure}] = value;
    if (raw_)
      *raw_ << fmt::format("{}\t{}\t{}\t{}\t{}\n", repetition, count, name_of(kind), info_of(figure).label, value);
  }
  // The stream stays the caller's and must outlive every later add(); null turns the raw output
  // off.
  void write_raw_to(std::ofstream* raw) { raw_ = raw; }

  // The median over the repetitions, when there is one.
  [[nodiscard]] std::optional<double> value(int count, Kind kind, Figure figure) const {
    // Gathers this figure from the repetitions that have it; a repetition whose run failed before
    // measuring it is simply not counted in the median.
    std::vector<double> found;
    for (const auto& [key, value] : values_)
      if (std::get<1>(key) == count && std::get<2>(key) == kind && std::get<3>(key) == figure) found.push_back(value);
    if (found.empty()) return std::nullopt;
    return median(found);
  }

  // The median over the repetitions of the ratio to the best peer of the
  // same repetition, so that a change of the machine's load between two
  // repetitions moves both sides of each ratio alike.
  [[nodiscard]] std::optional<double> ratio(int count, Kind kind, Figure figure) const {
    std::vector<double> found;
    for (const auto& [key, value] : values_) {
      // With 12 ms here and peers at 10 and 15 ms in the same repetition, the ratio is 1.2. A peer
      // is compared with a set that includes itself, so its own ratio is never below 1.
      const auto [repetition, n, k, f] = key;
      if (n != count || k != kind || f != figure) continue;
      std::optional<double> best;
      for (const auto peer : all_kinds) {
        if (!is_peer(peer)) continue;
        const auto there = values_.find({repetition, count, peer, figure});
        if (there != values_.end() && (!best || there->second < *best)) best = there->second;
      }
      // A repetition without a peer's value, or with a best of zero, has no usable ratio and is
      // left out.
      if (best && *best > 0) found.push_back(value / *best);
    }
    if (found.empty()) return std::nullopt;
    return median(found);
  }

  // Counts a repetition as soon as one figure of it is there, so a run that failed halfway still
  // counts, and a steady run and a crash loop of the same repetition count once.
  [[nodiscard]] int repetitions_with(int count, Kind kind) const {
    std::set<int> seen;
    for (const auto& [key, value] : values_)
      if (std::get<1>(key) == count && std::get<2>(key) == kind) seen.insert(std::get<0>(key));
    return static_cast<int>(seen.size());
  }

 private:
  std::map<std::tuple<int, int, Kind, Figure>, double> values_;
  std::ofstream* raw_ = nullptr;
};

// Keeps about three significant digits for times: 0.1234 shows as 0.123 ms, 4.567 as 4.57 ms,
// 45.67 as 45.7 ms and 456.7 as 457 ms. A unit not named here falls through to the last line and
// is shown per second.
std::string shown(double value, std::string_view unit) {
  if (unit == "ms") {
    if (value < 1) return fmt::format("{:.3f} ms", value);
    if (value < 10) return fmt::format("{:.2f} ms", value);
    if (value < 100) return fmt::format("{:.1f} ms", value);
    return fmt::format("{:.0f} ms", value);
  }
  if (unit == "MiB") return fmt::format("{:.1f} MiB", value);
  if (unit == "cores") return fmt::format("{:.3f}", value);
  return fmt::format("{:.0f}/s", value);
}

// Two decimals below ten, none from there on: 1.234 gives 1.23× and 12.3 gives 12×.
std::string shown_ratio(double ratio) {
  return ratio < 10 ? fmt::format("{:.2f}×", ratio) : fmt::format("{:.0f}×", ratio);
}

// "value (ratio×)", or "–" without a value.
std::string cell(const Results& results, int count, Kind kind, Figure figure) {
  const auto value = results.value(count, kind, figure);
  if (!value) return "–";
  const auto& info = info_of(figure);
  auto text = shown(*value, info.unit);
  // The ratio is looked up only for figures marked for it, and is still left off when no
  // repetition had a peer to compare with.
  if (const auto ratio = info.ratio ? results.ratio(count, kind, figure) : std::nullopt)
    text += fmt::format(" ({})", shown_ratio(*ratio));
  return text;
}

// ---- The runs ----

struct Options {
  fs::path proc_dev;
  fs::path program;
  std::vector<int> counts{10, 100, 1000};
  int repetitions = 3;
  std::vector<std::string> managers;
  int status_samples = 200;
  int kills = 5;
  double crash_seconds = 3;
  std::uint64_t seed = 0;
  fs::path work;
  fs::path raw;
};

// A program must have been up this long before it is killed: s6 and runit
// restart at once only after 1 s of uptime.
constexpr auto up_before_kill = 1500ms;
// Statuses during a crash loop are paced, so that asking adds the same small
// load to every manager: one every 2 ms, or at once after an answer that
// took longer.
constexpr auto crash_status_interval = 2ms;

// Returns -1 with errno set on failure. The descriptor keeps meaning this process even after its
// number has been given to another, and becomes readable when the process ends.
int pidfd_open(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// One launched manager, ended with everything it started when it goes.
class Running {
 public:
  // Starting happens in the initialiser list: when start() throws, no Running exists and its
  // destructor does not run. The signal is fetched here so that end() no longer needs the manager
  // object.
  Running(Holding& holding, const Manager& manager, const Launch& launch)
      : holding_(holding), started_(holding.start(launch)), ending_signal_(manager.ending_signal()) {}
  // The error is printed and not passed on, because an exception leaving a destructor would
  // terminate the benchmark, above all while another one is already unwinding the run.
  ~Running() {
    try {
      end();
    } catch (const BenchError& error) {
      fmt::print(stderr, "proc_dev_peers: {}\n", error.what());
    }
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  [[nodiscard]] pid_t pid() const { return started_.pid; }
  [[nodiscard]] Clock::time_point launched() const { return started_.before; }
  // A pidfd polls readable once its process has ended; the timeout of 0 makes this a question and
  // not a wait. After end() the descriptor is -1, which poll skips, so the answer is then false.
  [[nodiscard]] bool ended() const {
    pollfd ready{.fd = started_.pidfd, .events = POLLIN, .revents = 0};
    return poll(&ready, 1, 0) == 1;
  }

  // Asks the manager to end with its programs, gives it 10 s, then ends
  // whatever is left.
  void end() {
    // Makes a second call harmless, such as the destructor's after an explicit end().
    if (started_.pidfd < 0) return;
    syscall(SYS_pidfd_send_signal, started_.pidfd, ending_signal_, nullptr, 0);
    pollfd ready{.fd = started_.pidfd, .events = POLLIN, .revents = 0};
    // The result does not matter: whether the manager ended in time or not, end_all() below kills
    // what remains and reaps it.
    poll(&ready, 1, 10000);
    close(started_.pidfd);
    // Cleared before end_all(), which may throw; otherwise the destructor would signal and close a
    // descriptor number that may by then belong to something else.
    started_.pidfd = -1;
    holding_.end_all();
  }

 private:
  Holding& holding_;
  Started started_;
  int ending_signal_;
};

// Waits until `count` programs in all have said they run; throws once the
// deadline passes or the manager ends first, with the end of its output.
void await_records(ReadyFifo& fifo, std::size_t count, Clock::time_point deadline, const Running& running,
                   const fs::path& output, const char* what) {
  // Waits in slices of at most 100 ms, so that a manager that dies early is noticed soon and not
  // only at the deadline, which for 1000 programs is 80 s away.
  while (!fifo.wait_for_count(count, std::min(deadline, Clock::now() + 100ms))) {
    const bool ended = running.ended();
    if (!ended && Clock::now() < deadline) continue;
    std::ifstream in(output);
    // Only the last line of the manager's output goes into the message, as the likeliest to tell
    // why; it stays empty when there was no output.
    std::string last;
    for (std::string line; std::getline(in, line);) last = line;
    throw BenchError(fmt::format("{}: {} of {} {} ({})", ended ? "the manager ended" : "timed out",
                                 fifo.records().size(), count, what, last));
  }
}

// A run's folder, removed after the run (declared before what runs in it).
class CaseFolder {
 public:
  // Holds the path alone; the folder is made by next_setup(). The destructor uses the error_code
  // form, so a folder that cannot be removed does not throw.
  explicit CaseFolder(fs::path folder) : folder_(std::move(folder)) {}
  ~CaseFolder() {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  CaseFolder(const CaseFolder&) = delete;
  CaseFolder& operator=(const CaseFolder&) = delete;

 private:
  fs::path folder_;
};

class Bench {
 public:
  // Keeps references, so the options, programs, holding and results must outlive it.
  // install_program() has to come before steady() and crash(), because both pass on the path it
  // sets.
  Bench(const Options& options, const Programs& programs, Holding& holding, Results& results)
      : options_(options), programs_(programs), holding_(holding), results_(results) {}

  // The program every manager runs, copied into the run's folder, so that
  // the scan folders can link to it.
  void install_program() {
    program_ = options_.work / "supervised_program";
    fs::copy_file(options_.program, program_, fs::copy_options::overwrite_existing);
    // Mode 0755 whatever the source file had, so that the copy can be executed in any case.
    fs::permissions(program_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  }

  // One run without crashes, in an order that matters: the first starts are timed, statuses and
  // memory are read while nothing changes, then single programs are killed, and the stop comes
  // last because it ends them all. A check that fails throws BenchError, and the figures added
  // until then stay. On leaving, the locals go in reverse: the manager's processes first, the
  // folder last.
  void steady(int repetition, int count, Kind kind) {
    const auto setup = next_setup(count, false);
    const CaseFolder folder(setup.folder);
    ReadyFifo fifo(setup.fifo);
    auto manager = make_manager(kind, programs_, setup);
    const auto launch = manager->prepare();
    Running running(holding_, *manager, launch);
    manager->bring_up();
    // The bound grows with the number of programs: 30.5 s for 10, 80 s for 1000.
    await_records(fifo, static_cast<std::size_t>(count), Clock::now() + 30s + count * 50ms, running, launch.output,
                  "programs ran");
    // Copied, because the fifo's list grows when later starts are read, and the wait may already
    // have read more than N records.
    const std::vector first_runs(fifo.records().begin(), fifo.records().begin() + count);
    // The last of the first N records marks the moment when all had started; the check below makes
    // sure that they are N different programs.
    add(repetition, count, kind, Figure::cold_start, ms_between(running.launched(), first_runs.back().seen));
    manager->check_answers();
    if (const auto registration = manager->registration_ms())
      add(repetition, count, kind, Figure::registration, *registration);

    // Picks up records that came after the wait. One more than N means that a program ended and
    // was started again, so the cold start would not be what it claims.
    fifo.drain();
    if (fifo.records().size() != static_cast<std::size_t>(count))
      throw BenchError("a program was started twice before every one had run once");
    // Which program is which, from their working folders.
    std::vector<pid_t> pids(static_cast<std::size_t>(count), 0);
    std::vector<Clock::time_point> up_since(static_cast<std::size_t>(count));
    for (const auto& record : first_runs) {
      // N records, each with an index within range and none used twice, must fill all N slots; no
      // slot is left at pid 0 after this loop.
      const auto index = service_index(record.pid);
      if (!index || *index < 0 || *index >= count || pids[static_cast<std::size_t>(*index)] != 0)
        throw BenchError(fmt::format("pid {} is no program of its own", record.pid));
      pids[static_cast<std::size_t>(*index)] = record.pid;
      up_since[static_cast<std::size_t>(*index)] = record.seen;
    }
    // The first program that differs from what its status says, or -1.
    const auto differing = [&](const std::vector<std::optional<pid_t>>& seen) {
      // An empty optional, a program reported as not running, never equals a pid and so counts as
      // a difference.
      for (int i = 0; i < count; ++i)
        if (seen.at(static_cast<std::size_t>(i)) != pids[static_cast<std::size_t>(i)]) return i;
      return -1;
    };
    const auto expect_running = [&](const std::vector<std::optional<pid_t>>& seen) {
      if (const int i = differing(seen); i >= 0)
        throw BenchError(fmt::format("the status of p{} does not say that pid {} runs", i, pids[i]));
    };
    // A program may run before its manager has noted it (s6-supervise
    // may write the status after the child has run, supervisord marks it
    // running on a later turn of its loop): statuses are timed once every
    // one says what runs.
    for (const auto settled_by = Clock::now() + 10s; differing(manager->running_pids(manager->status_of_all())) >= 0;) {
      // Past the 10 s the statuses are asked for once more, and that answer decides: it throws
      // naming the program that differs, or lets the loop test again when they have just come to
      // agree.
      if (Clock::now() > settled_by) expect_running(manager->running_pids(manager->status_of_all()));
      std::this_thread::sleep_for(1ms);
    }

    std::vector<double> samples;
    for (int k = 0; k < options_.status_samples; ++k) {
      // Steps through the programs out of order: with 1000 of them the indexes are 0, 919, 838 and
      // so on. 7919 is prime and above the largest count allowed (4096), so each program is asked
      // once before one repeats. The product is made as a long because a million samples would
      // overflow an int.
      const int index = static_cast<int>((static_cast<long>(k) * 7919) % count);
      const auto before = Clock::now();
      const auto answer = manager->status(index);
      samples.push_back(ms_between(before, Clock::now()));
      // Checked after the clock has been read, so the comparison costs the sample nothing; an
      // answer with the wrong pid fails the run and does not count as a fast one.
      if (manager->running_pid(answer) != pids[static_cast<std::size_t>(index)])
        throw BenchError(fmt::format("the status of p{} does not say that pid {} runs", index, pids[index]));
    }
    add(repetition, count, kind, Figure::status_one, median(samples));

    samples.clear();
    for (int k = 0; k < 5; ++k) {
      const auto before = Clock::now();
      const auto answers = manager->status_of_all();
      samples.push_back(ms_between(before, Clock::now()));
      expect_running(manager->running_pids(answers));
    }
    add(repetition, count, kind, Figure::status_all, median(samples));

    // Summed in KiB and divided by 1024 for the report: 3072 KiB is 3.0 MiB. PSS splits shared
    // pages among their users, so adding up several processes does not count such a page in full
    // for each of them.
    std::uint64_t pss = 0;
    for (const pid_t pid : supervision(running.pid(), program_)) pss += pss_kib(pid);
    add(repetition, count, kind, Figure::pss, static_cast<double>(pss) / 1024);

    samples.clear();
    for (int k = 0; k < options_.kills; ++k) {
      // Spreads the kills over the programs and away from the first: 100 programs and 5 kills give
      // 16, 33, 50, 66 and 83. The index stays below count because k + 1 is at most the number of
      // kills. With few programs the same one may come up again, which the updates at the end of
      // the loop allow for.
      const int index = static_cast<int>(static_cast<long>(k + 1) * count / (options_.kills + 1));
      // Returns at once when the program has been up long enough already.
      std::this_thread::sleep_until(up_since[static_cast<std::size_t>(index)] + up_before_kill);
      // Opened before the clock starts, so that the time holds the signal and the restart, not the
      // lookup.
      const int pidfd = pidfd_open(pids[static_cast<std::size_t>(index)]);
      if (pidfd < 0) fail_with_errno(fmt::format("holding p{}", index));
      // Taken before the kill: the next record, at this very index, is then the restart, however
      // fast it comes.
      const auto runs_before = fifo.records().size();
      const auto before = Clock::now();
      const bool sent = syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0;
      close(pidfd);
      if (!sent) fail_with_errno(fmt::format("killing p{}", index));
      await_records(fifo, runs_before + 1, Clock::now() + 10s, running, launch.output, "restarts");
      const auto again = fifo.records()[runs_before];
      samples.push_back(ms_between(before, again.seen));
      if (service_index(again.pid) != index)
        throw BenchError(fmt::format("pid {} ran after p{} was killed, not p{} again", again.pid, index, index));
      // Later kills of the same program and the final stop need the living pid and its new start;
      // with the old pid, stop_all() would fail to hold the process.
      pids[static_cast<std::size_t>(index)] = again.pid;
      up_since[static_cast<std::size_t>(index)] = again.seen;
    }
    // With --kills 0 there is nothing to take a median of; adding 0 would show as an instant
    // restart and as the best peer.
    if (!samples.empty()) add(repetition, count, kind, Figure::kill_restart, median(samples));

    // Takes the pids as the kills left them, and the answers to the stop requests are checked only
    // after the time has been taken.
    add(repetition, count, kind, Figure::stop_all, stop_all(*manager, pids));
    manager->check_answers();
  }

  // One run with programs that keep ending: status requests are timed for --crash-seconds while
  // the manager restarts them, and its CPU time and the starts are counted over the same window.
  void crash(int repetition, int count, Kind kind) {
    const auto setup = next_setup(count, true);
    const CaseFolder folder(setup.folder);
    ReadyFifo fifo(setup.fifo);
    auto manager = make_manager(kind, programs_, setup);
    const auto launch = manager->prepare();
    Running running(holding_, *manager, launch);
    manager->bring_up();
    // Under way once each program has been started about twice (or after 10 s).
    await_records(fifo, static_cast<std::size_t>(count), Clock::now() + 30s + count * 50ms, running, launch.output,
                  "first starts");
    // The result is ignored on purpose: a manager that waits long between restarts may not get
    // there in 10 s and is measured all the same.
    fifo.wait_for_count(2 * static_cast<std::size_t>(count), Clock::now() + 10s);
    manager->check_answers();

    // Each supervising process's CPU time at the start of the window; one that has ended before it
    // could be read is skipped.
    std::map<pid_t, CpuReading> first;
    for (const pid_t pid : supervision(running.pid(), program_))
      if (const auto reading = cpu_reading(pid)) first[pid] = *reading;
    // Reads the starts that happened before the window, so that they fall into starts_before and
    // not into the rate.
    fifo.drain();
    const auto starts_before = fifo.records().size();
    const auto began = Clock::now();
    // One program in the middle is asked throughout; with a single program that is index 0.
    const int index = count / 2;
    std::vector<double> latencies;
    for (auto next = began; Clock::now() - began < std::chrono::duration<double>(options_.crash_seconds);) {
      // An answer that took 0.5 ms leaves up to 1.5 ms to sleep; after one that took 5 ms, the
      // next turn lies in the past and this returns at once. The turn is set from the latest
      // request, so a slow answer is not followed by a burst to catch up.
      std::this_thread::sleep_until(next);
      const auto before = Clock::now();
      const auto answer = manager->status(index);
      latencies.push_back(ms_between(before, Clock::now()));
      (void)manager->running_pid(answer);  // a status, whatever it says
      // Outside the timed part, so that collecting the starts does not lengthen a latency.
      fifo.drain();
      next = before + crash_status_interval;
    }
    // The last starts are read before the end is noted, so that the count and the seconds it is
    // divided by cover the same window.
    fifo.drain();
    const auto ended = Clock::now();
    // The CPU of those that were there all along: a child that is gone
    // meanwhile, or a new one under an old number, is left out.
    std::uint64_t nanoseconds = 0;
    // Only the difference between the two readings counts, so what a process used for the cold
    // start is not charged to the crash loop.
    for (const auto& [pid, reading] : first)
      if (const auto now = cpu_reading(pid); now && now->start_time == reading.start_time)
        nanoseconds += now->nanoseconds - reading.nanoseconds;
    const double seconds = std::chrono::duration<double>(ended - began).count();
    add(repetition, count, kind, Figure::crash_p50, percentile(latencies, 0.5));
    add(repetition, count, kind, Figure::crash_p99, percentile(latencies, 0.99));
    // Nanoseconds to seconds, then per second of the window: 6e8 ns over 3 s is 0.2 cores.
    add(repetition, count, kind, Figure::crash_cpu, static_cast<double>(nanoseconds) / 1e9 / seconds);
    add(repetition, count, kind, Figure::crash_starts,
        static_cast<double>(fifo.records().size() - starts_before) / seconds);
  }

 private:
  Setup next_setup(int count, bool crashing) {
    // The number goes up for each run and is never reused, so a folder that could not be removed
    // does not get in the way of the next run.
    const auto folder = options_.work / fmt::format("case-{}", ++cases_);
    fs::create_directory(folder);
    return {.folder = folder, .program = program_, .fifo = folder / "ready", .count = count, .crashing = crashing};
  }

  void add(int repetition, int count, Kind kind, Figure figure, double value) {
    results_.add(repetition, count, kind, figure, value);
  }

  // From the first stop request until every program has ended, as its pidfd says.
  static double stop_all(Manager& manager, const std::vector<pid_t>& pids) {
    // Each program's pidfd is registered before the stop is asked for, so one that ends while
    // stop_all() is still sending requests is seen as well.
    const int poller = epoll_create1(EPOLL_CLOEXEC);
    if (poller < 0) fail_with_errno("making an epoll");
    std::vector<int> pidfds;
    // The descriptors are plain ints with no owner, so each way out of this function has to call
    // this before it throws or returns.
    const auto close_all = [&] {
      for (const int pidfd : pidfds) close(pidfd);
      close(poller);
    };
    for (const pid_t pid : pids) {
      const int pidfd = pidfd_open(pid);
      epoll_event wanted{.events = EPOLLIN, .data = {.fd = pidfd}};
      if (pidfd < 0 || epoll_ctl(poller, EPOLL_CTL_ADD, pidfd, &wanted) != 0) {
        close_all();
        fail_with_errno(fmt::format("holding pid {}", pid));
      }
      pidfds.push_back(pidfd);
    }
    const auto before = Clock::now();
    // The time this call takes is part of the figure, since the clock was read just before it.
    manager.stop_all();
    const auto deadline = before + 60s;
    std::size_t left = pidfds.size();
    auto last = before;
    std::vector<epoll_event> ready(pidfds.size());
    while (left > 0) {
      // Rounded up, so that a remaining 0.4 ms waits 1 ms; rounded down it would be 0 and end the
      // wait before the deadline.
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (wait <= 0) break;
      const int got = epoll_wait(poller, ready.data(), static_cast<int>(ready.size()), static_cast<int>(wait));
      // An interrupted wait gives -1 as well, but the loop below then has nothing to go through
      // and the wait is simply repeated.
      if (got < 0 && errno != EINTR) {
        close_all();
        fail_with_errno("waiting for the programs to end");
      }
      // Read once for each wake-up, before the events are handled; the reading that remains is
      // from the wake-up that brought the last end.
      last = Clock::now();
      for (int i = 0; i < got; ++i) {
        // A pidfd stays readable once its process has ended. Left in the set, it would be reported
        // on the next wait too and be taken off the count twice.
        epoll_ctl(poller, EPOLL_CTL_DEL, ready[static_cast<std::size_t>(i)].data.fd, nullptr);
        --left;
      }
    }
    close_all();
    if (left > 0) throw BenchError(fmt::format("{} programs still ran 60 s after the stop", left));
    return ms_between(before, last);
  }

  const Options& options_;
  const Programs& programs_;
  Holding& holding_;
  Results& results_;
  fs::path program_;
  int cases_ = 0;
};

// ---- The report ----

std::string cpu_model() {
  // The line reads like "model name : X"; two characters from the colon skip it and the space.
  // Without such a line there is no colon, and the CPU is called unknown.
  const auto line = line_with("/proc/cpuinfo", "model name");
  const auto colon = line.find(':');
  return colon == std::string::npos ? "an unknown CPU" : line.substr(colon + 2);
}

// Lists the CPUs this process may use, with neighbours joined: 0, 1, 2 and 5 give "4 CPUs
// (0-2,5)".
std::string affinity() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return "?";
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  std::string list;
  for (std::size_t i = 0; i < cpus.size();) {
    // j runs to the last CPU of an unbroken row that starts at i; the next round begins right
    // after it.
    auto j = i;
    while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
    if (!list.empty()) list += ',';
    list += j == i ? std::to_string(cpus[i]) : fmt::format("{}-{}", cpus[i], cpus[j]);
    i = j + 1;
  }
  return fmt::format("{} CPU{} ({})", cpus.size(), cpus.size() == 1 ? "" : "s", list);
}

// The first field is the average over one minute; the text is empty when the file cannot be read.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one;
}

std::string heading(Kind kind) {
  switch (kind) {
    case Kind::proc_dev_cgroups: return "zarn_proc_dev, cgroups";
    case Kind::proc_dev_groups: return "zarn_proc_dev, process groups";
    default: return std::string(name_of(kind));
  }
}

// Prints Markdown: for each count a table with a column for each manager, then for each manager
// that is not a peer a short table with a column for each count, then what limits each one's
// restarts.
void print_report(const Options& options, const std::vector<Kind>& kinds, const Results& results) {
  for (const int count : options.counts) {
    fmt::print("\nN = {} (repetitions:", count);
    for (const auto kind : kinds) fmt::print(" {} {}", name_of(kind), results.repetitions_with(count, kind));
    fmt::print(")\n\n|");
    for (const auto kind : kinds) fmt::print(" | {}", heading(kind));
    fmt::print(" |\n|---|");
    for (std::size_t i = 0; i < kinds.size(); ++i) fmt::print("---:|");
    fmt::print("\n");
    for (const auto& info : figures) {
      // A row that would hold nothing but dashes is dropped, as when every crash loop at this
      // count failed.
      const bool any = std::any_of(kinds.begin(), kinds.end(),
                                   [&](Kind kind) { return results.value(count, kind, info.figure).has_value(); });
      if (!any) continue;
      fmt::print("| {}", info.label);
      for (const auto kind : kinds) fmt::print(" | {}", cell(results, count, kind, info.figure));
      fmt::print(" |\n");
    }
  }

  // The figures of the short tables, in an order of their own and not that of the full table.
  const std::vector<Figure> summary{Figure::kill_restart, Figure::stop_all,   Figure::cold_start,
                                    Figure::pss,          Figure::status_one, Figure::crash_p99};
  for (const auto kind : kinds) {
    if (is_peer(kind)) continue;
    fmt::print("\n{} beside the best peer:\n\n| figure |", heading(kind));
    for (const int count : options.counts) fmt::print(" N = {} |", count);
    fmt::print("\n|---|");
    for (std::size_t i = 0; i < options.counts.size(); ++i) fmt::print("---:|");
    fmt::print("\n");
    for (const auto figure : summary) {
      fmt::print("| {} |", info_of(figure).label);
      for (const int count : options.counts) fmt::print(" {} |", cell(results, count, kind, figure));
      fmt::print("\n");
    }
  }

  fmt::print("\nRestarts, each manager at its shortest:\n\n");
  for (const auto kind : kinds) fmt::print("- {}: {}\n", heading(kind), restart_floor(kind));
}

// ---- Signals ----

// Made once, never destroyed before the process ends, so that the thread
// that handles signals can always reach it.
std::unique_ptr<Holding> the_holding;
// Atomic because the signal thread reads it while the main thread sets it. It is null until the
// holding exists, and both readers take null to mean that nothing was started.
std::atomic<Holding*> current_holding{nullptr};
fs::path made_work;  // removed on the way out when the benchmark made it

// SIGINT, SIGTERM, SIGHUP and SIGQUIT are taken by a thread of their own:
// it ends everything the benchmark started and leaves.
void watch_signals(sigset_t signals) {
  int caught = 0;
  // Works only while the signals are blocked in every thread; an unblocked one would end the
  // process in the default way, with nothing cleaned up.
  sigwait(&signals, &caught);
  fmt::print(stderr, "proc_dev_peers: signal {}: ending what was started\n", caught);
  if (auto* holding = current_holding.load()) {
    try {
      // Waits for a start() under way to finish, since both take the holding's lock; after it,
      // start() throws, so no new process can slip in before the exit.
      holding->close();
    } catch (const BenchError& error) {
      fmt::print(stderr, "proc_dev_peers: {}\n", error.what());
    }
  }
  std::error_code ignored;
  if (!made_work.empty()) fs::remove_all(made_work, ignored);
  // Leaves without running destructors, because the main thread may still be using the objects
  // they would take apart. The status follows the shell's custom: 130 for SIGINT, which is 2.
  _exit(128 + caught);
}

// Must be called before the first thread is made: threads inherit the mask, and one that left
// these signals open could receive them in place of the watching thread.
sigset_t take_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    // A shell starts a background job with SIGINT ignored, and an ignored
    // signal never reaches sigwait.
    std::signal(signal_number, SIG_DFL);
    sigaddset(&signals, signal_number);
  }
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

// Looks through PATH in order as a shell does, with a default when it is unset. Nothing found
// gives an empty path, which run() takes to mean that the manager is not installed.
fs::path in_path(const char* name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    // For "/usr/bin:/bin" the first round tries the text before the colon. Without a colon, substr
    // takes all that is left, and the last line of the loop then empties it.
    const fs::path candidate = fs::path(rest.substr(0, colon)) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon + 1);
  }
  return {};
}

// A path that every manager takes as it is: zarn_proc_dev splits its command
// line at spaces, and supervisord expands `%` in its configuration.
void check_plain(const fs::path& path) {
  // The cast is needed because isalnum is undefined for negative values, which a plain char holds
  // for bytes above 127 where it is signed.
  for (const char c : path.string())
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '_' || c == '-'))
      throw BenchError("a path of letters, digits and /._- only, please: " + path.string());
}

// Reads the options, drops the managers that cannot run here, makes the holding and goes through
// the runs, then prints the report and cleans up. Returns 0 when every run succeeded, 1 when some
// failed and 2 for a bad command line; what stops it altogether is thrown to main().
int run(int argc, char** argv) {
  Options options;
  CLI::App app("zarn_proc_dev beside s6, runit and supervisord", "proc_dev_peers");
  app.add_option("--proc-dev", options.proc_dev, "The zarn_proc_dev to measure")->required()->check(CLI::ExistingFile);
  app.add_option("--program", options.program, "The supervised program (supervised_program)")
      ->required()
      ->check(CLI::ExistingFile);
  app.add_option("--count", options.counts, "Programs under each manager (default 10,100,1000)")
      ->delimiter(',')
      ->check(CLI::Range(1, 4096));
  app.add_option("--repetitions", options.repetitions, "Repetitions (default 3)")->check(CLI::Range(1, 1000));
  app.add_option("--managers", options.managers,
                 "Managers to measure, of zarn_proc_dev-cgroups, zarn_proc_dev-groups, s6, runit, supervisord "
                 "(default all)")
      ->delimiter(',');
  app.add_option("--status-samples", options.status_samples, "Single statuses timed in each run (default 200)")
      ->check(CLI::Range(1, 1000000));
  app.add_option("--kills", options.kills, "Programs killed in each run (default 5)")->check(CLI::Range(0, 100));
  app.add_option("--crash-seconds", options.crash_seconds, "How long each crash loop is measured (default 3)")
      ->check(CLI::Range(0.1, 3600.0));
  const auto* seeded = app.add_option("--seed", options.seed, "Seed of the managers' order (default: random)");
  app.add_option("--work", options.work, "An empty folder for the runs (default: a new one in TMPDIR)")
      ->check(CLI::ExistingDirectory);
  app.add_option("--raw", options.raw, "Also write every figure of every repetition here, tab-separated");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // exit() prints the help or the error. It gives 0 for --help, and its other codes are brought
    // down to 2, so that 1 keeps meaning a failed benchmark.
    return app.exit(error) == 0 ? 0 : 2;
  }

  std::vector<Kind> kinds;
  for (const auto& name : options.managers) {
    const auto kind = kind_named(name);
    if (!kind) throw BenchError("no manager named " + name);
    kinds.push_back(*kind);
  }
  // No --managers means all of them; the ones that cannot run here are taken out below.
  if (kinds.empty()) kinds.assign(std::begin(all_kinds), std::end(all_kinds));

  // Made absolute because a manager is executed after a change to its own working folder, where a
  // relative path would lead elsewhere.
  Programs programs{.proc_dev = fs::absolute(options.proc_dev),
                    .s6_svscan = in_path("s6-svscan"),
                    .runsvdir = in_path("runsvdir"),
                    .supervisord = in_path("supervisord")};
  const auto missing = [&](Kind kind) {
    return (kind == Kind::s6 && programs.s6_svscan.empty()) || (kind == Kind::runit && programs.runsvdir.empty()) ||
           (kind == Kind::supervisord && programs.supervisord.empty());
  };
  for (const auto kind : kinds)
    if (missing(kind)) fmt::print(stderr, "proc_dev_peers: {} is not installed; left out\n", name_of(kind));
  // Erased after the messages, so that each manager left out has been named.
  std::erase_if(kinds, missing);
  if (geteuid() != 0 && std::erase(kinds, Kind::proc_dev_cgroups) > 0)
    fmt::print(stderr, "proc_dev_peers: zarn_proc_dev holds runs in cgroups as root only; left out\n");

  if (options.work.empty()) {
    const auto base = std::getenv("TMPDIR") != nullptr ? fs::path(std::getenv("TMPDIR")) : fs::path("/tmp");
    // mkdtemp writes the final name over the X's, so it needs a string of our own to change and
    // not a constant.
    std::string name = (base / "proc-dev-peers.XXXXXX").string();
    if (mkdtemp(name.data()) == nullptr) fail_with_errno("making a folder in " + base.string());
    // Noting the folder in made_work is what allows its removal later; a folder given with --work
    // is never put there and so is kept.
    options.work = made_work = name;
  }
  options.work = fs::absolute(options.work);
  options.program = fs::absolute(options.program);
  // Checked once absolute, since the current folder's own name then becomes part of the path and
  // may hold a space or a %.
  check_plain(options.work);
  check_plain(options.program);
  check_plain(programs.proc_dev);

  // Declared before the results, which keep a pointer to it, so that it outlives them.
  std::ofstream raw;
  Results results;
  if (!options.raw.empty()) {
    raw.open(options.raw);
    if (!raw) throw BenchError("cannot write " + options.raw.string());
    results.write_raw_to(&raw);
  }

  the_holding = Holding::open(options.work / "cgroup");
  auto* holding = the_holding.get();
  // Published before the first manager is started, so that a signal from then on finds the holding
  // and can end what runs.
  current_holding = holding;
  Bench bench(options, programs, *holding, results);
  bench.install_program();

  // Asks whether --seed was given, not whether it is zero, so a seed of 0 can be repeated too. The
  // seed is printed in either case, for running the same order again.
  const std::uint64_t seed = *seeded ? options.seed : std::random_device{}();
  // One generator serves all the shuffles, so the order in a run depends on the seed and on the
  // counts, repetitions and managers chosen.
  std::mt19937_64 shuffler(seed);
  const auto began = Clock::now();
  const auto load_before = load_average();
  fmt::print(stderr, "proc_dev_peers: seed {}; {}\n", seed, holding->description());
  std::vector<std::string> failures;
  for (int repetition = 1; repetition <= options.repetitions; ++repetition) {
    for (const int count : options.counts) {
      for (const bool crashing : {false, true}) {
        // Shuffles a copy: the report uses the order of kinds for its columns.
        auto order = kinds;
        std::shuffle(order.begin(), order.end(), shuffler);
        for (const auto kind : order) {
          fmt::print(stderr, "proc_dev_peers: repetition {} of {}, N = {}, {}{}\n", repetition, options.repetitions,
                     count, name_of(kind), crashing ? ", crash loop" : "");
          // A BenchError costs one run and not the benchmark: it is noted, and the next manager
          // goes on. The Running has been destroyed by the time it is caught here, so the failed
          // manager's processes have been dealt with before the next one starts. Other exceptions
          // go up to main() and end everything.
          try {
            if (crashing)
              bench.crash(repetition, count, kind);
            else
              bench.steady(repetition, count, kind);
          } catch (const BenchError& error) {
            failures.push_back(fmt::format("repetition {}, N = {}, {}{}: {}", repetition, count, name_of(kind),
                                           crashing ? " (crash loop)" : "", error.what()));
            fmt::print(stderr, "proc_dev_peers: {}\n", failures.back());
          }
        }
      }
    }
  }
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began).count();

  utsname system{};
  uname(&system);
  fmt::print("zarn_proc_dev beside its peers: {} of {}, Linux {}; {} repetitions, seed {}\n", affinity(), cpu_model(),
             system.release, options.repetitions, seed);
  // 135 s shows as 2 min 15 s; the second load average is read here, after the last run.
  fmt::print("load average {} before, {} after; took {} min {} s\n", load_before, load_average(), took / 60, took % 60);
  fmt::print("Medians over the repetitions; in brackets, the median ratio to the best of s6, runit and supervisord.\n");
  print_report(options, kinds, results);
  for (const auto& failure : failures) fmt::print("\nFailed: {}\n", failure);

  // Before the folder is removed, so that nothing held still writes into it. The holding's
  // destructor calls close() again later, which then does nothing.
  holding->close();
  std::error_code ignored;
  if (!made_work.empty()) fs::remove_all(made_work, ignored);
  return failures.empty() ? 0 : 1;
}

}  // namespace
}  // namespace zarn_bench

int main(int argc, char** argv) {
  // The order of these lines matters: the signals are blocked first, so that the watching thread
  // inherits the mask and none arrives in between.
  const auto signals = zarn_bench::take_signals();
  std::thread(zarn_bench::watch_signals, signals).detach();
  // Writing to a manager that has closed its end then fails with EPIPE, an error that can be
  // handled, where the signal would end the benchmark with managers still running.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return zarn_bench::run(argc, argv);
  } catch (const std::exception& error) {
    fmt::print(stderr, "proc_dev_peers: {}\n", error.what());
    // Reached through the pointer because the exception may have come before there was a holding,
    // as with an unknown manager's name.
    if (auto* holding = zarn_bench::current_holding.load()) {
      try {
        holding->close();
      } catch (const std::exception& also) {
        fmt::print(stderr, "proc_dev_peers: {}\n", also.what());
      }
    }
    return 1;
  }
}
