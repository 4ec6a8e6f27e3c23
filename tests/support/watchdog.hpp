#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace zarn_test {

// Ends the test program with a message when it is still alive `within` after
// it was made: for waits that no timeout of their own can end, such as a
// coroutine stuck in a blocking call. ctest then reports a failure at once
// instead of its own timeout minutes later.
class Watchdog {
 public:
  Watchdog(std::chrono::milliseconds within, std::string what)
      : thread_([this, within, what = std::move(what)] {
          std::unique_lock lock(mutex_);
          if (!wake_.wait_for(lock, within, [this] { return done_; })) {
            std::fprintf(stderr, "%s did not end within %lld ms\n", what.c_str(),
                         static_cast<long long>(within.count()));
            std::fflush(stderr);
            std::_Exit(124);
          }
        }) {}
  ~Watchdog() {
    {
      const std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace zarn_test
