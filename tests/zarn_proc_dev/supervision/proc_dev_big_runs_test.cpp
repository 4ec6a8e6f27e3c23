// A service of many actions is started and stopped a few actions at a time:
// between two batches the event loop serves whatever else waits there (a
// request, a signal), so that no start or stop of one service holds up the
// answers to everyone else until all its actions have moved.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "support/fake_process_manager.hpp"
#include "zarn_proc_dev/logs/action_log.hpp"
#include "zarn_proc_dev/logs/log_name.hpp"
#include "zarn_proc_dev/supervision/supervisor.hpp"

namespace {

namespace sdk = zarn_proc_sdk;
using zarn_proc_dev::Supervisor;
using Clock = std::chrono::steady_clock;

constexpr int actions = 200;

class BigRun : public testing::Test {
 protected:
  BigRun() : folder_(open(dir_.path().c_str(), O_DIRECTORY | O_CLOEXEC)), logs_(folder_) {}
  ~BigRun() override {
    // Nothing of a failed test is left running.
    (void)supervisor_.answer(sdk::ServiceStopInput{.name = "big"});
    (void)run_until([&] { return state() != "stopping"; });
    close(folder_);
  }

  void SetUp() override {
    std::vector<std::string> names;
    for (int i = 0; i < actions; ++i) {
      sdk::ActionSetInput input;
      input.spec.name = fmt::format("a{}", i);
      input.spec.script = "/bin/sleep 120";
      ASSERT_TRUE(supervisor_.answer(input));
      names.push_back(input.spec.name);
    }
    sdk::ServiceSpec spec;
    spec.name = "big";
    spec.actions = names;
    ASSERT_TRUE(supervisor_.answer(sdk::ServiceSetInput{.config = {.context_name = "core", .service = spec}}));
  }

  std::string state() { return supervisor_.answer(sdk::ServiceStatusInput{.name = "big"}).value().state.value_or(""); }

  // Runs the loop until `done()` holds, for a minute at most: whether it does.
  bool run_until(const std::function<bool()>& done) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!done() && Clock::now() < deadline) io_.run_one_for(std::chrono::milliseconds(100));
    return done();
  }

  // How many of the actions' logs hold `text`.
  int logs_holding(const std::string& text) const {
    int holding = 0;
    for (int i = 0; i < actions; ++i) {
      std::ifstream log(dir_.path() / zarn_proc_dev::log_file_name(fmt::format("a{}", i)));
      std::stringstream read;
      read << log.rdbuf();
      if (read.str().find(text) != std::string::npos) ++holding;
    }
    return holding;
  }

  // From now until every action's log holds `text`, what the count was
  // each time the loop came to a handler posted behind everything there:
  // the handler posts itself again each time.
  std::vector<int> counts_seen_between_handlers(const std::string& text) {
    std::vector<int> seen;
    std::function<void()> look = [&] {
      seen.push_back(logs_holding(text));
      if (seen.back() < actions) boost::asio::post(io_, look);
    };
    boost::asio::post(io_, look);
    EXPECT_TRUE(run_until([&] { return !seen.empty() && seen.back() == actions; }))
        << "only " << (seen.empty() ? 0 : seen.back()) << " logs hold " << text;
    return seen;
  }

  zarn_test::TempDir dir_;
  int folder_;
  zarn_proc_dev::ActionLogs logs_;
  boost::asio::io_context io_;
  Supervisor supervisor_{io_.get_executor(), logs_, std::chrono::milliseconds(0)};
};

bool some_but_not_all(const std::vector<int>& counts) {
  return std::any_of(counts.begin(), counts.end(), [](int count) { return count > 0 && count < actions; });
}

TEST_F(BigRun, StartsAndStopsAFewActionsAtATime) {
  ASSERT_TRUE(supervisor_.answer(sdk::ServiceRestartInput{.name = "big"}));
  const auto begun = counts_seen_between_handlers("a new run begins");
  EXPECT_TRUE(some_but_not_all(begun)) << "the loop ran nothing else while the actions began: "
                                       << testing::PrintToString(begun);
  ASSERT_TRUE(run_until([&] { return state() == "running"; })) << state();

  const auto answer = supervisor_.answer(sdk::ServiceStopInput{.name = "big"});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->cancelled, actions);
  const auto stopping = counts_seen_between_handlers("stopping a");
  EXPECT_TRUE(some_but_not_all(stopping))
      << "the loop ran nothing else while the actions were told to stop: " << testing::PrintToString(stopping);
  ASSERT_TRUE(run_until([&] { return state() == "exited"; })) << state();
  EXPECT_EQ(logs_holding("stopped: killed by signal 15"), actions);
}

}  // namespace
