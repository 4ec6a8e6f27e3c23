// One start costs one look at the graph of its dependencies, however they
// are woven: the cycle check and the walk together are O(services + edges),
// and each service they reach is started once.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "support/fake_process_manager.hpp"
#include "zarn_proc_dev/logs/action_log.hpp"
#include "zarn_proc_dev/supervision/dependencies.hpp"
#include "zarn_proc_dev/supervision/supervisor.hpp"

namespace {

namespace sdk = zarn_proc_sdk;
using zarn_proc_dev::Supervisor;

class DenseDependencies : public testing::TestWithParam<int> {
 protected:
  DenseDependencies() : folder_(open(dir_.path().c_str(), O_DIRECTORY | O_CLOEXEC)), logs_(folder_) {}
  ~DenseDependencies() override { close(folder_); }

  // A service without actions (it runs until stopped) that requires `required`.
  void set(const std::string& name, std::vector<std::string> required) {
    sdk::ServiceSpec spec;
    spec.name = name;
    spec.dependencies = sdk::ServiceDependencies{.requires_ = std::move(required)};
    ASSERT_TRUE(supervisor_.set_service(sdk::ServiceSetInput{.config = {.context_name = "core", .service = spec}}));
  }

  sdk::ServiceStatusOutput status(const std::string& name) {
    return supervisor_.status(sdk::ServiceStatusInput{.name = name}).value();
  }

  zarn_test::TempDir dir_;
  int folder_;
  zarn_proc_dev::ActionLogs logs_;
  boost::asio::io_context io_;
  Supervisor supervisor_{io_.get_executor(), logs_};
};

// Service i requires every service before it.
TEST_P(DenseDependencies, AreLookedAtOnceForOneStart) {
  const int count = GetParam();
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    ASSERT_NO_FATAL_FAILURE(set(fmt::format("s{}", i), names));
    names.push_back(fmt::format("s{}", i));
  }
  const auto before = zarn_proc_dev::cycle_check_steps();
  ASSERT_TRUE(supervisor_.restart(sdk::ServiceRestartInput{.name = names.back()}));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (status(names.back()).state != "running" && std::chrono::steady_clock::now() < deadline) {
    io_.run_one_for(std::chrono::seconds(1));
  }
  ASSERT_EQ(status(names.back()).state, "running");
  const auto edges = static_cast<std::uint64_t>(count) * (count - 1) / 2;
  EXPECT_LE(zarn_proc_dev::cycle_check_steps() - before, 2 * (count + edges));
  for (const auto& name : names) {
    const auto seen = status(name);
    EXPECT_EQ(seen.state, "running") << name;
    EXPECT_EQ(seen.current_run_id, 1) << name << " was started more than once";
  }
}

INSTANTIATE_TEST_SUITE_P(Services, DenseDependencies, testing::Values(50, 200));

}  // namespace
