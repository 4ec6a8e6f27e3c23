#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <vector>

// The FIFO on which every started program writes its pid (bench/peers/
// supervised_program.c): a program "runs" once the benchmark has read its
// pid here, whichever manager started it, and the time it was read at is the
// time it is counted as running.
namespace zarn_bench {

using Clock = std::chrono::steady_clock;

class ReadyFifo {
 public:
  struct Record {
    pid_t pid = 0;
    Clock::time_point seen;
  };

  // Makes the FIFO at `path` and opens it for reading and writing, so that
  // it never reads an end while no program holds it.
  explicit ReadyFifo(std::filesystem::path path);
  ~ReadyFifo();
  ReadyFifo(const ReadyFifo&) = delete;
  ReadyFifo& operator=(const ReadyFifo&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  // Reads what has been written, without waiting.
  void drain();
  // Waits until `count` records in all have come or `deadline` passes;
  // whether they came.
  bool wait_for_count(std::size_t count, Clock::time_point deadline);
  [[nodiscard]] const std::vector<Record>& records() const { return records_; }

 private:
  // Reads once; whether anything came.
  bool read_some();

  std::filesystem::path path_;
  int fd_ = -1;
  std::vector<Record> records_;
};

}  // namespace zarn_bench
