#include "bench/peers/ready_fifo.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "bench/peers/bench_error.hpp"

namespace zarn_bench {

namespace {
// A crash loop writes fast: a large pipe keeps programs from waiting on a
// full one between two reads.
constexpr int pipe_size = 1024 * 1024;
}  // namespace

ReadyFifo::ReadyFifo(std::filesystem::path path) : path_(std::move(path)) {
  if (mkfifo(path_.c_str(), 0600) != 0) fail_with_errno("making " + path_.string());
  fd_ = open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) fail_with_errno("opening " + path_.string());
  (void)fcntl(fd_, F_SETPIPE_SZ, pipe_size);  // the default size works too, only less well
}

ReadyFifo::~ReadyFifo() {
  if (fd_ >= 0) close(fd_);
}

bool ReadyFifo::read_some() {
  // Whole records only: each write is four bytes and atomic, so what is
  // buffered is always a multiple of four.
  std::array<std::int32_t, 4096> pids{};
  const ssize_t got = read(fd_, pids.data(), sizeof pids);
  if (got < 0) {
    if (errno == EAGAIN || errno == EINTR) return false;
    fail_with_errno("reading " + path_.string());
  }
  const auto seen = Clock::now();
  for (std::size_t i = 0; i < static_cast<std::size_t>(got) / sizeof pids[0]; ++i)
    records_.push_back({.pid = pids[i], .seen = seen});
  return got > 0;
}

void ReadyFifo::drain() {
  while (read_some()) {
  }
}

bool ReadyFifo::wait_for_count(std::size_t count, Clock::time_point deadline) {
  for (;;) {
    drain();
    if (records_.size() >= count) return true;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
    if (poll(&ready, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) fail_with_errno("waiting on the FIFO");
  }
}

}  // namespace zarn_bench
