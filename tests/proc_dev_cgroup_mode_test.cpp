// zarn_proc_dev holding each run's processes in a cgroup of its own, and,
// with --process-groups, in its process group alone: what each holds of a
// program that daemonizes the usual way (fork, setsid, fork again).
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/proc_dev_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds within = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// The cgroup2 path of a process ("/a/b"), empty once it is gone.
std::string cgroup_path_of(int pid) {
  std::ifstream file(fmt::format("/proc/{}/cgroup", pid));
  for (std::string line; std::getline(file, line);) {
    if (line.starts_with("0::")) return line.substr(3);
  }
  return {};
}

constexpr std::string_view mode_prefix = "zarn_proc_dev: holding each run's processes in ";

// Kills a daemon that the test leaves running on purpose, however it ends.
struct KillAtEnd {
  int pid = -1;
  ~KillAtEnd() {
    if (pid > 0) kill(pid, SIGKILL);
  }
};

class HeldRuns : public zarn_test::ProcDev {
 protected:
  std::vector<std::string> server_arguments() const override { return {"--startup-grace", "50"}; }

  // The line that says how runs are held, once the server has said it.
  std::string mode_line() {
    std::string line;
    eventually([&] {
      const auto text = zarn_test::read_file(output());
      const auto at = text.find(mode_prefix);
      if (at == std::string::npos) return false;
      const auto end = text.find('\n', at);
      if (end == std::string::npos) return false;
      line = text.substr(at, end - at);
      return true;
    });
    return line;
  }

  // Service "svc" runs the placeholder "daemonizer", which starts a daemon
  // the usual way; the daemon's pid, or -1.
  int start_daemonizer(const std::string& arguments = "--daemon", std::int64_t stop_timeout_ms = 5000) {
    auto spec = placeholder_spec("daemonizer", arguments);
    spec.stop_timeout_ms = stop_timeout_ms;
    register_service("svc", {spec});
    restart("svc");
    leader_ = await_serving("svc", "daemonizer");
    if (leader_ <= 0) return -1;
    const auto record = await_record("daemonizer", leader_);
    if (!record.contains("daemon")) return -1;
    const int daemon = std::stoi(record.at("daemon"));
    if (daemon <= 0 || !zarn_test::process_alive(daemon) || getsid(daemon) == getsid(leader_)) return -1;
    return daemon;
  }

  int leader_ = -1;
};

// ---- In cgroups ----

class InCgroups : public HeldRuns {
 protected:
  InCgroups() { holding_ = Holding::cgroups; }

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make cgroups";
    ASSERT_NO_FATAL_FAILURE(HeldRuns::SetUp());
    const auto line = mode_line();
    const std::string in_groups = std::string(mode_prefix) + "its process group: ";
    if (line.starts_with(in_groups)) GTEST_SKIP() << "cgroups cannot be used here: " << line.substr(in_groups.size());
    const std::string below = std::string(mode_prefix) + "a cgroup below ";
    ASSERT_THAT(line, StartsWith(below)) << zarn_test::read_file(output());
    manager_cgroup_ = line.substr(below.size());
  }

  // The folder of the cgroup that holds process `pid`, which must be one
  // of this server's runs; empty when it is not.
  fs::path run_cgroup_of(int pid) const {
    const fs::path path = cgroup_path_of(pid);
    if (path.parent_path().filename() != manager_cgroup_.filename()) return {};
    return manager_cgroup_ / path.filename();
  }

  fs::path manager_cgroup_;
};

enum class Ending { stop, stop_of_a_daemon_that_ignores_term, shutdown };

class DaemonsInCgroups : public InCgroups, public testing::WithParamInterface<Ending> {};

// Nothing of the run is left once the stop or the shutdown says so: not the
// daemon, not its cgroup.
TEST_P(DaemonsInCgroups, LeaveNothingRunning) {
  const bool ignores_term = GetParam() == Ending::stop_of_a_daemon_that_ignores_term;
  const int daemon = ignores_term ? start_daemonizer("--daemon --members-ignore-term", 300) : start_daemonizer();
  ASSERT_GT(daemon, 0) << zarn_test::read_file(log_of("daemonizer"));
  const KillAtEnd guard{daemon};
  const auto run = run_cgroup_of(daemon);
  ASSERT_FALSE(run.empty()) << cgroup_path_of(daemon) << " is not a run's cgroup below " << manager_cgroup_;
  EXPECT_EQ(run_cgroup_of(leader_), run);
  EXPECT_THAT(run.filename().string(), StartsWith("run-"));

  if (GetParam() == Ending::shutdown) {
    EXPECT_EQ(server_->stop(SIGTERM, 20s), 0) << zarn_test::read_file(output());
    EXPECT_FALSE(fs::exists(manager_cgroup_)) << "the manager's cgroup was not removed";
  } else {
    stop("svc");
    EXPECT_EQ(await_state("svc", "exited").state, "exited") << zarn_test::read_file(log_of("daemonizer"));
    EXPECT_FALSE(fs::exists(run)) << "the run's cgroup was not removed";
  }
  // Exited means gone already: not looked at again later.
  EXPECT_FALSE(zarn_test::process_alive(daemon)) << zarn_test::describe_process(daemon);
  EXPECT_FALSE(zarn_test::process_alive(leader_));
  const auto log = zarn_test::read_file(log_of("daemonizer"));
  EXPECT_THAT(log, HasSubstr("SIGTERM to each process of its cgroup"));
  if (ignores_term) {
    EXPECT_THAT(log, HasSubstr("did not stop in time; killing it")) << log;
  } else {
    EXPECT_THAT(log, testing::Not(HasSubstr("did not stop in time"))) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DaemonsInCgroups,
                         testing::Values(Ending::stop, Ending::stop_of_a_daemon_that_ignores_term, Ending::shutdown),
                         [](const auto& info) {
                           switch (info.param) {
                             case Ending::stop: return "Stop";
                             case Ending::stop_of_a_daemon_that_ignores_term: return "StopOfOneThatIgnoresTerm";
                             case Ending::shutdown: return "Shutdown";
                           }
                           return "";
                         });

// A manager killed outright cannot end the daemon; the next one to start
// does, since the cgroup is named after a manager that has ended.
TEST_F(InCgroups, WhatAKilledManagerLeftIsEndedByTheNextStart) {
  const int daemon = start_daemonizer();
  ASSERT_GT(daemon, 0) << zarn_test::read_file(log_of("daemonizer"));
  const KillAtEnd guard{daemon};
  const auto run = run_cgroup_of(daemon);
  ASSERT_FALSE(run.empty());
  const int killed = server_->pid();
  server_->stop(SIGKILL, 20s);
  // The leader goes with the manager; the daemon, whose parent is not the manager, does not.
  EXPECT_TRUE(eventually([&] { return !zarn_test::process_alive(leader_); }));
  EXPECT_TRUE(zarn_test::process_alive(daemon));

  server_ = start_server();
  ASSERT_TRUE(zarn_test::wait_for_socket(socket(), 20s)) << zarn_test::read_file(output());
  EXPECT_TRUE(eventually([&] { return !zarn_test::process_alive(daemon); })) << zarn_test::describe_process(daemon);
  EXPECT_TRUE(eventually([&] { return !fs::exists(manager_cgroup_); })) << "the cgroup of pid " << killed << " stays";
}

// ---- In process groups ----

class InProcessGroups : public HeldRuns {
 protected:
  InProcessGroups() { holding_ = Holding::process_groups; }
};

// What the manual says: a daemon that left its session is neither stopped
// nor seen; the stop ends with the leader.
TEST_F(InProcessGroups, ADaemonOutlivesTheStop) {
  const int daemon = start_daemonizer();
  ASSERT_GT(daemon, 0) << zarn_test::read_file(log_of("daemonizer"));
  const KillAtEnd guard{daemon};
  stop("svc");
  EXPECT_EQ(await_state("svc", "exited").state, "exited");
  EXPECT_FALSE(zarn_test::process_alive(leader_));
  EXPECT_TRUE(zarn_test::process_alive(daemon));
  EXPECT_THAT(zarn_test::read_file(log_of("daemonizer")), HasSubstr("SIGTERM to its process group"));
}

TEST_F(InProcessGroups, TheModeIsSaidOnceWithItsReason) {
  EXPECT_EQ(mode_line(), std::string(mode_prefix) + "its process group: --process-groups was given");
  const auto text = zarn_test::read_file(output());
  EXPECT_EQ(text.find(mode_prefix), text.rfind(mode_prefix)) << text;
}

TEST_F(InCgroups, TheModeIsSaidOnceWithTheCgroup) {
  EXPECT_THAT(manager_cgroup_.filename().string(), StartsWith(fmt::format("zarn_proc_dev-")));
  EXPECT_THAT(manager_cgroup_.filename().string(), HasSubstr(fmt::format("-{}-", server_->pid())));
  EXPECT_TRUE(fs::is_directory(manager_cgroup_)) << manager_cgroup_;
  const auto text = zarn_test::read_file(output());
  EXPECT_EQ(text.find(mode_prefix), text.rfind(mode_prefix)) << text;
}

}  // namespace
