// zarn_proc_dev under load: how long service.status takes while actions
// crash-loop (their program does not exist, and they are tried again
// without delay), and how long a service takes to run whose dependencies
// are as dense as can be (service i requires every service before it), and
// while one service of many actions starts and then stops.
//
//   proc_dev_load ZARN_PROC_DEV [--seconds N] [--loops N]... [--graph N]... [--big N]...
//                 [--process-groups]
//
// Each case gets a manager of its own, on a socket in a fresh folder, and
// prints one row of a Markdown table. By default: 1 and 4096 crash loops,
// each measured for 10 seconds, a graph of 1000 services, and a service of
// 3000 actions (in cgroups, 4095 take more descriptors than a limit of
// 20,000 allows). With --process-groups the managers hold each run in its
// process group, else in cgroups where they can.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "zarn_proc_sdk/blocking_client.hpp"
#include "zarn_proc_sdk/protocol/methods.hpp"
#include "zarn_proc_sdk/protocol/service_records.hpp"

namespace {

namespace fs = std::filesystem;
namespace sdk = zarn_proc_sdk;
using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::duration<double, std::milli>;

// As this does not return, callers such as must() can use a value right after checking it.
[[noreturn]] void fail(const std::string& why) {
  fmt::print(stderr, "proc_dev_load: {}\n", why);
  std::exit(1);
}

template <class T>
T must(sdk::Result<T> result, std::string_view what) {
  if (!result) fail(fmt::format("{}: {}", what, result.error().text()));
  return std::move(*result);
}

// A zarn_proc_dev of its own, in a fresh folder, ended with SIGTERM.
class Manager {
 public:
  explicit Manager(const std::string& program, bool process_groups = false) {
    char name[] = "/tmp/proc-dev-load.XXXXXX";
    if (mkdtemp(name) == nullptr) fail("cannot make a folder");
    folder_ = name;
    socket_ = (folder_ / "run" / "rpc.sock").string();
    pid_ = fork();
    if (pid_ == 0) {
      const std::string log = (folder_ / "zarn_proc_dev.err").string();
      if (!freopen(log.c_str(), "w", stderr)) _exit(127);
      if (process_groups) {
        execl(program.c_str(), program.c_str(), "--socket", socket_.c_str(), "--startup-grace", "0", "--process-groups",
              nullptr);
      } else {
        execl(program.c_str(), program.c_str(), "--socket", socket_.c_str(), "--startup-grace", "0", nullptr);
      }
      _exit(127);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
      if (auto client = sdk::BlockingClient::connect(socket_)) {
        client_.emplace(std::move(*client));
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    fail("the manager did not start");
  }
  ~Manager() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  [[nodiscard]] const sdk::BlockingClient& client() const { return *client_; }
  [[nodiscard]] const fs::path& folder() const { return folder_; }

  void set_service(const std::string& name, std::vector<std::string> actions,
                   std::optional<sdk::ServiceDependencies> dependencies = std::nullopt) const {
    sdk::ServiceSpec spec;
    spec.name = name;
    spec.actions = std::move(actions);
    spec.dependencies = std::move(dependencies);
    must(client().service_set({.config = {.context_name = "core", .service = std::move(spec)}}),
         sdk::methods::service_set.name);
  }

  // The status of `service`, and how long it took.
  std::pair<sdk::ServiceStatusOutput, double> timed_status(const std::string& service) const {
    const auto began = Clock::now();
    auto status = must(client().service_status({.name = service}), sdk::methods::service_status.name);
    return {std::move(status), Milliseconds(Clock::now() - began).count()};
  }

 private:
  fs::path folder_;
  std::string socket_;
  pid_t pid_ = -1;
  std::optional<sdk::BlockingClient> client_;
};

struct Latencies {
  std::vector<double> ms;

  // Sorts the samples in place, hence not const, and picks one by rank without interpolating. With
  // 10 samples, 0.5 gives index 5, the sixth smallest, and 1.0 gives index 10, which is cut to 9,
  // the largest. Without samples the answer is 0.
  [[nodiscard]] double at(double fraction) {
    if (ms.empty()) return 0;
    std::sort(ms.begin(), ms.end());
    return ms[std::min(ms.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(ms.size())))];
  }
};

void crash_loops(const std::string& program, int loops, std::chrono::seconds measured) {
  const Manager manager(program);
  std::vector<std::string> names;
  for (int i = 0; i < loops; ++i) {
    // A named input, not a designated temporary: with Debian's flags g++ 12
    // takes the temporary's empty optional members for uninitialised.
    sdk::ActionSetInput input;
    input.spec.name = fmt::format("loop{}", i);
    input.spec.script = (manager.folder() / "no-such-program").string();
    input.spec.retry_policy = sdk::RetryPolicy{.delay_ms = 0, .max_attempts = 1000000000};
    must(manager.client().action_set(input), sdk::methods::action_set.name);
    names.push_back(input.spec.name);
  }
  manager.set_service("svc", names);
  must(manager.client().service_restart({.name = "svc"}), sdk::methods::service_restart.name);
  // Every action has been tried once: the loops are under way.
  const auto ready_by = Clock::now() + std::chrono::seconds(120);
  while (manager.timed_status("svc").first.restarts.value_or(0) < loops) {
    if (Clock::now() > ready_by) fail("the crash loops did not get under way");
  }
  Latencies latencies;
  const auto [first, ignored] = manager.timed_status("svc");
  const auto began = Clock::now();
  std::int64_t restarts = first.restarts.value_or(0);
  while (Clock::now() - began < measured) {
    auto [status, ms] = manager.timed_status("svc");
    latencies.ms.push_back(ms);
    restarts = status.restarts.value_or(0);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  const auto tries = static_cast<double>(restarts - first.restarts.value_or(0)) / seconds;
  fmt::print("| {} crash-looping action{} | {} | {:.2f} ms | {:.2f} ms | {:.2f} ms | {:.0f} tries/s |\n", loops,
             loops == 1 ? "" : "s", latencies.ms.size(), latencies.at(0.5), latencies.at(0.99), latencies.at(1.0),
             tries);
  std::fflush(stdout);
}

void dense_graph(const std::string& program, int services) {
  const Manager manager(program);
  std::vector<std::string> before;
  for (int i = 0; i < services; ++i) {
    const std::string name = fmt::format("s{}", i);
    manager.set_service(name, {}, sdk::ServiceDependencies{.requires_ = before});
    before.push_back(name);
  }
  const std::string top = before.back();
  // Requests for the top's status, one after another, from before the
  // restart until it runs.
  Latencies latencies;
  std::atomic<bool> asked{false};
  double running_after = 0;
  const auto began = Clock::now();
  std::thread watcher([&] {
    const auto deadline = Clock::now() + std::chrono::seconds(300);
    for (;;) {
      auto [status, ms] = manager.timed_status(top);
      latencies.ms.push_back(ms);
      if (asked && status.state == "running") break;
      if (Clock::now() > deadline) fail(fmt::format("{} did not run within 300 s", top));
    }
    running_after = Milliseconds(Clock::now() - began).count();
  });
  const auto asking = Clock::now();
  must(manager.client().service_restart({.name = top}), sdk::methods::service_restart.name);
  const double answered = Milliseconds(Clock::now() - asking).count();
  asked = true;
  watcher.join();
  fmt::print(
      "| {} services, each requiring all before it | {} | {:.2f} ms | {:.2f} ms | {:.2f} ms | restart answered in "
      "{:.2f} "
      "ms, running after {:.0f} ms |\n",
      services, latencies.ms.size(), latencies.at(0.5), latencies.at(0.99), latencies.at(1.0), answered, running_after);
  std::fflush(stdout);
}

// Requests for `service`'s status, one after another, until `done(state)`
// holds; how long each took.
template <class Done>
Latencies statuses_until(const Manager& manager, const std::string& service, Done done) {
  Latencies latencies;
  const auto deadline = Clock::now() + std::chrono::seconds(300);
  for (;;) {
    auto [status, ms] = manager.timed_status(service);
    latencies.ms.push_back(ms);
    const std::string state = status.state.value_or("");
    if (done(state)) return latencies;
    if (state == "failed") fail(fmt::format("{} failed; see the manager's standard error", service));
    if (Clock::now() > deadline) fail(fmt::format("{} is still {} after 300 s", service, status.state.value_or("")));
  }
}

// A service of `actions` actions that each run for ever: status requests
// from its restart until it runs, and from its stop until it has stopped.
void big_service(const std::string& program, int actions, bool process_groups) {
  const Manager manager(program, process_groups);
  std::vector<std::string> names;
  for (int i = 0; i < actions; ++i) {
    sdk::ActionSetInput input;
    input.spec.name = fmt::format("a{}", i);
    input.spec.script = "/bin/sleep 100000";
    must(manager.client().action_set(input), "action.set");
    names.push_back(input.spec.name);
  }
  manager.set_service("big", names);
  const auto print = [&](std::string_view what, Latencies latencies, double answered, double over) {
    fmt::print(
        "| {} of {} actions | {} | {:.2f} ms | {:.2f} ms | {:.2f} ms | answered in {:.2f} ms, over after {:.0f} ms |\n",
        what, actions, latencies.ms.size(), latencies.at(0.5), latencies.at(0.99), latencies.at(1.0), answered, over);
    std::fflush(stdout);
  };
  for (const bool starting : {true, false}) {
    std::atomic<bool> asked{false};
    Latencies latencies;
    double over = 0;
    const auto began = Clock::now();
    std::thread watcher([&] {
      latencies = statuses_until(manager, "big", [&](const std::string& state) {
        return asked && (starting ? state == "running" : state != "stopping");
      });
      over = Milliseconds(Clock::now() - began).count();
    });
    const auto asking = Clock::now();
    if (starting) {
      must(manager.client().service_restart({.name = "big"}), "service.restart");
    } else {
      must(manager.client().service_stop({.name = "big"}), "service.stop");
    }
    const double answered = Milliseconds(Clock::now() - asking).count();
    asked = true;
    watcher.join();
    print(starting ? "the start" : "the stop", std::move(latencies), answered, over);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2)
    fail(
        "usage: proc_dev_load ZARN_PROC_DEV [--seconds N] [--loops N]... [--graph N]... [--big N]... "
        "[--process-groups]");
  const std::string program = argv[1];
  std::chrono::seconds measured{10};
  std::vector<int> loops;
  std::vector<int> graphs;
  std::vector<int> bigs;
  bool process_groups = false;
  for (int i = 2; i < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--process-groups") {
      process_groups = true;
      --i;
      continue;
    }
    if (i + 1 >= argc) fail("no value for " + option);
    const int value = std::atoi(argv[i + 1]);
    if (option == "--seconds")
      measured = std::chrono::seconds(value);
    else if (option == "--loops")
      loops.push_back(value);
    else if (option == "--graph")
      graphs.push_back(value);
    else if (option == "--big")
      bigs.push_back(value);
    else
      fail("unknown option " + option);
  }
  if (loops.empty() && graphs.empty() && bigs.empty()) {
    loops = {1, 4096};
    graphs = {1000};
    bigs = {3000};
  }
  signal(SIGPIPE, SIG_IGN);
  // Thousands of actions hold a few descriptors each in the manager: as
  // many as may be had, for the managers it starts.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max = std::max<rlim_t>(files.rlim_max, 1 << 16);
    if (setrlimit(RLIMIT_NOFILE, &files) != 0 && getrlimit(RLIMIT_NOFILE, &files) == 0) {
      files.rlim_cur = files.rlim_max;
      (void)setrlimit(RLIMIT_NOFILE, &files);
    }
  }
  fmt::print("| Case | Status requests | p50 | p99 | Max | |\n|---|---:|---:|---:|---:|---|\n");
  for (const int count : loops) crash_loops(program, count, measured);
  for (const int count : graphs) dense_graph(program, count);
  for (const int count : bigs) big_service(program, count, process_groups);
  return 0;
}
