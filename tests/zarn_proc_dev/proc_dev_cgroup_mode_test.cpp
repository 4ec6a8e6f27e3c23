// zarn_proc_dev holding each run's processes in a cgroup of its own, and,
// with --process-groups, in its process group alone: what each holds of a
// program that daemonizes the usual way (fork, setsid, fork again).
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/proc_dev_fixture.hpp"
#include "support/silent_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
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
  explicit KillAtEnd(int pid) : process(pid) {}
  ~KillAtEnd() { process.signal(SIGKILL); }
  zarn_test::PinnedProcess process;
};

// The folders above `cgroup` that process `pid` holds open.
std::vector<fs::path> ancestors_held(int pid, const fs::path& cgroup) {
  std::vector<fs::path> held;
  for (const auto& fd : fs::directory_iterator(fmt::format("/proc/{}/fd", pid))) {
    std::error_code error;
    const auto target = fs::read_symlink(fd.path(), error);
    if (error || !target.is_absolute() || target == cgroup) continue;
    if (std::mismatch(target.begin(), target.end(), cgroup.begin(), cgroup.end()).first == target.end()) {
      held.push_back(target);
    }
  }
  return held;
}

// The descriptors that process `pid` holds of folders below `cgroup`, and
// the watches of its inotify instances.
struct Held {
  std::vector<fs::path> folders;
  std::size_t watches = 0;
};

Held held_below(int pid, const fs::path& cgroup) {
  Held held;
  for (const auto& fd : fs::directory_iterator(fmt::format("/proc/{}/fd", pid))) {
    std::error_code error;
    const auto target = fs::read_symlink(fd.path(), error);
    if (error) continue;
    if (target == "anon_inode:inotify") {
      held.watches += zarn_test::count_of(
          zarn_test::read_file(fmt::format("/proc/{}/fdinfo/{}", pid, fd.path().filename().string())), "inotify wd:");
    } else if (target.parent_path() == cgroup) {
      held.folders.push_back(target);
    }
  }
  return held;
}

// A FUSE file system on a folder, served by the test, which answers the
// kernel's first request and takes the next one without ever answering it:
// the process that asked waits in the kernel, where not even SIGKILL ends
// it, until the device is closed.
class UnansweredFolder {
 public:
  explicit UnansweredFolder(fs::path folder) : folder_(std::move(folder)) {
    const auto fuse = zarn_test::mount_greeted_fuse(folder_, "zarn_test_unanswered");
    device_ = fuse.device;
    mounted_ = fuse.mounted;
    ready_ = fuse.why_not.empty();
  }
  ~UnansweredFolder() { release(); }
  UnansweredFolder(const UnansweredFolder&) = delete;
  UnansweredFolder& operator=(const UnansweredFolder&) = delete;

  [[nodiscard]] bool ready() const { return ready_; }
  // Takes the lookup of a name in the folder, and answers nothing.
  bool take_lookup() {
    fuse_in_header request{};
    return take(&request, FUSE_LOOKUP);
  }
  // Closes the device: what waits gets an error, and the folder is unmounted.
  void release() {
    if (device_ >= 0) close(device_);
    device_ = -1;
    if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
    mounted_ = false;
  }

 private:
  // The next request, within 20 s, if it is of `opcode`.
  bool take(fuse_in_header* header, std::uint32_t opcode) {
    pollfd ready{.fd = device_, .events = POLLIN, .revents = 0};
    if (poll(&ready, 1, 20000) != 1) return false;
    const ssize_t got = read(device_, buffer_.data(), buffer_.size());
    if (got < static_cast<ssize_t>(sizeof *header)) return false;
    std::memcpy(header, buffer_.data(), sizeof *header);
    return header->opcode == opcode;
  }

  fs::path folder_;
  int device_ = -1;
  bool mounted_ = false;
  bool ready_ = false;
  std::vector<char> buffer_ = std::vector<char>(256 * 1024);
};

class HeldRuns : public zarn_test::ProcDev {
 protected:
  std::vector<std::string> server_arguments() const override { return {"--startup-grace", "50"}; }

  enum class Said { first, last };
  // The first or the last line of the output that says how runs are held,
  // once it is there in whole.
  std::string said_mode_line(Said which) {
    std::string line;
    eventually([&] {
      const auto text = zarn_test::read_file(output());
      const auto at = which == Said::first ? text.find(mode_prefix) : text.rfind(mode_prefix);
      if (at == std::string::npos) return false;
      const auto end = text.find('\n', at);
      if (end == std::string::npos) return false;
      line = text.substr(at, end - at);
      return true;
    });
    return line;
  }

  // The line that says how runs are held, once the server has said it.
  std::string mode_line() { return said_mode_line(Said::first); }
  // The last such line (a test that starts the server again appends to its
  // output), once the server has said it.
  std::string last_mode_line() { return said_mode_line(Said::last); }

  // Service "svc" runs "stuck", which looks up a file in `folder` (served at
  // "unanswered" in the test's folder) and waits for ever in the kernel; its
  // pid once it is running, or -1.
  int start_stuck(UnansweredFolder& folder) {
    auto stuck = action("stuck", fmt::format("/usr/bin/stat {}", (dir_.path() / "unanswered" / "file").string()));
    stuck.stop_timeout_ms = 300;
    register_service("svc", {stuck});
    restart("svc");
    if (!folder.take_lookup()) return -1;
    return pid_of(await_state("svc", "running"));
  }

  // While what it left behind is there, the service stays failed, through
  // another stop and a new definition.
  void expect_failed_while_left_behind(int pid) {
    namespace sdk = zarn_proc_sdk;
    EXPECT_EQ(stop("svc"), (sdk::ServiceStopOutput{.cancelled = 0, .ok = true}));
    EXPECT_EQ(status("svc").state, "failed");
    sdk::ServiceSpec again;
    again.name = "svc";
    again.actions = std::vector<std::string>{"stuck"};
    EXPECT_TRUE(call(sdk::methods::service_set, {.config = {.context_name = "core", .service = again}}));
    EXPECT_EQ(status("svc").state, "failed");
    EXPECT_TRUE(zarn_test::process_alive(pid));
  }

  // Service "svc" runs the placeholder "stuck" in a folder of `folder`
  // (served at "unanswered"): its start hangs, the child waiting in the
  // kernel before the program runs, where not even SIGKILL reaches, once
  // the test has taken the lookup. Whether it hangs so.
  bool start_hanging(UnansweredFolder& folder) {
    auto stuck = placeholder_spec("stuck");
    stuck.dir = (dir_.path() / "unanswered" / "inside").string();
    stuck.stop_timeout_ms = 300;
    register_service("svc", {stuck});
    restart("svc");
    return folder.take_lookup();
  }

  // While a start hangs, the ends of the programs started before it are
  // still seen: a program killed by the test fails its service, and another
  // one stops as soon as it has ended, well within its stop timeout.
  void expect_ends_seen_while_a_start_hangs() {
    UnansweredFolder folder(dir_.path() / "unanswered");
    if (!folder.ready()) GTEST_SKIP() << "cannot serve a FUSE file system here: " << std::strerror(errno);
    auto steady = placeholder_spec("steady");
    steady.stop_timeout_ms = 60000;
    ASSERT_NO_FATAL_FAILURE(register_service("steady", {steady}));
    ASSERT_NO_FATAL_FAILURE(register_service("quick", {placeholder_spec("quick")}));
    restart("steady");
    restart("quick");
    ASSERT_GT(await_serving("steady", "steady"), 0);
    const int quick = await_serving("quick", "quick");
    ASSERT_GT(quick, 0);
    ASSERT_TRUE(start_hanging(folder)) << zarn_test::read_file(output());
    EXPECT_EQ(status("svc").state, "starting");

    ASSERT_EQ(kill(quick, SIGKILL), 0);
    EXPECT_EQ(await_state("quick", "failed").state, "failed") << zarn_test::read_file(log_of("quick"));
    EXPECT_THAT(zarn_test::read_file(log_of("quick")),
                HasSubstr(fmt::format("quick (pid {}) killed by signal 9 (Killed) on its own", quick)));
    stop("steady");
    EXPECT_EQ(await_state("steady", "exited").state, "exited") << zarn_test::read_file(log_of("steady"));
    EXPECT_THAT(zarn_test::read_file(log_of("steady")), Not(HasSubstr("did not stop in time")));
    EXPECT_EQ(status("svc").state, "starting");
  }

  // A start that hangs where not even SIGKILL reaches is given up once it
  // has had its stop timeout and the kill grace: the stop of its service
  // ends failed, and the second signal ends the manager, which leaves
  // nothing else running. Once the kernel lets it go, its child ends too.
  enum class HungEnding { stop, second_signal };
  void expect_a_hung_start_given_up(HungEnding ending) {
    UnansweredFolder folder(dir_.path() / "unanswered");
    if (!folder.ready()) GTEST_SKIP() << "cannot serve a FUSE file system here: " << std::strerror(errno);
    ASSERT_NO_FATAL_FAILURE(register_service("steady", {placeholder_spec("steady")}));
    restart("steady");
    const int steady = await_serving("steady", "steady");
    ASSERT_GT(steady, 0);
    ASSERT_TRUE(start_hanging(folder)) << zarn_test::read_file(output());
    const std::regex given_up(R"(stuck: its start \(pid (\d+)\) did not end within 2000 ms of SIGKILL; left behind\n)");
    std::smatch said;
    std::string where;
    switch (ending) {
      case HungEnding::stop:
        stop("svc");
        EXPECT_EQ(await_state("svc", "failed", 20s).state, "failed") << zarn_test::read_file(log_of("stuck"));
        where = zarn_test::read_file(log_of("stuck"));
        EXPECT_EQ(status("steady").state, "running");
        break;
      case HungEnding::second_signal:
        kill(server_->pid(), SIGTERM);
        ASSERT_TRUE(eventually([&] { return zarn_test::read_file(output()).find("got TERM") != std::string::npos; }));
        EXPECT_EQ(server_->stop(SIGINT, 20s), 0) << zarn_test::read_file(output());
        where = zarn_test::read_file(output());
        EXPECT_FALSE(zarn_test::process_alive(steady)) << zarn_test::describe_process(steady);
        break;
    }
    ASSERT_TRUE(std::regex_search(where, said, given_up)) << where;
    const int child = std::stoi(said[1].str());
    EXPECT_TRUE(zarn_test::process_alive(child)) << "the start did not hang";
    folder.release();
    EXPECT_TRUE(eventually([&] { return !zarn_test::process_alive(child); })) << zarn_test::describe_process(child);
    EXPECT_FALSE(fs::exists(record_of("stuck"))) << "the program ran";
  }

  // Service "svc" runs the placeholder "daemonizer", which starts a daemon
  // the usual way; the daemon's pid, or -1.
  int start_daemonizer(const std::string& arguments = "--daemon", std::int64_t stop_timeout_ms = 60000) {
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
    ASSERT_THAT(line, StartsWith(std::string(mode_prefix) + "a cgroup below ")) << zarn_test::read_file(output());
    manager_cgroup_ = said_manager_cgroup();
  }

  // The manager's cgroup, as the server said it.
  fs::path said_manager_cgroup() {
    const std::string below = std::string(mode_prefix) + "a cgroup below ";
    const auto line = mode_line();
    return line.starts_with(below) ? fs::path(line.substr(below.size())) : fs::path();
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

enum class Ending { stop, shutdown, second_signal };

struct DaemonCase {
  const char* name;
  std::string arguments;  // of the placeholder
  std::int64_t stop_timeout_ms = 60000;
  Ending ending = Ending::stop;
  bool stopped_first = false;  // the test sends the daemon SIGSTOP before the end
  bool killed = false;         // the end must come to cgroup.kill
};

void PrintTo(const DaemonCase& c, std::ostream* out) { *out << c.name; }

class DaemonsInCgroups : public InCgroups, public testing::WithParamInterface<DaemonCase> {};

// Nothing of the run is left once the stop or the shutdown says so: not the
// daemon, not its cgroup.
TEST_P(DaemonsInCgroups, LeaveNothingRunning) {
  const auto& c = GetParam();
  const int daemon = start_daemonizer(c.arguments, c.stop_timeout_ms);
  ASSERT_GT(daemon, 0) << zarn_test::read_file(log_of("daemonizer"));
  const KillAtEnd guard{daemon};
  const auto run = run_cgroup_of(daemon);
  ASSERT_FALSE(run.empty()) << cgroup_path_of(daemon) << " is not a run's cgroup below " << manager_cgroup_;
  EXPECT_EQ(run_cgroup_of(leader_), run);
  EXPECT_THAT(run.filename().string(), StartsWith("run-"));
  if (c.stopped_first) {
    ASSERT_TRUE(guard.process.signal(SIGSTOP));
  }

  switch (c.ending) {
    case Ending::stop:
      stop("svc");
      EXPECT_EQ(await_state("svc", "exited").state, "exited") << zarn_test::read_file(log_of("daemonizer"));
      EXPECT_FALSE(fs::exists(run)) << "the run's cgroup was not removed";
      break;
    case Ending::shutdown:
      EXPECT_EQ(server_->stop(SIGTERM, 20s), 0) << zarn_test::read_file(output());
      EXPECT_FALSE(fs::exists(manager_cgroup_)) << "the manager's cgroup was not removed";
      break;
    case Ending::second_signal:
      kill(server_->pid(), SIGTERM);
      ASSERT_TRUE(eventually([&] {
        return zarn_test::read_file(log_of("daemonizer")).find("to each process of its cgroup") != std::string::npos;
      }));
      // Its stop timeout is a minute; the second signal does not wait for it.
      EXPECT_EQ(server_->stop(SIGINT, 20s), 0) << zarn_test::read_file(output());
      EXPECT_FALSE(fs::exists(manager_cgroup_)) << "the manager's cgroup was not removed";
      break;
  }
  // Exited means gone already: not looked at again later.
  EXPECT_FALSE(zarn_test::process_alive(daemon)) << zarn_test::describe_process(daemon);
  EXPECT_FALSE(zarn_test::process_alive(leader_));
  const auto log = zarn_test::read_file(log_of("daemonizer"));
  EXPECT_THAT(log,
              HasSubstr(fmt::format("stopping daemonizer (pid {}): SIGTERM to each process of its cgroup\n", leader_)));
  EXPECT_THAT(log, HasSubstr(fmt::format("daemonizer (pid {}) stopped: ", leader_))) << log;
  if (c.killed) {
    EXPECT_THAT(log, HasSubstr(fmt::format("daemonizer (pid {}) did not stop in time; killing it\n", leader_)));
  } else {
    EXPECT_THAT(log, Not(HasSubstr("did not stop in time"))) << log;
  }
  // Neither a signal nor the watch failed.
  EXPECT_THAT(log, Not(HasSubstr("cannot"))) << log;
  EXPECT_THAT(log, Not(HasSubstr("looking at it every"))) << log;
}

// The 60 s stop timeouts are not waited for: the end comes when the last
// process has gone, which the kernel tells, or with the second signal.
INSTANTIATE_TEST_SUITE_P(
    Cases, DaemonsInCgroups,
    testing::Values(DaemonCase{.name = "Stop", .arguments = "--daemon"},
                    DaemonCase{.name = "StopOfOneThatEndsLast", .arguments = "--daemon --daemon-linger 300"},
                    DaemonCase{.name = "StopOfOneThatWasStopped", .arguments = "--daemon", .stopped_first = true},
                    DaemonCase{.name = "StopOfOneThatIgnoresTerm",
                               .arguments = "--daemon --members-ignore-term",
                               .stop_timeout_ms = 300,
                               .killed = true},
                    DaemonCase{.name = "Shutdown", .arguments = "--daemon", .ending = Ending::shutdown},
                    DaemonCase{.name = "SecondSignal",
                               .arguments = "--daemon --members-ignore-term",
                               .ending = Ending::second_signal,
                               .killed = true}),
    [](const auto& info) { return std::string(info.param.name); });

// A manager killed outright cannot end the daemon; the next one to start
// does, since the cgroup is named after a manager that has ended.
TEST_F(InCgroups, WhatAKilledManagerLeftIsEndedByTheNextStart) {
  // A manager clears what ended managers left in the cgroup it runs in:
  // here a cgroup of the test's own, so that no other test's manager
  // clears it first.
  const fs::path place = manager_cgroup_.parent_path() / fmt::format("test-place-{}", getpid());
  ASSERT_TRUE(fs::create_directory(place)) << place;
  struct Clear {
    std::unique_ptr<zarn_test::Background>& server;
    fs::path place;
    ~Clear() {
      server->stop(SIGTERM, 20s);
      std::error_code ignored;
      fs::remove(place, ignored);
    }
  } clear{server_, place};
  server_->stop(SIGTERM, 20s);
  fs::remove(socket());
  server_ = start_server({}, place);
  ASSERT_TRUE(zarn_test::wait_for_socket(socket(), 20s)) << zarn_test::read_file(output());
  // The output goes on after the first server's: its last word on the mode is this one's.
  ASSERT_TRUE(eventually([&] {
    const auto text = zarn_test::read_file(output());
    const auto at = text.rfind(std::string(mode_prefix) + "a cgroup below ");
    const auto end = text.find('\n', at);
    if (at == std::string::npos || end == std::string::npos) return false;
    manager_cgroup_ = text.substr(at, end - at).substr(mode_prefix.size() + std::string_view("a cgroup below ").size());
    return manager_cgroup_.parent_path() == place;
  })) << zarn_test::read_file(output());

  // On its way down to the cgroup it runs in, it kept no folder open.
  EXPECT_THAT(ancestors_held(server_->pid(), manager_cgroup_), testing::IsEmpty());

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

  const auto left = manager_cgroup_;
  server_ = start_server({}, place);
  ASSERT_TRUE(zarn_test::wait_for_socket(socket(), 20s)) << zarn_test::read_file(output());
  EXPECT_TRUE(eventually([&] { return !zarn_test::process_alive(daemon); })) << zarn_test::describe_process(daemon);
  EXPECT_TRUE(eventually([&] { return !fs::exists(left); })) << "the cgroup of pid " << killed << " stays";
  // And it says so.
  EXPECT_TRUE(eventually([&] {
    return zarn_test::read_file(output()).find(
               fmt::format("removed {}, left by pid {}, which has ended, after killing what it left in it\n",
                           left.string(), killed)) != std::string::npos;
  })) << zarn_test::read_file(output());
}

// A process that cannot be ended keeps the stop from counting as exited:
// it is left behind, with its cgroup, and the service failed.
// A process of the run that came to the manager and has ended, but that
// the manager cannot reap yet (a debugger traces it, and is told of its end
// first), still counts: the stop ends once the manager has reaped it.
TEST_F(InCgroups, AStopWaitsForAnOrphanThatEndedUntilItIsReaped) {
  const int daemon = start_daemonizer();
  ASSERT_GT(daemon, 0) << zarn_test::read_file(log_of("daemonizer"));
  const KillAtEnd guard{daemon};
  ASSERT_EQ(ptrace(PTRACE_SEIZE, daemon, nullptr, nullptr), 0) << std::strerror(errno);
  stop("svc");
  // As its debugger: each signal it gets is passed on, until it has ended;
  // its end is seen, not taken.
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(daemon), &info, WEXITED | WSTOPPED | WNOHANG | WNOWAIT | __WALL), 0);
    if (info.si_pid == 0) {
      std::this_thread::sleep_for(10ms);
    } else if (info.si_code == CLD_TRAPPED || info.si_code == CLD_STOPPED) {
      int status = 0;
      ASSERT_EQ(waitpid(daemon, &status, __WALL), daemon);
      ptrace(PTRACE_CONT, daemon, nullptr, WIFSTOPPED(status) ? WSTOPSIG(status) : 0);
    } else {
      ended = true;
    }
  }
  ASSERT_TRUE(ended) << zarn_test::describe_process(daemon);
  // The leader ends on its SIGTERM as well, and the cgroup is empty: what
  // is left is the daemon's reaping, which the debugger holds back.
  const auto held_until = std::chrono::steady_clock::now() + 1s;
  while (std::chrono::steady_clock::now() < held_until) {
    ASSERT_EQ(status("svc").state, "stopping") << zarn_test::read_file(log_of("daemonizer"));
    std::this_thread::sleep_for(20ms);
  }
  int status = 0;
  ASSERT_EQ(waitpid(daemon, &status, __WALL), daemon);
  EXPECT_EQ(await_state("svc", "exited").state, "exited") << zarn_test::read_file(log_of("daemonizer"));
  EXPECT_THAT(zarn_test::read_file(log_of("daemonizer")), Not(HasSubstr("left behind")));
}

TEST_F(InCgroups, AProcessThatCannotBeEndedIsLeftBehind) {
  UnansweredFolder folder(dir_.path() / "unanswered");
  if (!folder.ready()) GTEST_SKIP() << "cannot serve a FUSE file system here: " << std::strerror(errno);
  const int pid = start_stuck(folder);
  ASSERT_GT(pid, 0) << zarn_test::read_file(log_of("stuck"));
  const auto run = run_cgroup_of(pid);
  ASSERT_FALSE(run.empty());
  stop("svc");
  EXPECT_EQ(await_state("svc", "failed").state, "failed") << zarn_test::read_file(log_of("stuck"));
  EXPECT_TRUE(zarn_test::process_alive(pid));
  EXPECT_TRUE(fs::exists(run));
  const auto log = zarn_test::read_file(log_of("stuck"));
  EXPECT_THAT(log, HasSubstr(fmt::format("stuck (pid {}) did not stop in time; killing it", pid)));
  EXPECT_THAT(log, HasSubstr(fmt::format("stuck (pid {}): 1 process of its cgroup did not end within 2000 ms of "
                                         "cgroup.kill; left behind in {}\n",
                                         pid, run.string())))
      << log;
  // The run is over: nothing of its wait for the cgroup to empty is left.
  const auto held = held_below(server_->pid(), manager_cgroup_);
  EXPECT_THAT(held.folders, testing::IsEmpty());
  EXPECT_EQ(held.watches, 0u);
  expect_failed_while_left_behind(pid);
  // Once it can end, it does, and the manager's cgroup goes with the manager.
  folder.release();
  EXPECT_TRUE(eventually([&] { return !zarn_test::process_alive(pid); }));
  EXPECT_EQ(server_->stop(SIGTERM, 20s), 0) << zarn_test::read_file(output());
  EXPECT_FALSE(fs::exists(manager_cgroup_));
}

// The runs' cgroups in the manager's, by name.
std::vector<std::string> runs_in(const fs::path& manager) {
  std::vector<std::string> runs;
  for (const auto& entry : fs::directory_iterator(manager)) {
    if (entry.is_directory()) runs.push_back(entry.path().filename().string());
  }
  return runs;
}

// A start that fails leaves no cgroup behind; one whose cgroup cannot be
// made fails with the reason.
TEST_F(InCgroups, AStartThatFailsLeavesNoCgroup) {
  ASSERT_NO_FATAL_FAILURE(register_service("svc", {action("missing", "/no/such/program")}));
  restart("svc");
  EXPECT_EQ(await_state("svc", "failed").state, "failed");
  EXPECT_THAT(zarn_test::read_file(log_of("missing")), HasSubstr("cannot execute /no/such/program"));
  EXPECT_THAT(runs_in(manager_cgroup_), testing::IsEmpty());

  // No cgroup may be made below the manager's now.
  std::ofstream(manager_cgroup_ / "cgroup.max.descendants") << "0\n";
  ASSERT_NO_FATAL_FAILURE(register_service("other", {placeholder_spec("refused")}));
  restart("other");
  EXPECT_EQ(await_state("other", "failed").state, "failed");
  EXPECT_THAT(zarn_test::read_file(log_of("refused")), HasSubstr("refused: cannot make a cgroup for it: "));
  EXPECT_FALSE(fs::exists(record_of("refused"))) << "it was started anyway";
}

// A program that cannot join its cgroup is not started: its start fails
// with the reason, and the cgroup goes. Below a threaded cgroup a new one
// can hold no process, which the kernel tells the joiner.
TEST_F(InCgroups, AProgramThatCannotJoinItsCgroupIsNotStarted) {
  std::ofstream(manager_cgroup_ / "cgroup.type") << "threaded\n";
  ASSERT_EQ(zarn_test::read_file((manager_cgroup_ / "cgroup.type").string()), "threaded\n");
  const auto program = placeholder("outside");
  ASSERT_NO_FATAL_FAILURE(register_service("svc", {placeholder_spec("outside")}));
  restart("svc");
  EXPECT_EQ(await_state("svc", "failed").state, "failed");
  EXPECT_THAT(zarn_test::read_file(log_of("outside")),
              HasSubstr(fmt::format("outside: cannot put {} into its cgroup: Operation not supported", program)));
  EXPECT_FALSE(fs::exists(record_of("outside"))) << "it was started anyway";
  EXPECT_THAT(runs_in(manager_cgroup_), testing::IsEmpty());
}

// A manager that may not make cgroups says why, and holds its runs in process groups.
TEST(Fallback, AManagerThatMayNotMakeCgroupsSaysWhy) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the server as another user";
  zarn_test::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const auto bin = dir.path() / "bin";
  fs::create_directories(bin);
  fs::copy_file(ZARN_PROC_DEV, bin / "zarn_proc_dev");
  const auto run = dir.path() / "run";
  fs::create_directories(run);
  ASSERT_EQ(chown(run.c_str(), 65534, 65534), 0);
  const auto socket = (run / "rpc.sock").string();
  const auto output = (dir.path() / "out").string();
  {
    zarn_test::Background server(
        "/usr/bin/setpriv",
        {"--reuid=65534", "--regid=65534", "--clear-groups", (bin / "zarn_proc_dev").string(), "--socket", socket},
        zarn_test::ProcessOptions{.env = zarn_test::other_user_env(bin)}, output);
    ASSERT_TRUE(zarn_test::wait_for_socket(socket)) << zarn_test::read_file(output);
    EXPECT_EQ(server.stop(SIGTERM, 20s), 0);
  }
  EXPECT_THAT(zarn_test::read_file(output),
              testing::ContainsRegex(
                  std::string(mode_prefix) +
                  "its process group: may not move processes out of [^\n]+: Permission denied \\(os error 13\\)\n"));
}

TEST_F(InCgroups, AStartThatHangsHoldsBackNoOtherEnd) { expect_ends_seen_while_a_start_hangs(); }

TEST_F(InCgroups, AStartThatHangsIsGivenUpByItsStop) { expect_a_hung_start_given_up(HungEnding::stop); }

TEST_F(InCgroups, AStartThatHangsIsGivenUpByTheSecondSignal) {
  expect_a_hung_start_given_up(HungEnding::second_signal);
}

// Crash loops of a program that leaves a process behind when it exits, so
// that each run's end is waited for in its cgroup, and of one that is never
// healthy in time, so that each run ends while the program runs: once every
// service has stopped, the manager holds no folder of a run and no watch any
// more, however many runs there were.
TEST_F(InCgroups, CrashLoopsLeaveNoDescriptorOrWatchBehind) {
  const auto leaves_one = dir_.path() / "leaves-one.sh";
  std::ofstream(leaves_one) << "/bin/sleep 60 &\nexit 3\n";
  const auto runs_on = dir_.path() / "runs-on.sh";
  std::ofstream(runs_on) << "/bin/sleep 60 &\nexec /bin/sleep 60\n";
  constexpr int loops = 10;
  for (int i = 0; i < loops; ++i) {
    auto spec = action(fmt::format("crash{}", i), "/bin/sh " + (i % 2 == 0 ? leaves_one : runs_on).string());
    spec.retry_policy = zarn_proc_sdk::RetryPolicy{.delay_ms = 0, .max_attempts = 1000000000};
    if (i % 2 != 0) {
      spec.health_checks = {{zarn_proc_sdk::HealthCheck{.openrpc_socket = sock("never")}}};
      spec.retry_policy->start_timeout_ms = 5;
    }
    ASSERT_NO_FATAL_FAILURE(register_service(spec.name, {spec}));
    restart(spec.name);
  }
  // A few hundred runs, the count by which one that leaks shows.
  ASSERT_TRUE(eventually(
      [&] {
        std::int64_t runs = 0;
        for (int i = 0; i < loops; ++i) runs += status(fmt::format("crash{}", i)).restarts.value_or(0);
        return runs >= 400;
      },
      60s));
  for (int i = 0; i < loops; ++i) stop(fmt::format("crash{}", i));
  for (int i = 0; i < loops; ++i) {
    const auto name = fmt::format("crash{}", i);
    const auto state =
        await_status(name, [](const Status& seen) { return seen.state == "exited" || seen.state == "failed"; }).state;
    EXPECT_EQ(state, "exited") << zarn_test::read_file(log_of(name));
  }
  const auto held = held_below(server_->pid(), manager_cgroup_);
  EXPECT_THAT(held.folders, testing::IsEmpty());
  EXPECT_EQ(held.watches, 0u);
}

// A cgroup of the test's own beside the manager's, removed with the test:
// its server is stopped first, since it may hold processes there.
struct OwnPlace {
  OwnPlace(std::unique_ptr<zarn_test::Background>& server, fs::path path) : server(server), path(std::move(path)) {
    fs::create_directory(this->path);
  }
  ~OwnPlace() {
    server->stop(SIGTERM, 20s);
    std::error_code ignored;
    for (const auto& inside : {path / "threaded", path}) fs::remove(inside, ignored);
  }
  OwnPlace(const OwnPlace&) = delete;
  OwnPlace& operator=(const OwnPlace&) = delete;
  std::unique_ptr<zarn_test::Background>& server;
  fs::path path;
};

// A program that moves itself out of its run's cgroup (it may, as root) is
// still the manager's child, held by its pidfd: its stop signals it through
// that, SIGKILL too once its stop timeout has passed, and the stop ends
// when it does. What it starts afterwards is out of reach, as the manual says.
struct LeavingCase {
  const char* name;
  std::string arguments;  // of the placeholder
  std::int64_t stop_timeout_ms;
  bool killed;
};

void PrintTo(const LeavingCase& c, std::ostream* out) { *out << c.name; }

class LeavingItsCgroup : public InCgroups, public testing::WithParamInterface<LeavingCase> {};

TEST_P(LeavingItsCgroup, IsStoppedThroughItsPidfd) {
  const auto& c = GetParam();
  const auto script = dir_.path() / "leave.sh";
  std::ofstream(script) << "echo $$ > \"$1/cgroup.procs\" || exit 9\nexec \"$2\" serve " << c.arguments << "\n";
  // Beside the manager's: a cgroup of the test's own.
  const OwnPlace place(server_, manager_cgroup_.parent_path() / fmt::format("test-left-{}", getpid()));
  auto spec =
      action("leaver", fmt::format("/bin/sh {} {} {}", script.string(), place.path.string(), placeholder("leaver")));
  spec.stop_timeout_ms = c.stop_timeout_ms;
  ASSERT_NO_FATAL_FAILURE(register_service("svc", {spec}));
  restart("svc");
  const int leader = await_serving("svc", "leaver");
  ASSERT_GT(leader, 0) << zarn_test::read_file(log_of("leaver"));
  const KillAtEnd guard{leader};
  ASSERT_EQ(fs::path(cgroup_path_of(leader)).filename(), place.path.filename()) << "it did not leave its cgroup";

  stop("svc");
  EXPECT_EQ(await_state("svc", "exited", 20s).state, "exited") << zarn_test::read_file(log_of("leaver"));
  EXPECT_FALSE(zarn_test::process_alive(leader)) << zarn_test::describe_process(leader);
  const auto log = zarn_test::read_file(log_of("leaver"));
  EXPECT_THAT(
      log, HasSubstr(fmt::format("leaver (pid {}) has left its cgroup; sent it SIGTERM through its pidfd\n", leader)));
  EXPECT_THAT(log, HasSubstr(fmt::format("leaver (pid {}) stopped: ", leader)));
  if (c.killed) {
    EXPECT_THAT(log, HasSubstr(fmt::format("leaver (pid {}) did not stop in time; killing it\n", leader)));
  } else {
    EXPECT_THAT(log, HasSubstr("leaver: got SIGTERM, exiting"));
    EXPECT_THAT(log, Not(HasSubstr("did not stop in time")));
  }
  EXPECT_THAT(log, Not(HasSubstr("left behind"))) << log;
}

// Its 60 s stop timeout is not waited for when it ends on SIGTERM.
INSTANTIATE_TEST_SUITE_P(Cases, LeavingItsCgroup,
                         testing::Values(LeavingCase{"EndsOnTerm", "", 60000, false},
                                         LeavingCase{"IgnoresTerm", "--ignore-term", 300, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// In a threaded cgroup a cgroup made below can hold no process ("domain
// invalid"): the manager says so at start and holds its runs in process
// groups, which work, rather than failing every start.
TEST_F(InCgroups, AManagerInAThreadedCgroupHoldsItsRunsInProcessGroups) {
  const OwnPlace place(server_, manager_cgroup_.parent_path() / fmt::format("test-threaded-{}", getpid()));
  const auto threaded = place.path / "threaded";
  ASSERT_TRUE(fs::create_directory(threaded));
  std::ofstream(threaded / "cgroup.type") << "threaded\n";
  ASSERT_EQ(zarn_test::read_file((threaded / "cgroup.type").string()), "threaded\n");
  server_->stop(SIGTERM, 20s);
  fs::remove(socket());
  server_ = start_server({}, threaded);
  ASSERT_TRUE(zarn_test::wait_for_socket(socket(), 20s)) << zarn_test::read_file(output());
  // The line of this server, not of the one before it.
  const std::string own = std::string(mode_prefix) + "its process group: " + threaded.string() + "/";
  ASSERT_TRUE(eventually([&] { return last_mode_line().starts_with(own); })) << zarn_test::read_file(output());
  EXPECT_THAT(last_mode_line(),
              testing::MatchesRegex(std::string(mode_prefix) + "its process group: " + threaded.string() +
                                    "/zarn_proc_dev-[0-9-]+ cannot hold processes: its cgroup.type is \"domain "
                                    "invalid\" \\(the cgroup it is in is threaded\\)"));
  ASSERT_NO_FATAL_FAILURE(register_service("svc", {placeholder_spec("inside")}));
  restart("svc");
  const int pid = await_serving("svc", "inside");
  EXPECT_GT(pid, 0) << zarn_test::read_file(log_of("inside"));
  EXPECT_EQ(fs::path(cgroup_path_of(pid)).filename(), "threaded") << "not in the manager's own cgroup";
  EXPECT_EQ(runs_in(threaded), std::vector<std::string>{}) << "its cgroup was not removed";
}

// A manager that runs in a time namespace of its own (whose clocks, and so
// its start time as /proc shows it there, are shifted) is not taken for
// one that has ended by another that starts in the same cgroup.
TEST_F(InCgroups, AManagerInAnotherTimeNamespaceIsNotTakenForOneThatEnded) {
  const OwnPlace place(server_, manager_cgroup_.parent_path() / fmt::format("test-timens-{}", getpid()));
  server_->stop(SIGTERM, 20s);
  fs::remove(socket());
  server_ = start_server({}, place.path, {"/usr/bin/unshare", "--time", "--boottime", "100000"});
  ASSERT_TRUE(zarn_test::wait_for_socket(socket(), 20s)) << zarn_test::read_file(output());
  // The line of this server, not of the one before it.
  const std::string below = std::string(mode_prefix) + "a cgroup below " + place.path.string() + "/";
  ASSERT_TRUE(eventually([&] { return last_mode_line().starts_with(below); })) << zarn_test::read_file(output());
  manager_cgroup_ = place.path / last_mode_line().substr(below.size());
  ASSERT_EQ(manager_cgroup_.parent_path(), place.path);
  ASSERT_NO_FATAL_FAILURE(register_service("svc", {placeholder_spec("kept")}));
  restart("svc");
  const int pid = await_serving("svc", "kept");
  ASSERT_GT(pid, 0) << zarn_test::read_file(log_of("kept"));

  const auto second_output = dir_.path() / "second.out";
  const auto second_socket = sock("second");
  zarn_test::Background second("/bin/sh",
                               {"-c", R"(echo $$ > "$0/cgroup.procs" && exec "$@")", place.path.string(), ZARN_PROC_DEV,
                                "--socket", second_socket},
                               {}, second_output.string());
  ASSERT_TRUE(zarn_test::wait_for_socket(second_socket, 20s)) << zarn_test::read_file(second_output.string());
  ASSERT_TRUE(eventually([&] {
    return zarn_test::read_file(second_output.string()).find(std::string(mode_prefix)) != std::string::npos;
  }));
  EXPECT_EQ(second.stop(SIGTERM, 20s), 0);
  EXPECT_THAT(zarn_test::read_file(second_output.string()), Not(HasSubstr("removed ")))
      << "it cleared a manager that runs";
  EXPECT_TRUE(fs::exists(manager_cgroup_));
  EXPECT_TRUE(zarn_test::process_alive(pid));
  EXPECT_EQ(status("svc").state, "running");
}

// Where the kernel refuses clone3 (an older one, or a container's filter),
// each program moves itself into its run's cgroup before it runs: what it
// forks is held there all the same, and the stop ends all of it.
TEST_F(InCgroups, WithoutClone3ARunIsHeldInItsCgroupAllTheSame) {
  const OwnPlace place(server_, manager_cgroup_.parent_path() / fmt::format("test-no-clone3-{}", getpid()));
  server_->stop(SIGTERM, 20s);
  fs::remove(socket());
  server_ = start_server({}, place.path, {NO_CLONE3_DRIVER});
  ASSERT_TRUE(zarn_test::wait_for_socket(socket(), 20s)) << zarn_test::read_file(output());
  // The line of this server, not of the one before it.
  const std::string below = std::string(mode_prefix) + "a cgroup below " + place.path.string() + "/";
  ASSERT_TRUE(eventually([&] { return last_mode_line().starts_with(below); })) << zarn_test::read_file(output());
  manager_cgroup_ = place.path / last_mode_line().substr(below.size());
  const int daemon = start_daemonizer();
  ASSERT_GT(daemon, 0) << zarn_test::read_file(log_of("daemonizer"));
  const KillAtEnd guard{daemon};
  const auto run = run_cgroup_of(daemon);
  ASSERT_FALSE(run.empty()) << cgroup_path_of(daemon) << " is not a run's cgroup below " << manager_cgroup_;
  EXPECT_EQ(run_cgroup_of(leader_), run);
  stop("svc");
  EXPECT_EQ(await_state("svc", "exited").state, "exited") << zarn_test::read_file(log_of("daemonizer"));
  EXPECT_FALSE(zarn_test::process_alive(daemon)) << zarn_test::describe_process(daemon);
  EXPECT_FALSE(fs::exists(run)) << "the run's cgroup was not removed";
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

// A process of the group that SIGKILL cannot end keeps the stop from
// counting as exited here too: left behind, named, and the service failed.
TEST_F(InProcessGroups, AProcessThatCannotBeEndedIsLeftBehind) {
  UnansweredFolder folder(dir_.path() / "unanswered");
  if (!folder.ready()) GTEST_SKIP() << "cannot serve a FUSE file system here: " << std::strerror(errno);
  const int pid = start_stuck(folder);
  ASSERT_GT(pid, 0) << zarn_test::read_file(log_of("stuck"));
  stop("svc");
  EXPECT_EQ(await_state("svc", "failed").state, "failed") << zarn_test::read_file(log_of("stuck"));
  EXPECT_TRUE(zarn_test::process_alive(pid));
  EXPECT_THAT(zarn_test::read_file(log_of("stuck")),
              HasSubstr(fmt::format("stuck (pid {0}): processes of its group did not end within 2000 ms of SIGKILL; "
                                    "left behind: pid {0}\n",
                                    pid)));
  expect_failed_while_left_behind(pid);
  folder.release();
  EXPECT_TRUE(eventually([&] { return !zarn_test::process_alive(pid); }));
}

TEST_F(InProcessGroups, AStartThatHangsHoldsBackNoOtherEnd) { expect_ends_seen_while_a_start_hangs(); }

TEST_F(InProcessGroups, AStartThatHangsIsGivenUpByItsStop) { expect_a_hung_start_given_up(HungEnding::stop); }

TEST_F(InProcessGroups, AStartThatHangsIsGivenUpByTheSecondSignal) {
  expect_a_hung_start_given_up(HungEnding::second_signal);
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
