// What zarn_proc_dev leaves of an action's process group when the action
// ends, is stopped or the manager shuts down: nothing, whatever its members
// do with the stop signal, and however the group holds a zombie.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/cases.hpp"
#include "support/eventually.hpp"
#include "support/proc_dev_policies.hpp"

namespace {

using zarn_test::PrintTo;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using Clock = std::chrono::steady_clock;
using zarn_test::eventually;
using zarn_test::numbers;
using zarn_test::Policies;

bool group_is_empty(int group) { return kill(-group, 0) != 0 && errno == ESRCH; }

// Polls until the group is empty.
bool group_empties(int group) {
  return eventually([group] { return group_is_empty(group); });
}

// How many of process `pid`'s descriptors are open on /proc itself.
int descriptors_of_proc(int pid) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator(fmt::format("/proc/{}/fd", pid))) {
    std::error_code gone;
    if (fs::read_symlink(entry.path(), gone) == "/proc") ++count;
  }
  return count;
}

enum class Ending { stop, by_itself, shutdown };

struct GroupCase {
  const char* name;
  std::string arguments;
  Ending ending;
};

class ProcessGroups : public Policies, public testing::WithParamInterface<GroupCase> {};

TEST_P(ProcessGroups, LeaveNoProcessBehind) {
  auto leader_spec = placeholder_spec("leader", GetParam().arguments);
  leader_spec.stop_timeout_ms = 300;
  register_service("svc", {leader_spec});
  restart("svc");
  const int leader = pid_of(await_state("svc", "running"));
  ASSERT_GT(leader, 0);
  auto record = await_record("leader", leader);
  const auto members = numbers(record["members"], ',');
  ASSERT_EQ(members.size(), 2u) << record["members"];
  for (const auto member : members) ASSERT_TRUE(zarn_test::process_alive(static_cast<int>(member)));

  switch (GetParam().ending) {
    case Ending::stop:
      stop("svc");
      EXPECT_EQ(await_state("svc", "exited").state, "exited");
      // Ended means that nothing of the group is left.
      EXPECT_TRUE(group_is_empty(leader));
      break;
    case Ending::by_itself:
      EXPECT_EQ(await_state("svc", "failed").state, "failed");
      EXPECT_TRUE(group_is_empty(leader));
      break;
    case Ending::shutdown:
      EXPECT_EQ(server_->stop(SIGTERM), 0);
      EXPECT_TRUE(group_is_empty(leader));
      break;
  }
  EXPECT_TRUE(group_empties(leader)) << "the group was still there";
  for (const auto member : members) EXPECT_FALSE(zarn_test::process_alive(static_cast<int>(member))) << member;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessGroups,
    testing::Values(GroupCase{"LeaderEndsOnTermMembersIgnoreIt", "--members 2 --members-ignore-term", Ending::stop},
                    GroupCase{"AllIgnoreTerm", "--ignore-term --members 2 --members-ignore-term", Ending::stop},
                    GroupCase{"MembersEndOnTerm", "--ignore-term --members 2", Ending::stop},
                    GroupCase{"LeaderEndsByItself", "--members 2 --members-ignore-term --exit-after 300",
                              Ending::by_itself},
                    GroupCase{"Shutdown", "--ignore-term --members 2 --members-ignore-term", Ending::shutdown}),
    zarn_test::case_name);

// A helper of the action leaves the session and never reaps a child that
// stays in the group: once the stop has ended that child, a zombie that
// only the helper could reap is all that is left of the group. It counts
// as gone, whether the stop, the shutdown or the second signal ends it.
enum class ZombieEnding { stop, shutdown, second_signal };

class ZombiesInTheGroup : public Policies, public testing::WithParamInterface<ZombieEnding> {};

TEST_P(ZombiesInTheGroup, DoNotHoldUpTheEnd) {
  const bool patient = GetParam() == ZombieEnding::second_signal;
  auto keeper = placeholder_spec("keeper", patient ? "--zombie-in-group --ignore-term" : "--zombie-in-group");
  keeper.stop_timeout_ms = patient ? 60000 : 300;
  register_service("svc", {keeper});
  restart("svc");
  const int leader = await_serving("svc", "keeper");
  ASSERT_GT(leader, 0);
  const auto record = await_record("keeper", leader);
  ASSERT_TRUE(record.contains("helper")) << zarn_test::read_file(log_of("keeper"));
  // The helper has left the group, so nothing ends it but the test.
  const int helper = std::stoi(record.at("helper"));
  ASSERT_GT(helper, 0);
  struct Reap {
    zarn_test::PinnedProcess helper;
    ~Reap() { helper.signal(SIGKILL); }
  } reap{zarn_test::PinnedProcess(helper)};

  switch (GetParam()) {
    case ZombieEnding::stop:
      stop("svc");
      EXPECT_EQ(await_state("svc", "exited").state, "exited") << zarn_test::read_file(log_of("keeper"));
      // Looking at the group's members closely, each poll, kept nothing open.
      EXPECT_EQ(descriptors_of_proc(server_->pid()), 0);
      break;
    case ZombieEnding::shutdown: EXPECT_EQ(server_->stop(SIGTERM, 20s), 0) << zarn_test::read_file(output()); break;
    case ZombieEnding::second_signal:
      kill(server_->pid(), SIGTERM);
      ASSERT_TRUE(eventually([&] { return zarn_test::read_file(output()).find("got TERM") != std::string::npos; }));
      // Its stop timeout is a minute; the second signal does not wait for it.
      EXPECT_EQ(server_->stop(SIGINT, 20s), 0) << zarn_test::read_file(output());
      break;
  }
  EXPECT_FALSE(zarn_test::process_alive(leader));
  // The zombie was really there, and still is: only its helper may reap it.
  EXPECT_EQ(kill(-leader, 0), 0) << "the group held no zombie";
}

INSTANTIATE_TEST_SUITE_P(Cases, ZombiesInTheGroup,
                         testing::Values(ZombieEnding::stop, ZombieEnding::shutdown, ZombieEnding::second_signal),
                         [](const auto& info) {
                           switch (info.param) {
                             case ZombieEnding::stop: return "Stop";
                             case ZombieEnding::shutdown: return "Shutdown";
                             case ZombieEnding::second_signal: return "SecondSignal";
                           }
                           return "";
                         });

// A leader that moved to another process group is sent the stop signal
// itself, besides the members it left in its own.
TEST_F(Policies, ALeaderThatLeftItsGroupIsStoppedWithIt) {
  auto mover = placeholder_spec("mover", "--members 1 --leave-group");
  mover.stop_timeout_ms = 5000;
  register_service("svc", {mover});
  restart("svc");
  const int leader = await_serving("svc", "mover");
  ASSERT_GT(leader, 0);
  const auto members = numbers(await_record("mover", leader)["members"], ',');
  ASSERT_EQ(members.size(), 1u);
  ASSERT_NE(getpgid(leader), leader) << "it did not leave its group";
  stop("svc");
  EXPECT_EQ(await_state("svc", "exited").state, "exited");
  EXPECT_FALSE(zarn_test::process_alive(leader));
  EXPECT_FALSE(zarn_test::process_alive(static_cast<int>(members[0])));
  const auto log = zarn_test::read_file(log_of("mover"));
  EXPECT_THAT(log, HasSubstr("mover: got SIGTERM, exiting"));
  EXPECT_THAT(log, Not(HasSubstr("did not stop in time")));
}

TEST_F(Policies, ShutdownStopsEveryServiceAtOnce) {
  for (const std::string name : {"one", "two", "three"}) {
    auto spec = placeholder_spec(name, "--ignore-term");
    spec.stop_timeout_ms = 1500;
    register_service(name, {spec});
    restart(name);
  }
  for (const std::string name : {"one", "two", "three"}) ASSERT_GT(await_serving(name, name), 0) << name;
  const auto begin = Clock::now();
  EXPECT_EQ(server_->stop(SIGTERM), 0);
  const auto elapsed = Clock::now() - begin;
  EXPECT_GE(elapsed, 1500ms);
  // One after another they would take 4.5 s.
  EXPECT_LT(elapsed, 4000ms);
}

}  // namespace
