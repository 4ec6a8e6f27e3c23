#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// What the benchmark reads of processes in /proc: who descends from whom,
// memory (PSS), CPU time, and which service a program runs for.
namespace zarn_bench {

// Every process below `root`, children before grandchildren.
[[nodiscard]] std::vector<pid_t> descendants(pid_t root);

// The parent of `pid`, while it exists.
[[nodiscard]] std::optional<pid_t> parent_of(pid_t pid);

// The manager and every process below it that is not an instance of
// `program`: its own supervisors where it has them (s6-supervise, runsv),
// and any child of its that has not executed the program yet.
[[nodiscard]] std::vector<pid_t> supervision(pid_t manager, const std::filesystem::path& program);

// Proportional set size in KiB (smaps_rollup), 0 for a process that ended.
[[nodiscard]] std::uint64_t pss_kib(pid_t pid);

// The CPU time of the whole process in nanoseconds (the sum of its threads'
// schedstat, or user and system time in clock ticks where the kernel keeps
// no schedstat), with its start time, so that a later reading of the same
// number can be told apart.
struct CpuReading {
  std::uint64_t nanoseconds = 0;
  std::uint64_t start_time = 0;
};
[[nodiscard]] std::optional<CpuReading> cpu_reading(pid_t pid);

// The service a program runs for: its working directory is the service's
// folder, named "p<index>".
[[nodiscard]] std::optional<int> service_index(pid_t pid);

// The first line of a file that contains `part`, or "".
[[nodiscard]] std::string line_with(const std::filesystem::path& file, const std::string& part);

}  // namespace zarn_bench
