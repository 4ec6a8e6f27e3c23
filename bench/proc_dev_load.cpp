// zarn_proc_dev under load: how long service.status takes while actions
// crash-loop (their program does not exist, and they are tried again
// without delay), and how long a service takes to run whose dependencies
// are as dense as can be (service i requires every service before it).
//
//   proc_dev_load ZARN_PROC_DEV [--seconds N] [--loops N]... [--graph N]...
//
// Each case gets a manager of its own, on a socket in a fresh folder, and
// prints one row of a Markdown table. By default: 1 and 4096 crash loops,
// each measured for 10 seconds, and a graph of 1000 services.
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
  explicit Manager(const std::string& program) {
    char name[] = "/tmp/proc-dev-load.XXXXXX";
    if (mkdtemp(name) == nullptr) fail("cannot make a folder");
    folder_ = name;
    socket_ = (folder_ / "run" / "rpc.sock").string();
    pid_ = fork();
    if (pid_ == 0) {
      const std::string log = (folder_ / "zarn_proc_dev.err").string();
      if (!freopen(log.c_str(), "w", stderr)) _exit(127);
      execl(program.c_str(), program.c_str(), "--socket", socket_.c_str(), "--startup-grace", "0", nullptr);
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) fail("usage: proc_dev_load ZARN_PROC_DEV [--seconds N] [--loops N]... [--graph N]...");
  const std::string program = argv[1];
  std::chrono::seconds measured{10};
  std::vector<int> loops;
  std::vector<int> graphs;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (option == "--seconds")
      measured = std::chrono::seconds(value);
    else if (option == "--loops")
      loops.push_back(value);
    else if (option == "--graph")
      graphs.push_back(value);
    else
      fail("unknown option " + option);
  }
  if (loops.empty() && graphs.empty()) {
    loops = {1, 4096};
    graphs = {1000};
  }
  signal(SIGPIPE, SIG_IGN);
  fmt::print("| Case | Status requests | p50 | p99 | Max | |\n|---|---:|---:|---:|---:|---|\n");
  for (const int count : loops) crash_loops(program, count, measured);
  for (const int count : graphs) dense_graph(program, count);
  return 0;
}
