// A change to one service wakes those that wait for that service, not every
// coroutine of the manager: with many services running, a start costs the
// same as with few.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "support/fake_process_manager.hpp"
#include "zarn_proc_dev/logs/action_log.hpp"
#include "zarn_proc_dev/supervision/supervisor.hpp"

namespace {

namespace sdk = zarn_proc_sdk;
using zarn_proc_dev::Supervisor;

class Wakeups : public testing::TestWithParam<int> {
 protected:
  Wakeups() : folder_(open(dir_.path().c_str(), O_DIRECTORY | O_CLOEXEC)), logs_(folder_) {}
  ~Wakeups() override { close(folder_); }

  // Adds a service without actions (it runs until stopped) and runs the
  // manager until it is running; how many handlers ran.
  std::size_t start(const std::string& name) {
    sdk::ServiceSpec spec;
    spec.name = name;
    EXPECT_TRUE(supervisor_.answer(sdk::ServiceSetInput{.config = {.context_name = "core", .service = spec}}));
    EXPECT_TRUE(supervisor_.answer(sdk::ServiceRestartInput{.name = name}));
    std::size_t handlers = 0;
    for (int turn = 0; turn < 1000 && state(name) != "running"; ++turn) {
      handlers += io_.run_one_for(std::chrono::seconds(1));
    }
    handlers += io_.poll();
    EXPECT_EQ(state(name), "running");
    return handlers;
  }

  std::string state(const std::string& name) {
    return supervisor_.answer(sdk::ServiceStatusInput{.name = name}).value().state.value_or("");
  }

  zarn_test::TempDir dir_;
  int folder_;
  zarn_proc_dev::ActionLogs logs_;
  boost::asio::io_context io_;
  Supervisor supervisor_{io_.get_executor(), logs_};
};

TEST_P(Wakeups, OfOneServiceDoNotReachTheOthers) {
  const int running = GetParam();
  for (int i = 0; i < running; ++i) start(fmt::format("s{}", i));
  ASSERT_FALSE(HasFailure());
  // The new service's own few handlers, however many others run: a woken
  // wait is one handler at least.
  EXPECT_LE(start("one-more"), 10u) << running << " services running";
}

INSTANTIATE_TEST_SUITE_P(Running, Wakeups, testing::Values(1, 300));

}  // namespace
