// One start costs one look at the graph of its dependencies, however they
// are woven: the cycle check and the walk together are O(services + edges),
// and each service they reach is started once.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "support/cases.hpp"
#include "support/fake_process_manager.hpp"
#include "zarn_proc_dev/logs/action_log.hpp"
#include "zarn_proc_dev/supervision/dependencies.hpp"
#include "zarn_proc_dev/supervision/supervisor.hpp"

namespace {

using zarn_test::PrintTo;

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
    ASSERT_TRUE(supervisor_.answer(sdk::ServiceSetInput{.config = {.context_name = "core", .service = spec}}));
  }

  sdk::ServiceStatusOutput status(const std::string& name) {
    return supervisor_.answer(sdk::ServiceStatusInput{.name = name}).value();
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
  const auto before = zarn_proc_dev::DependencyGraph::steps();
  ASSERT_TRUE(supervisor_.answer(sdk::ServiceRestartInput{.name = names.back()}));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (status(names.back()).state != "running" && std::chrono::steady_clock::now() < deadline) {
    io_.run_one_for(std::chrono::seconds(1));
  }
  ASSERT_EQ(status(names.back()).state, "running");
  const auto edges = static_cast<std::uint64_t>(count) * (count - 1) / 2;
  EXPECT_LE(zarn_proc_dev::DependencyGraph::steps() - before, 2 * (count + edges));
  for (const auto& name : names) {
    const auto seen = status(name);
    EXPECT_EQ(seen.state, "running") << name;
    EXPECT_EQ(seen.current_run_id, 1) << name << " was started more than once";
  }
}

INSTANTIATE_TEST_SUITE_P(Services, DenseDependencies, testing::Values(50, 200));

struct CycleCase {
  const char* name;
  std::vector<std::pair<std::string, std::vector<std::string>>> sets;  // in order: a service, what it waits for
  std::string from;
  std::optional<std::string> cycle;
};

class Cycles : public testing::TestWithParam<CycleCase> {};

TEST_P(Cycles, AreFoundFromWhereTheyAreReached) {
  zarn_proc_dev::DependencyGraph graph;
  for (const auto& [name, waits_for] : GetParam().sets) graph.set(name, waits_for);
  EXPECT_EQ(graph.find_cycle(GetParam().from), GetParam().cycle);
  // Asked again, the same.
  EXPECT_EQ(graph.find_cycle(GetParam().from), GetParam().cycle);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Cycles,
    testing::Values(
        CycleCase{"ThroughItself", {{"a", {"b"}}, {"b", {"a"}}}, "a", "a -> b -> a"},
        CycleCase{"OnItsOwn", {{"a", {"a"}}}, "a", "a -> a"},
        CycleCase{"OnlyLedTo", {{"a", {"b"}}, {"b", {"c"}}, {"c", {"b"}}}, "a", "a -> b -> c -> b"},
        CycleCase{"None", {{"a", {"b", "c"}}, {"b", {"c"}}, {"c", {}}}, "a", std::nullopt},
        CycleCase{"ThroughOneNotRegistered", {{"a", {"ghost"}}}, "a", std::nullopt},
        // a names b before b is registered.
        CycleCase{"ThroughOneRegisteredLater", {{"a", {"b"}}, {"b", {"a"}}}, "b", "b -> a -> b"},
        CycleCase{"GoneWhenSetAgain", {{"a", {"b"}}, {"b", {"a"}}, {"b", {}}}, "a", std::nullopt},
        // a no longer waits for x by the time x is registered.
        CycleCase{"NotThroughANameDroppedBeforeItCame", {{"a", {"x"}}, {"a", {}}, {"x", {"a"}}}, "x", std::nullopt},
        CycleCase{"NamedTwice", {{"a", {"x", "x"}}, {"x", {"a"}}}, "a", "a -> x -> a"},
        CycleCase{"UnknownService", {{"a", {"a"}}}, "nobody", std::nullopt}),
    zarn_test::case_name);

// A graph found free of cycles is not walked again until it changes.
TEST(Cycles, AreLookedForAgainOnlyOnceTheGraphChanges) {
  zarn_proc_dev::DependencyGraph graph;
  graph.set("a", {"b"});
  graph.set("b", {"c"});
  graph.set("c", {});
  ASSERT_EQ(graph.find_cycle("a"), std::nullopt);
  const auto before = zarn_proc_dev::DependencyGraph::steps();
  EXPECT_EQ(graph.find_cycle("b"), std::nullopt);
  EXPECT_EQ(zarn_proc_dev::DependencyGraph::steps(), before) << "b was reached from a: it was free of cycles";
  graph.set("c", {"a"});
  EXPECT_EQ(graph.find_cycle("b"), "b -> c -> a -> b");
}

// Services set again and again, each time to wait for other names, some
// registered and some not yet: the graph then holds as much as one given
// only the last definitions, nothing of the names before; and so it does
// once the name it waits for is registered.
TEST(Cycles, SettingAgainLeavesNothingOfTheNamesBefore) {
  zarn_proc_dev::DependencyGraph graph;
  graph.set("base", {});
  for (int i = 0; i <= 1000; ++i) {
    const auto ghost = fmt::format("ghost-{}", i);
    graph.set("app", {"base", ghost, ghost});
    graph.set("other", {ghost});
  }
  graph.set("other", {});

  zarn_proc_dev::DependencyGraph last;
  last.set("base", {});
  last.set("app", {"base", "ghost-1000", "ghost-1000"});
  last.set("other", {});
  EXPECT_EQ(graph.held(), last.held());
  EXPECT_EQ(last.held(), 9u) << "3 services, 1 name awaited twice, 3 edges";

  graph.set("ghost-1000", {});
  last.set("ghost-1000", {});
  EXPECT_EQ(graph.held(), last.held());
  EXPECT_EQ(last.held(), 7u) << "4 services, 3 edges";
}

}  // namespace
