// The zarn_books program with limits shortened from the environment, so that
// tests can reach every time-out quickly, and TEST_FAIL_ALLOCATION=N, which
// makes the program's Nth allocation fail (once), wherever it comes; with
// TEST_FAIL_ALLOCATIONS_FROM=N, every allocation from the Nth on fails, as
// when memory runs out and stays out.
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "zarn_books/program.hpp"
#include "zarn_books/runtime.hpp"

namespace {

long from_env(const char* name, long fallback) {
  const char* value = std::getenv(name);
  return value == nullptr ? fallback : std::strtol(value, nullptr, 10);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Allocations left before the one that fails; negative when none is to fail.
std::atomic<long> allocations_left{-1};
// Whether every allocation after that one fails too, and whether it came.
bool failing_from_then_on = false;
std::atomic<bool> out_of_memory{false};

bool this_one_fails() {
  if (out_of_memory.load(std::memory_order_relaxed)) return true;
  if (allocations_left.load(std::memory_order_relaxed) < 0) return false;
  if (allocations_left.fetch_sub(1, std::memory_order_relaxed) != 0) return false;
  if (failing_from_then_on) out_of_memory.store(true, std::memory_order_relaxed);
  return true;
}
#endif

}  // namespace

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Every allocation of the program comes here: those of operator new, and
// Asio's coroutine frames, which it takes from aligned_alloc.
void* operator new(std::size_t size) {
  void* memory = this_one_fails() ? nullptr : std::malloc(size == 0 ? 1 : size);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t /*size*/) noexcept { std::free(memory); }

extern "C" void* aligned_alloc(std::size_t alignment, std::size_t size) {
  return this_one_fails() ? nullptr : memalign(alignment, size);
}
#endif

int main(int argc, char** argv) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  const long from = from_env("TEST_FAIL_ALLOCATIONS_FROM", 0);
  failing_from_then_on = from > 0;
  allocations_left = (failing_from_then_on ? from : from_env("TEST_FAIL_ALLOCATION", 0)) - 1;
#endif
  zarn_books::Settings settings;
  settings.client.exchange_limit =
      std::chrono::milliseconds(from_env("TEST_EXCHANGE_LIMIT_MS", settings.client.exchange_limit.count()));
  settings.start_timeout = std::chrono::seconds(from_env("TEST_START_TIMEOUT_S", settings.start_timeout.count()));
  settings.stop_timeout = std::chrono::seconds(from_env("TEST_STOP_TIMEOUT_S", settings.stop_timeout.count()));
  zarn_books::end_process(zarn_books::run_program(argc, argv, settings));
}
