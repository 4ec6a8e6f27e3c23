// The zarn_books program with limits shortened from the environment, so that
// tests can reach every time-out quickly.
#include <cstdlib>

#include "zarn_books/program.hpp"
#include "zarn_books/runtime.hpp"

namespace {

long from_env(const char* name, long fallback) {
  const char* value = std::getenv(name);
  return value == nullptr ? fallback : std::strtol(value, nullptr, 10);
}

}  // namespace

int main(int argc, char** argv) {
  zarn_books::Settings settings;
  settings.client.exchange_limit =
      std::chrono::milliseconds(from_env("TEST_EXCHANGE_LIMIT_MS", settings.client.exchange_limit.count()));
  settings.start_timeout = std::chrono::seconds(from_env("TEST_START_TIMEOUT_S", settings.start_timeout.count()));
  settings.stop_timeout = std::chrono::seconds(from_env("TEST_STOP_TIMEOUT_S", settings.stop_timeout.count()));
  zarn_books::end_process(zarn_books::run_program(argc, argv, settings));
}
