#pragma once

// The world of one life of zarn_proc_dev made real: the manager under test
// in a cgroup of the tester's own (a threaded one, if asked), beside what it
// must leave alone (a process of another user, and a live neighbour manager
// with a program running, of a time namespace whose clocks are ahead, if
// asked), with a folder that never answers where the machine allows one. It
// ends all it started, however the life ended.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/eventually.hpp"
#include "support/life_processes.hpp"
#include "support/life_steps.hpp"
#include "support/proc_dev_fixture.hpp"
#include "support/silent_folder.hpp"

namespace zarn_test::life {

namespace fs = std::filesystem;

// Where the cgroup v2 hierarchy is mounted, if it is.
[[nodiscard]] std::optional<fs::path> cgroup2_mount();
// The cgroup v2 path of this process ("/a/b").
[[nodiscard]] std::string own_cgroup();

// The programs a life runs, and the bounds it holds the manager to.
struct Settings {
  std::string proc_dev;         // zarn_proc_dev
  std::string placeholder;      // the demo's placeholder program
  int answer_bound_ms = 10000;  // every request
  int latency_bound_ms = 0;     // every status of the watched service, when not 0
  int slack_ms = 5000;          // added to every bound of a stop, a start or a shutdown
  double cpu_bound = 0.5;       // of one CPU, while the manager only waits
  int startup_grace_ms = 100;
  bool verbose = false;  // each step and phase on standard error
};

// The answer to one call, with when it was sent and when it came back.
template <class Output>
struct Reply {
  Instant sent = 0;
  Instant received = 0;
  bool answered = false;  // false: nothing came back within the bound
  Answer<Output> answer = std::unexpected(std::string("not sent"));
};

// Calls of the protocol's methods (by their declaration in methods::all) on
// one socket; safe to use from several threads at once.
class Client {
 public:
  Client(std::string socket, std::chrono::milliseconds bound) : socket_(std::move(socket)), bound_(bound) {}

  template <zarn_proc_sdk::methods::Listed Method>
  Reply<typename Method::Output> call(Method method, const typename Method::Input& params) const {
    const std::uint64_t id = ++next_id_;
    const auto body = fmt::format(R"({{"jsonrpc":"2.0","method":"{}","params":{},"id":{}}})", method.name,
                                  zarn_proc_sdk::json::to_json(params), id);
    Reply<typename Method::Output> reply;
    reply.sent = now();
    const auto response = raw_exchange(socket_, rpc_post(body), bound_);
    reply.received = now();
    reply.answered = !body_of(response).empty();
    reply.answer = reply.answered ? decode_answer<typename Method::Output>(body_of(response), id)
                                  : std::unexpected(fmt::format("no answer within {} ms", bound_.count()));
    return reply;
  }

  [[nodiscard]] const std::string& socket() const { return socket_; }

 private:
  std::string socket_;
  std::chrono::milliseconds bound_;
  inline static std::atomic<std::uint64_t> next_id_{0};
};

// One zarn_proc_dev that the tester runs.
class Manager {
 public:
  // Starts it on `socket` with `arguments`, its output going to `output`: in
  // the cgroup `cgroup` when one is given (a folder of the hierarchy), and
  // in a time namespace whose boot time is `boottime_offset_s` ahead when
  // that is not 0.
  Manager(const Settings& settings, std::string socket, std::vector<std::string> arguments, fs::path output,
          const std::optional<fs::path>& cgroup, int boottime_offset_s);

  [[nodiscard]] int pid() const { return process_->pid(); }
  [[nodiscard]] const std::string& socket() const { return socket_; }
  [[nodiscard]] const fs::path& output() const { return output_; }
  [[nodiscard]] Client client(std::chrono::milliseconds bound) const { return Client(socket_, bound); }
  // Whether it listens within `within`.
  [[nodiscard]] bool listening(std::chrono::milliseconds within) const;
  // The cgroup below which it holds runs, as it said, or nullopt when it
  // holds them in process groups (`why` then says its reason); waits for
  // the line up to `within`, and fails when it never came.
  std::expected<std::optional<fs::path>, std::string> holding(std::chrono::milliseconds within,
                                                              std::string* why = nullptr) const;
  void signal(int signal) const;
  // Its wait status once it has ended within `within`, else nullopt.
  [[nodiscard]] std::optional<int> wait(std::chrono::milliseconds within);
  [[nodiscard]] bool ended() const { return ended_; }

 private:
  std::string socket_;
  fs::path output_;
  std::unique_ptr<Background> process_;
  bool ended_ = false;
};

// The world of a life, made real.
class Environment {
 public:
  // Everything `world` asks for, or why it cannot be had on this machine
  // (the life is then skipped).
  static std::expected<std::unique_ptr<Environment>, std::string> make(const World& world, const Settings& settings);
  ~Environment();
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  // The manager under test.
  [[nodiscard]] Manager& manager() { return *manager_; }
  // How it holds runs, as it said (a threaded cgroup may leave it none).
  [[nodiscard]] Holding holding() const { return holding_; }
  [[nodiscard]] const std::optional<fs::path>& manager_cgroup() const { return manager_cgroup_; }
  [[nodiscard]] int manager_sid() const { return manager_sid_; }
  [[nodiscard]] int manager_pgid() const { return manager_pgid_; }
  // Where the programs of the life's actions lie: a process whose argv[0]
  // is there is one of the life's.
  [[nodiscard]] const fs::path& bin() const { return bin_; }
  [[nodiscard]] bool can_hang() const { return silent_ && silent_->ready(); }

  // The spec of version `version` of action `name` as `def` has it.
  [[nodiscard]] zarn_proc_sdk::ActionSpec spec_of(const std::string& name, int version, const ActionDef& def);
  // An action that sleeps until stopped, for services of many actions.
  [[nodiscard]] zarn_proc_sdk::ActionSpec sleeper(const std::string& name);
  // A program that runs until stopped, outside bin(): the watched service's.
  [[nodiscard]] zarn_proc_sdk::ActionSpec keeper(const std::string& name);

  // What no longer holds of what the manager must leave alone: a process
  // that is not alive, a neighbour's cgroup that is gone. Empty when all is well.
  [[nodiscard]] std::string sentinels_hurt() const;
  // Lets what waits on the silent folder go.
  void release_silent_folder();
  // SIGKILL to every process of the life's programs that still runs.
  void kill_leftovers() const;

 private:
  Environment(const World& world, const Settings& settings);
  std::expected<void, std::string> start(const World& world);
  std::expected<void, std::string> start_neighbour(const std::string& name, int boottime_offset_s,
                                                   const std::optional<fs::path>& place);
  // A link to the placeholder named `name` in `folder`.
  std::string placeholder_in(const fs::path& folder, const std::string& name) const;

  struct Neighbour {
    std::unique_ptr<Manager> manager;
    std::unique_ptr<PinnedProcess> program;
    int pid = -1;
    std::optional<fs::path> cgroup;
  };

  const Settings& settings_;
  TempDir dir_;
  fs::path bin_;
  fs::path sentinel_bin_;
  fs::path sockets_;
  std::unique_ptr<SilentFolder> silent_;
  std::vector<fs::path> places_;          // cgroups of the tester's own, removed at the end (deepest last)
  std::unique_ptr<Background> stranger_;  // a process of another user
  std::unique_ptr<PinnedProcess> stranger_pin_;
  std::vector<Neighbour> neighbours_;
  std::unique_ptr<Manager> manager_;
  Holding holding_ = Holding::process_groups;
  std::optional<fs::path> manager_cgroup_;
  int manager_sid_ = -1;
  int manager_pgid_ = -1;
};

}  // namespace zarn_test::life
