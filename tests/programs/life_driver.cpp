// Lives of zarn_proc_dev, drawn from seeds or replayed from a list of steps,
// checked against its invariants (tests/support/life_checker.hpp): the soak
// of scripts/soak, and the replay of what a failure printed.
//
//   life_driver --replay FILE|STEPS [--tries N] [--shrink] [options]
//     (a file may hold several lists, each beginning at its "world" line and
//     named by the comment "# NAME: ..." above it: each is lived in turn)
//   life_driver [--holding process-groups|cgroups|both] [--seed N | --seeds FIRST-LAST]
//   life_driver [--holding ...] --minutes M [--first-seed N] [--shrink] [options]
//
// With --invariant N, a replay that breaks another invariant is lived again,
// up to --tries times, and shrinking keeps to invariant N. Options: --steps N, --services N, --dependencies PERCENT
// (what is drawn), --big N (services of up to N sleeping actions), --no-hang, --latency MS (a status of the watched
// service must take no longer), --cpu SHARE, --slack MS, --shrink-minutes M,
// --out DIR (where the lists of steps that failed go), --print (the steps of
// each seed, and no life), --proc-dev PATH (another build of the manager), --verbose. It prints
// each life's outcome, and at the end the figures; it exits 1 when a life
// failed.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/life_run.hpp"

namespace {

namespace life = zarn_test::life;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string replay;
  std::vector<life::Holding> holdings{life::Holding::process_groups, life::Holding::cgroups};
  std::uint64_t first_seed = 1;
  std::uint64_t last_seed = 1;
  bool seeds_given = false;
  double minutes = 0;
  bool shrink = false;
  bool print = false;
  std::optional<int> invariant;  // the one to shrink towards
  int tries = 1;
  double shrink_minutes = 20;
  std::string out = ".";
  // The same on every machine, so that a seed is the same life everywhere.
  life::Draw draw{.steps = 40,
                  .services = 4,
                  .leave_cgroup = true,
                  .hang = true,
                  .big = 0,
                  .threaded = true,
                  .time_neighbour = true};
  life::Settings settings{.proc_dev = ZARN_PROC_DEV, .placeholder = PLACEHOLDER};
};

int usage(const std::string& why) {
  std::fprintf(stderr, "life_driver: %s\n", why.c_str());
  return 2;
}

std::string holding_name(life::Holding holding) {
  return holding == life::Holding::cgroups ? "cgroups" : "process-groups";
}

// One life, shrunk if asked when it fails; whether it passed (or was skipped).
bool live_one(const Options& options, const life::Sequence& sequence, const std::string& label,
              std::map<int, int>& broken, std::size_t& steps) {
  auto outcome = life::live(sequence, options.settings);
  steps += sequence.steps.size();
  // A life of real processes may break another invariant first, by chance.
  for (int again = 1; options.invariant && again < options.tries && outcome.failed() &&
                      outcome.violation.invariant != *options.invariant;
       ++again) {
    outcome = life::live(sequence, options.settings);
    steps += sequence.steps.size();
  }
  std::printf("%s: %s (%.1f s)\n", label.c_str(),
              outcome.failed() ? fmt::format("invariant {} broken", outcome.violation.invariant).c_str()
                               : outcome.describe(sequence).c_str(),
              outcome.seconds);
  std::fflush(stdout);
  if (!outcome.failed()) return true;
  ++broken[outcome.violation.invariant];
  std::printf("%s\n", outcome.describe(sequence).c_str());
  life::Sequence shortest = sequence;
  life::Outcome last = outcome;
  const auto file = std::filesystem::path(options.out) / fmt::format("life-{}.txt", label);
  if (options.shrink) {
    const auto shrunk = life::shrink(
        sequence, outcome, options.settings,
        {.tries = 2, .budget = std::chrono::seconds(static_cast<long>(options.shrink_minutes * 60))},
        [&](const life::Shrunk& so_far) {
          // Written as it shrinks, so that an interrupted shrinking keeps what it found.
          std::ofstream(file) << fmt::format("# {}: invariant {}\n", label, so_far.outcome.violation.invariant)
                              << life::to_text(so_far.sequence);
          std::printf("%s: shrinking: %zu steps still fail (%d lives so far)\n", label.c_str(),
                      so_far.sequence.steps.size(), so_far.lives);
          std::fflush(stdout);
        });
    shortest = shrunk.sequence;
    last = shrunk.outcome;
    std::printf("%s: shrunk to %zu steps in %d lives%s\n%s\n", label.c_str(), shortest.steps.size(), shrunk.lives,
                shrunk.complete ? "" : " (the time ran out first)", last.describe(shortest).c_str());
  }
  std::ofstream(file) << fmt::format("# {}: invariant {}\n", label, last.violation.invariant)
                      << life::to_text(shortest);
  std::printf("%s: steps:\n%s(written to %s)\n", label.c_str(), life::to_text(shortest).c_str(), file.c_str());
  std::fflush(stdout);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // Interrupted, it ends with every process it started, at once: a manager
  // left behind would go on (one whose services start one another, for
  // ever). Its folders in /tmp and its cgroups zarn-life-PID-* stay.
  sigset_t ending;
  sigemptyset(&ending);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&ending, signal);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  std::thread([ending] {
    int got = 0;
    sigwait(&ending, &got);
    std::fprintf(stderr, "life_driver: got %s; killing what it started\n", sigabbrev_np(got));
    kill(0, SIGKILL);
  }).detach();
  Options options;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const auto value = [&]() -> std::string { return i + 1 < args.size() ? args[++i] : std::string(); };
    if (arg == "--replay") {
      options.replay = value();
    } else if (arg == "--holding") {
      const auto which = value();
      if (which == "both") continue;
      if (which != "process-groups" && which != "cgroups") return usage("--holding: process-groups, cgroups or both");
      options.holdings = {which == "cgroups" ? life::Holding::cgroups : life::Holding::process_groups};
    } else if (arg == "--seed") {
      options.first_seed = options.last_seed = std::stoull(value());
      options.seeds_given = true;
    } else if (arg == "--seeds") {
      const auto range = value();
      const auto dash = range.find('-');
      if (dash == std::string::npos) return usage("--seeds FIRST-LAST");
      options.first_seed = std::stoull(range.substr(0, dash));
      options.last_seed = std::stoull(range.substr(dash + 1));
      options.seeds_given = true;
    } else if (arg == "--first-seed") {
      options.first_seed = std::stoull(value());
    } else if (arg == "--minutes") {
      options.minutes = std::stod(value());
    } else if (arg == "--invariant") {
      options.invariant = std::stoi(value());
    } else if (arg == "--print") {
      options.print = true;
    } else if (arg == "--shrink") {
      options.shrink = true;
    } else if (arg == "--tries") {
      options.tries = std::stoi(value());
    } else if (arg == "--shrink-minutes") {
      options.shrink_minutes = std::stod(value());
    } else if (arg == "--out") {
      options.out = value();
    } else if (arg == "--steps") {
      options.draw.steps = std::stoul(value());
    } else if (arg == "--services") {
      options.draw.services = std::stoi(value());
    } else if (arg == "--dependencies") {
      options.draw.dependencies = std::stoi(value());
    } else if (arg == "--slow-starts") {
      options.draw.slow_starts = true;
    } else if (arg == "--big") {
      options.draw.big = std::stoi(value());
    } else if (arg == "--no-hang") {
      options.draw.hang = false;
    } else if (arg == "--no-leave-cgroup") {
      options.draw.leave_cgroup = false;
    } else if (arg == "--no-time-neighbour") {
      options.draw.time_neighbour = false;
    } else if (arg == "--no-threaded") {
      options.draw.threaded = false;
    } else if (arg == "--latency") {
      options.settings.latency_bound_ms = std::stoi(value());
    } else if (arg == "--cpu") {
      options.settings.cpu_bound = std::stod(value());
    } else if (arg == "--slack") {
      options.settings.slack_ms = std::stoi(value());
    } else if (arg == "--proc-dev") {
      options.settings.proc_dev = value();
    } else if (arg == "--verbose") {
      options.settings.verbose = true;
    } else {
      return usage("unknown argument: " + arg);
    }
  }
  std::map<int, int> broken;
  std::size_t steps = 0;
  std::size_t lives = 0;
  const auto began = Clock::now();
  bool all_passed = true;
  if (!options.replay.empty()) {
    std::string text = options.replay;
    std::error_code not_a_file;
    if (options.replay.find(';') == std::string::npos && std::filesystem::exists(options.replay, not_a_file)) {
      std::ifstream in(options.replay);
      std::stringstream read;
      read << in.rdbuf();
      text = read.str();
    }
    for (const auto& [name, listed] : life::named_lists(text)) {
      const auto sequence = life::parse(listed);
      if (!sequence) return usage(fmt::format("{}: {}", name, sequence.error()));
      for (int i = 0; i < (options.invariant ? 1 : options.tries); ++i, ++lives) {
        all_passed = live_one(options, *sequence, fmt::format("{}-{}", name, i + 1), broken, steps) && all_passed;
      }
    }
  } else {
    const auto deadline = began + std::chrono::duration<double, std::ratio<60>>(options.minutes);
    for (std::uint64_t seed = options.first_seed;; ++seed) {
      if (options.seeds_given && seed > options.last_seed) break;
      if (!options.seeds_given && options.minutes > 0 && Clock::now() > deadline) break;
      for (const auto holding : options.holdings) {
        const auto sequence = life::generate(seed, holding, options.draw);
        if (options.print) {
          std::printf("# %s-%llu\n%s", holding_name(holding).c_str(), static_cast<unsigned long long>(seed),
                      life::to_text(sequence).c_str());
          continue;
        }
        ++lives;
        all_passed =
            live_one(options, sequence, fmt::format("{}-{}", holding_name(holding), seed), broken, steps) && all_passed;
      }
      if (!options.seeds_given && options.minutes <= 0) break;
    }
  }
  if (options.print) return 0;
  std::string figures;
  for (const auto& [invariant, count] : broken) figures += fmt::format(", invariant {}: {}", invariant, count);
  std::printf("%zu lives, %zu steps, %.1f minutes%s\n", lives, steps,
              std::chrono::duration<double, std::ratio<60>>(Clock::now() - began).count(),
              figures.empty() ? ", nothing broken" : figures.c_str());
  return all_passed ? 0 : 1;
}
