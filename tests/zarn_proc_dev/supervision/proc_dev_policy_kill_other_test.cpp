// zarn_proc_dev's kill_other: a stale socket removed, live holders of our
// user stopped first, and those of another user, or that can become one,
// left alone.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/cases.hpp"
#include "support/proc_dev_policies.hpp"
#include "support/unix_listener.hpp"

namespace {

using zarn_test::PrintTo;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;
namespace sdk = zarn_proc_sdk;
using zarn_test::Policies;

// A socket file that nobody listens on, as a killed program leaves it.
void make_stale_socket(const fs::path& path) {
  const int fd = zarn_test::bind_unix(path);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  close(fd);
}

TEST_F(Policies, KillOtherRemovesAStaleSocket) {
  const auto path = sock("owned");
  make_stale_socket(path);
  // The program does not clear the way itself: what removes the socket is kill_other.
  auto owner = placeholder_spec("owner");
  owner.kill_other = sdk::KillOther{.socket = {{path}}};
  register_service("svc", {owner});
  restart("svc");
  EXPECT_EQ(await_state("svc", "running").state, "running");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_THAT(zarn_test::read_file(log_of("owner")), HasSubstr("kill_other: removed the stale socket " + path));
}

struct HolderCase {
  const char* name;
  std::string arguments;
  bool owner_listens;              // the action's program clears the path itself
  std::vector<std::string> steps;  // in the action's log, in this order
};

class LiveHolders : public Policies, public testing::WithParamInterface<HolderCase> {};

TEST_P(LiveHolders, OfOurUserAreStoppedFirst) {
  const auto path = sock("taken");
  zarn_test::Background holder(placeholder("holder"), {"--listen", path, GetParam().arguments}, {},
                               (dir_.path() / "holder.out").string());
  ASSERT_TRUE(zarn_test::wait_for_socket(path));
  auto owner = placeholder_spec("owner", GetParam().owner_listens ? "--listen " + path : "");
  if (GetParam().owner_listens) owner.health_checks = {{sdk::HealthCheck{.openrpc_socket = path}}};
  owner.kill_other = sdk::KillOther{.socket = {{path}}};
  owner.stop_timeout_ms = 300;
  register_service("svc", {owner});
  restart("svc");
  EXPECT_EQ(await_state("svc", "running").state, "running");
  EXPECT_NE(holder.wait(5s), -1) << "the holder still runs";
  const auto log = zarn_test::read_file(log_of("owner"));
  std::size_t at = 0;
  for (const auto& step : GetParam().steps) {
    at = log.find(fmt::format(fmt::runtime(step), holder.pid()), at);
    ASSERT_NE(at, std::string::npos) << step << " not found in order in\n" << log;
  }
  // Killed, the holder could not remove its socket, and the action did not either.
  if (!GetParam().owner_listens) {
    EXPECT_FALSE(fs::exists(path)) << "the killed holder's socket is still there";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LiveHolders,
    testing::Values(
        HolderCase{
            "EndsOnTerm", "--members=0", true, {"is held by pid {} of our user; sending it SIGTERM", "pid {} ended"}},
        HolderCase{"IgnoresTerm",
                   "--ignore-term",
                   true,
                   {"is held by pid {} of our user; sending it SIGTERM",
                    "pid {} did not end in time; sending it SIGKILL", "pid {} ended"}},
        HolderCase{"KilledLeavingItsSocket",
                   "--ignore-term",
                   false,
                   {"is held by pid {} of our user; sending it SIGTERM",
                    "pid {} did not end in time; sending it SIGKILL", "pid {} ended", "removed the stale socket"}}),
    zarn_test::case_name);

struct OtherUserCase {
  const char* name;
  std::string regid;  // the holder's group
};

class KillOtherOfAnotherUser : public Policies, public testing::WithParamInterface<OtherUserCase> {};

TEST_P(KillOtherOfAnotherUser, LeavesTheirSocketAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a holder as another user";
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  // The build tree may lie where that user cannot go (a checkout in a 0700 folder).
  const fs::path reachable = dir_.path() / "reachable";
  ASSERT_EQ(mkdir(reachable.c_str(), 0755), 0);
  const fs::path program = reachable / "placeholder";
  fs::copy_file(PLACEHOLDER, program);
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  // A folder that everyone may write to, as /tmp.
  const fs::path shared = dir_.path() / "shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  const auto path = (shared / "theirs.sock").string();
  zarn_test::Background holder(
      "/usr/bin/setpriv",
      {"--reuid=65534", "--regid=" + GetParam().regid, "--clear-groups", program.string(), "--listen", path},
      {.env = zarn_test::other_user_env(reachable)}, (dir_.path() / "holder.out").string());
  ASSERT_TRUE(zarn_test::wait_for_socket(path)) << zarn_test::read_file(dir_.path() / "holder.out");
  expect_owner_leaves_the_holder_of_another_user(path);
  EXPECT_EQ(holder.wait(200ms), -1) << "the other user's process was stopped";
}

INSTANTIATE_TEST_SUITE_P(Cases, KillOtherOfAnotherUser,
                         testing::Values(OtherUserCase{"OtherGroup", "65534"}, OtherUserCase{"OurGroup", "0"}),
                         zarn_test::case_name);

// A process that runs as us but keeps another user's uid as its saved one can
// become that user again at will: it counts as that user's.
TEST_F(Policies, KillOtherLeavesAHolderThatCanBecomeAnotherUserAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to keep another saved uid";
  const auto path = sock("kept");
  const pid_t holder = fork();
  if (holder == 0) {
    if (zarn_test::listen_unix(path) < 0) _exit(2);
    // Without an exec, which would make the saved uid the effective one.
    if (setresuid(0, 0, 65534) != 0) _exit(3);
    for (;;) pause();
  }
  ASSERT_GT(holder, 0);
  struct Reap {
    pid_t pid;
    ~Reap() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reap{holder};
  ASSERT_TRUE(zarn_test::wait_for_socket(path));
  expect_owner_leaves_the_holder_of_another_user(path);
  EXPECT_EQ(waitpid(holder, nullptr, WNOHANG), 0) << "the holder was ended";
}

}  // namespace
