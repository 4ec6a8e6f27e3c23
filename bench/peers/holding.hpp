#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/peers/launch.hpp"
#include "bench/peers/ready_fifo.hpp"

// Where the benchmark holds every process that a manager's run starts, so
// that it can end them all, whatever they did: with root and a cgroup2
// hierarchy, in a cgroup of its own for each run ("run-<n>", below
// "zarn-bench-peers-<pid>" in the benchmark's own cgroup), each manager born
// in it (clone3 with CLONE_INTO_CGROUP) and ended with cgroup.kill; else the
// benchmark is the subreaper of all it starts, and ends its descendants,
// found in /proc, by pidfd. Nothing is ever looked up or killed by name.
namespace zarn_bench {

struct Started {
  pid_t pid = 0;
  int pidfd = -1;            // owned by the caller
  Clock::time_point before;  // just before the manager was made
};

class Holding {
 public:
  // The cgroup where one can be made, else the subreaper alone; the
  // cgroup's path goes into `note` (empty when there is none), so that a
  // script can remove it after a benchmark that was killed outright.
  static std::unique_ptr<Holding> open(const std::filesystem::path& note);
  ~Holding();
  Holding(const Holding&) = delete;
  Holding& operator=(const Holding&) = delete;

  // One line on how processes are held.
  [[nodiscard]] std::string description() const;

  // Starts `launch` in a session of its own, held for end_all(); throws
  // BenchError when it cannot be executed.
  Started start(const Launch& launch);

  // Ends everything started since the last call: every process killed and
  // reaped, each run's cgroup removed. Safe from another thread (the one
  // that handles SIGINT and SIGTERM). Throws BenchError when something
  // outlives its bound (10 s).
  void end_all();

  // end_all(), then the benchmark's own cgroup removed; once, from whichever
  // thread comes first.
  void close();

 private:
  explicit Holding(std::filesystem::path cgroup);
  void end_all_locked();
  void end_in_cgroups();
  void end_descendants();

  std::mutex mutex_;
  std::filesystem::path cgroup_;  // empty: no cgroup, our descendants alone
  std::vector<std::filesystem::path> runs_;
  int made_ = 0;
  bool closed_ = false;
};

}  // namespace zarn_bench
