// The cgroups that hold an action's processes: made and removed, a child
// started inside from its first instruction, daemons that leave their
// session and are still ended, the end of the last process learnt through
// the event loop, and the cgroups of managers that died cleared at start.
// As root, where a cgroup2 hierarchy is mounted; skipped elsewhere.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "support/cases.hpp"
#include "support/descriptors.hpp"
#include "support/fake_process_manager.hpp"
#include "support/process.hpp"
#include "zarn_proc_dev/processes/cgroup.hpp"
#include "zarn_proc_dev/processes/cgroup_hierarchy.hpp"
#include "zarn_proc_dev/processes/cgroup_watch.hpp"
#include "zarn_proc_dev/processes/clone_into_cgroup.hpp"
#include "zarn_proc_dev/processes/kernel_files.hpp"
#include "zarn_proc_dev/processes/manager_cgroup.hpp"
#include "zarn_proc_dev/processes/pidfd.hpp"
#include "zarn_proc_dev/processes/process_start.hpp"

namespace {

using zarn_test::PrintTo;

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::HasSubstr;
using zarn_proc_dev::Cgroup;
using zarn_proc_dev::CgroupWatch;
using zarn_proc_dev::ManagerCgroup;
using zarn_proc_dev::Signalled;

using Emptied = std::expected<bool, std::string>;

// The pids that a cgroup's cgroup.procs lists now.
std::vector<pid_t> members(const Cgroup& cgroup) {
  std::vector<pid_t> pids;
  const auto read = zarn_proc_dev::for_each_line(cgroup.fd(), "cgroup.procs", 32, [&pids](std::string_view line) {
    if (const auto pid = zarn_proc_dev::pid_number(line)) pids.push_back(*pid);
    return true;
  });
  EXPECT_TRUE(read);
  return pids;
}

// The members once there are `count` of them, each running `program` when
// one is named (so that a process about to exec or to end does not count),
// or what there is after 20 s.
std::vector<pid_t> await_members(const Cgroup& cgroup, std::size_t count, const std::string& program = "") {
  const auto settled = [&](const std::vector<pid_t>& pids) {
    return pids.size() == count && std::all_of(pids.begin(), pids.end(), [&](pid_t pid) {
             return program.empty() || zarn_test::read_file(fmt::format("/proc/{}/comm", pid)) == program + "\n";
           });
  };
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  auto pids = members(cgroup);
  while (!settled(pids) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    pids = members(cgroup);
  }
  return pids;
}

// Starts a child in `cgroup` with clone3, which runs `body` (only
// async-signal-safe calls, then exec or _exit).
pid_t start_in(const Cgroup& cgroup, const std::function<void()>& body) {
  const auto cloned = zarn_proc_dev::clone_into_cgroup(cgroup.fd());
  if (!cloned) {
    ADD_FAILURE() << "clone3: " << std::strerror(cloned.error());
    return -1;
  }
  if (cloned->pid == 0) {
    body();
    _exit(0);
  }
  close(cloned->pidfd);
  return cloned->pid;
}

// A child body that ends once let_go() was called on the other end of
// `release` (or that end closed in every process).
std::function<void()> until_released(const int (&release)[2]) {
  return [read_end = release[0], write_end = release[1]] {
    close(write_end);
    char byte = 0;
    while (read(read_end, &byte, 1) < 0 && errno == EINTR) {
    }
  };
}

// Lets the child of `write_end` end, whoever else holds a copy of it.
void let_go(int write_end) {
  EXPECT_EQ(write(write_end, "x", 1), 1);
  close(write_end);
}

// start_in() an empty cgroup, returning once the kernel has told of the
// change of its cgroup.events, which it does a little later than it makes
// it: a watch added after that hears of the next change alone.
pid_t start_told(const Cgroup& cgroup, const std::function<void()>& body) {
  const int inotify = inotify_init1(IN_CLOEXEC);
  EXPECT_GE(inotify_add_watch(inotify, fmt::format("/proc/self/fd/{}/cgroup.events", cgroup.fd()).c_str(), IN_MODIFY),
            0);
  const pid_t pid = start_in(cgroup, body);
  pollfd ready{.fd = inotify, .events = POLLIN, .revents = 0};
  EXPECT_EQ(poll(&ready, 1, 20'000), 1) << "the change was not told";
  close(inotify);
  return pid;
}

// A daemon made the usual way: a session of its own, then a fork whose
// child forks the daemon and ends; both the first process and the daemon
// then sleep. With `deaf`, both ignore SIGTERM.
std::function<void()> daemonizing(bool deaf) {
  return [deaf] {
    if (deaf) signal(SIGTERM, SIG_IGN);
    setsid();
    const pid_t middle = fork();
    if (middle == 0) {
      if (fork() == 0) execl("/bin/sleep", "sleep", "300", nullptr);
      _exit(0);
    }
    waitpid(middle, nullptr, 0);
    execl("/bin/sleep", "sleep", "300", nullptr);
  };
}

// Runs `io` until `done` holds, for 30 s at most.
// Runs `io` until `done`, for at most 30 s; how many handlers ran.
std::size_t run_until(asio::io_context& io, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::size_t handlers = 0;
  while (!done() && std::chrono::steady_clock::now() < deadline) handlers += io.run_one_for(1s);
  return handlers;
}

// What one wait of `watch` on `cgroup` gives, run on `io`; nothing when
// it did not end within 30 s.
std::optional<Emptied> wait_for(asio::io_context& io, const CgroupWatch& watch, const Cgroup& cgroup,
                                zarn_proc_dev::Clock::time_point deadline = zarn_proc_dev::Clock::time_point::max()) {
  std::optional<Emptied> result;
  asio::co_spawn(io, watch.until_empty(cgroup, deadline),
                 [&result](const std::exception_ptr&, Emptied emptied) { result = std::move(emptied); });
  run_until(io, [&result] { return result.has_value(); });
  return result;
}

// Whether process `pid` ends (a zombie has) within 20 s. A cgroup counts a
// process out as it begins to exit, a little before it is a zombie.
bool await_end(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (zarn_test::process_alive(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Until process `pid`, a child of ours, has ended, without reaping it.
bool await_zombie(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A process that has ended, as a maker: its pid and start time are real.
zarn_proc_dev::ManagerIdentity ended_maker() {
  const int pid = zarn_test::fork_waiting_child([] {});
  const auto start_time = zarn_proc_dev::start_time_of(pid);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return {.pid_namespace = *zarn_proc_dev::own_pid_namespace(), .pid = pid, .start_time = start_time.value_or(0)};
}

using zarn_test::open_descriptors;

// Each test works in a cgroup of its own inside ours, killed and removed
// with all it holds at the end.
class Cgroups : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make cgroups";
    auto own = zarn_proc_dev::own_cgroup();
    if (!own) {
      // Told apart from a fault in finding it, which must not pass as a skip.
      ASSERT_EQ(zarn_test::read_file("/proc/self/mountinfo").find(" - cgroup2 "), std::string::npos) << own.error();
      GTEST_SKIP() << "no cgroup2 hierarchy to use: " << own.error();
    }
    own_.emplace(std::move(*own));
    clear_left_behind(*own_);
    static int made = 0;
    const auto us = zarn_proc_dev::own_identity();
    ASSERT_TRUE(us);
    place_name_ = fmt::format("zarn_test-{}-{}-{}", us->pid, us->start_time, ++made);
    auto place = own_->make_child(place_name_);
    ASSERT_TRUE(place) << place.error();
    place_.emplace(std::move(*place));
  }

  void TearDown() override {
    if (!place_) return;
    EXPECT_TRUE(place_->kill());
    EXPECT_EQ(zarn_proc_dev::wait_until_empty(*place_, 20s), true);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    const auto removed = place_->remove();
    EXPECT_TRUE(removed) << removed.error();
  }

  // Clears what runs of these tests that failed or were killed left in
  // `own`: the places of test processes that have ended.
  static void clear_left_behind(const Cgroup& own) {
    std::vector<std::string> ended;
    (void)own.for_each_child([&ended](const std::string& name) {
      unsigned long long pid = 0;
      unsigned long long start_time = 0;
      if (std::sscanf(name.c_str(), "zarn_test-%llu-%llu-", &pid, &start_time) == 2 &&
          zarn_proc_dev::start_time_of(static_cast<pid_t>(pid)) != start_time) {
        ended.push_back(name);
      }
      return true;
    });
    for (const auto& name : ended) {
      auto place = own.open_child(name);
      if (!place || !place->kill()) continue;
      (void)zarn_proc_dev::wait_until_empty(*place, 5s);
      (void)place->remove();
    }
  }

  Cgroup make(const Cgroup& parent, const std::string& name) {
    auto made = parent.make_child(name);
    if (!made) throw std::runtime_error(made.error());
    return std::move(*made);
  }

  std::optional<Cgroup> own_;
  std::optional<Cgroup> place_;
  std::string place_name_;
};

TEST_F(Cgroups, AreMadeOpenedAndRemovedByName) {
  auto made = place_->make_child("a");
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(fs::is_directory(place_->path() / "a"));
  EXPECT_EQ(made->path(), place_->path() / "a");
  EXPECT_EQ(made->hierarchy_path(), place_->hierarchy_path() + "/a");
  EXPECT_EQ(made->populated(), false);
  const auto again = place_->make_child("a");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(),
            fmt::format("cannot create cgroup {}/a: File exists (os error 17)", place_->path().string()));
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "b/c", std::string("b\0c", 3)}) {
    EXPECT_THAT(place_->make_child(bad).error(), HasSubstr("is not a cgroup name")) << bad;
    EXPECT_THAT(place_->open_child(bad).error(), HasSubstr("is not a cgroup name")) << bad;
  }
  EXPECT_THAT(place_->open_child("absent").error(), HasSubstr("No such file or directory"));
  EXPECT_THAT(own_->remove().error(), HasSubstr("is not a cgroup of ours to remove"));

  // Removed with what was made inside it; once gone, removing it again is no error.
  auto opened = place_->open_child("a");
  ASSERT_TRUE(opened) << opened.error();
  make(make(*made, "b"), "c");
  make(*made, "d");
  ASSERT_TRUE(made->remove());
  EXPECT_FALSE(fs::exists(place_->path() / "a"));
  EXPECT_TRUE(made->remove());
  // The name taken again: the old cgroup's removal leaves the new one.
  make(*place_, "a");
  EXPECT_TRUE(opened->remove());
  EXPECT_TRUE(fs::exists(place_->path() / "a"));
}

enum class Entry { clone3, clone3_sharing_memory, fork_and_join };

// In a child that shares the test's memory: becomes sleep, by system calls alone.
__attribute__((no_sanitize("address", "thread", "undefined"), noinline)) int become_sleep(void* /*unused*/) {
  static char program[] = "/bin/sleep";
  static char seconds[] = "60";
  static char* const argv[] = {program, seconds, nullptr};
  static char* const envp[] = {nullptr};
  syscall(SYS_execve, program, argv, envp);
  syscall(SYS_exit_group, 127);
  return 127;
}

// Likewise: ends at once, as a child that cannot execute its program does.
__attribute__((no_sanitize("address", "thread", "undefined"), noinline)) int end_at_once(void* /*unused*/) {
  syscall(SYS_exit_group, 3);
  return 3;
}

class Entering : public Cgroups, public testing::WithParamInterface<Entry> {};

TEST_P(Entering, PutsTheChildInsideBeforeItRuns) {
  const auto run = make(*place_, "run");
  int release[2];
  ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
  pid_t pid = -1;
  if (GetParam() == Entry::clone3) {
    const auto cloned = zarn_proc_dev::clone_into_cgroup(run.fd());
    ASSERT_TRUE(cloned) << std::strerror(cloned.error());
    if (cloned->pid == 0) {
      until_released(release)();
      _exit(0);
    }
    pid = cloned->pid;
    // Asked at once, before the child may have run at all.
    EXPECT_EQ(zarn_proc_dev::cgroup2_path_of(pid), run.hierarchy_path());
    const zarn_proc_dev::Pidfd pidfd(cloned->pidfd);
    EXPECT_EQ(pidfd.signal(0), 0);
    EXPECT_EQ(fcntl(pidfd.fd(), F_GETFD), FD_CLOEXEC);
  } else if (GetParam() == Entry::clone3_sharing_memory) {
    // Its end is told by SIGCHLD, as a forked child's: held pending here.
    sigset_t child_ended;
    sigemptyset(&child_ended);
    sigaddset(&child_ended, SIGCHLD);
    sigset_t previous;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &child_ended, &previous), 0);
    // This thread goes on once the child has executed sleep.
    std::vector<char> stack(64 * 1024);
    int pidfd = -1;
    const auto cloned =
        zarn_proc_dev::clone_vfork_into_cgroup(become_sleep, nullptr, stack.data(), stack.size(), run.fd(), &pidfd);
    ASSERT_TRUE(cloned) << std::strerror(cloned.error());
    pid = *cloned;
    const zarn_proc_dev::Pidfd process(pidfd);
    EXPECT_EQ(zarn_proc_dev::cgroup2_path_of(pid), run.hierarchy_path());
    EXPECT_EQ(fcntl(process.fd(), F_GETFD), FD_CLOEXEC);
    EXPECT_EQ(members(run), std::vector<pid_t>{pid});
    ASSERT_EQ(process.signal(SIGKILL), 0);
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "it did not run sleep: " << status;
    const timespec now{};
    EXPECT_EQ(sigtimedwait(&child_ended, nullptr, &now), SIGCHLD) << "its end sent no SIGCHLD";
    // One that ends before it executes anything is waited for all the same.
    const auto ended =
        zarn_proc_dev::clone_vfork_into_cgroup(end_at_once, nullptr, stack.data(), stack.size(), run.fd(), &pidfd);
    ASSERT_TRUE(ended) << std::strerror(ended.error());
    close(pidfd);
    ASSERT_EQ(waitpid(*ended, &status, 0), *ended) << std::strerror(errno);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
    EXPECT_EQ(sigtimedwait(&child_ended, nullptr, &now), SIGCHLD) << "its end sent no SIGCHLD";
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    close(release[0]);
    close(release[1]);
    return;
  } else {
    int joined[2];
    ASSERT_EQ(pipe2(joined, O_CLOEXEC), 0);
    pid = fork();
    if (pid == 0) {
      const int error = zarn_proc_dev::join_cgroup(run.fd());
      [[maybe_unused]] const auto written = write(joined[1], &error, sizeof error);
      until_released(release)();
      _exit(0);
    }
    close(joined[1]);
    int error = -1;
    ASSERT_EQ(read(joined[0], &error, sizeof error), static_cast<ssize_t>(sizeof error));
    close(joined[0]);
    EXPECT_EQ(error, 0) << std::strerror(error);
    EXPECT_EQ(zarn_proc_dev::cgroup2_path_of(pid), run.hierarchy_path());
  }
  EXPECT_EQ(members(run), std::vector<pid_t>{pid});
  EXPECT_EQ(run.populated(), true);
  close(release[0]);
  close(release[1]);
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

INSTANTIATE_TEST_SUITE_P(Ways, Entering,
                         testing::Values(Entry::clone3, Entry::clone3_sharing_memory, Entry::fork_and_join),
                         [](const auto& info) {
                           switch (info.param) {
                             case Entry::clone3: return "Clone3";
                             case Entry::clone3_sharing_memory: return "Clone3SharingMemory";
                             case Entry::fork_and_join: break;
                           }
                           return "ForkAndJoin";
                         });

TEST_F(Cgroups, EnteringFailsWithTheReason) {
  const int not_a_cgroup = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_EQ(zarn_proc_dev::clone_into_cgroup(not_a_cgroup).error(), EBADF);
  std::vector<char> stack(64 * 1024);
  int pidfd = -1;
  EXPECT_EQ(
      zarn_proc_dev::clone_vfork_into_cgroup(become_sleep, nullptr, stack.data(), stack.size(), not_a_cgroup, &pidfd)
          .error(),
      EBADF);
  close(not_a_cgroup);
  const auto run = make(*place_, "run");
  ASSERT_TRUE(run.remove());
  EXPECT_EQ(zarn_proc_dev::join_cgroup(run.fd()), ENOENT);
}

struct Stopping {
  const char* name;
  bool deaf;  // SIGTERM is ignored, and only cgroup.kill ends them
};

class Daemons : public Cgroups, public testing::WithParamInterface<Stopping> {};

TEST_P(Daemons, StayInTheCgroupAndAreEnded) {
  auto run = make(*place_, "run");
  const pid_t first = start_in(run, daemonizing(GetParam().deaf));
  ASSERT_GT(first, 0);
  const auto pids = await_members(run, 2, "sleep");
  ASSERT_EQ(pids.size(), 2u) << "the first process and the daemon";
  for (const pid_t pid : pids) {
    EXPECT_NE(getsid(pid), getsid(0)) << "pid " << pid << " has a session of its own";
    EXPECT_EQ(zarn_proc_dev::cgroup2_path_of(pid), run.hierarchy_path());
  }

  const auto signalled = run.signal_each(SIGTERM);
  ASSERT_TRUE(signalled) << signalled.error();
  EXPECT_EQ(signalled->processes, 2u);
  EXPECT_EQ(signalled->refused, 0u);
  asio::io_context io;
  const auto watch = CgroupWatch::open(io.get_executor());
  ASSERT_TRUE(watch) << watch.error();
  if (GetParam().deaf) {
    EXPECT_EQ(wait_for(io, *watch, run, zarn_proc_dev::deadline_after(300ms)), Emptied(false));
    for (const pid_t pid : pids) EXPECT_TRUE(zarn_test::process_alive(pid)) << pid;
    ASSERT_TRUE(run.kill());
  }
  EXPECT_EQ(wait_for(io, *watch, run), Emptied(true));
  for (const pid_t pid : pids) EXPECT_TRUE(await_end(pid)) << pid;
  int status = -1;
  ASSERT_EQ(waitpid(first, &status, 0), first);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == (GetParam().deaf ? SIGKILL : SIGTERM)) << status;
  const auto removed = run.remove();
  EXPECT_TRUE(removed) << removed.error();
  EXPECT_FALSE(fs::exists(run.path()));
  // Nothing of the watch is left running once its waits are over.
  io.run_for(20s);
  EXPECT_TRUE(io.stopped());
}

INSTANTIATE_TEST_SUITE_P(Cases, Daemons,
                         testing::Values(Stopping{"ByTheStopSignal", false},
                                         Stopping{"ByCgroupKillWhenTheyIgnoreIt", true}),
                         zarn_test::case_name);

TEST_F(Cgroups, ProcessesInCgroupsMadeInsideAreReachedToo) {
  auto run = make(*place_, "run");
  const auto deeper = make(make(run, "inner"), "deeper");
  const pid_t pid = start_in(deeper, [] {
    for (;;) pause();
  });
  ASSERT_EQ(await_members(deeper, 1), std::vector<pid_t>{pid});
  EXPECT_EQ(run.populated(), true);
  const auto signalled = run.signal_each(SIGTERM);
  ASSERT_TRUE(signalled) << signalled.error();
  EXPECT_EQ(signalled->processes, 1u);
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(run.populated(), false);
  ASSERT_TRUE(run.remove());
  EXPECT_FALSE(fs::exists(run.path()));
}

TEST_F(Cgroups, AreFollowedDownThirtyTwoLevelsAndNoFurther) {
  auto run = make(*place_, "run");
  std::vector<Cgroup> levels;  // levels[i] is i + 1 levels below `run`
  for (int level = 1; level <= 33; ++level) levels.push_back(make(levels.empty() ? run : levels.back(), "n"));
  const auto sleeping = [] {
    for (;;) pause();
  };
  const pid_t reached = start_in(levels[31], sleeping);
  const pid_t beyond = start_in(levels[32], sleeping);
  ASSERT_EQ(await_members(levels[31], 1), std::vector<pid_t>{reached});
  ASSERT_EQ(await_members(levels[32], 1), std::vector<pid_t>{beyond});
  const auto signalled = run.signal_each(SIGTERM);
  ASSERT_TRUE(signalled) << signalled.error();
  EXPECT_EQ(signalled->processes, 1u);
  int status = -1;
  ASSERT_EQ(waitpid(reached, &status, 0), reached);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_TRUE(zarn_test::child_running(beyond));
  // cgroup.kill reaches everything below.
  ASSERT_TRUE(run.kill());
  ASSERT_EQ(waitpid(beyond, &status, 0), beyond);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_EQ(zarn_proc_dev::wait_until_empty(run, 20s), true);
  EXPECT_THAT(run.remove().error(), HasSubstr("cgroups nested more than 32 deep"));
  ASSERT_TRUE(levels[32].remove());
  const auto removed = run.remove();
  EXPECT_TRUE(removed) << removed.error();
  EXPECT_FALSE(fs::exists(run.path()));
}

// Members that we may not signal are counted, and the first of them named,
// up to the bound; none of them is signalled.
TEST_F(Cgroups, MembersThatMayNotBeSignalledAreCountedAndTheFirstNamed) {
  auto run = make(*place_, "run");
  std::set<pid_t> started;
  for (std::size_t i = 0; i <= Signalled::most_refusers; ++i) {
    started.insert(start_in(run, [] {
      for (;;) pause();
    }));
  }
  ASSERT_EQ(await_members(run, started.size()).size(), started.size());
  // Signalled by another user, whom the kernel refuses root's processes.
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  const pid_t signaller = fork();
  ASSERT_GE(signaller, 0);
  if (signaller == 0) {
    close(report[0]);
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
    const auto signalled = run.signal_each(SIGTERM);
    std::string text = signalled ? fmt::format("{} {}", signalled->processes, signalled->refused) : signalled.error();
    if (signalled) {
      for (const pid_t pid : signalled->refusers) text += fmt::format(" {}", pid);
    }
    (void)!write(report[1], text.data(), text.size());
    _exit(0);
  }
  close(report[1]);
  std::string text;
  char buffer[512];
  for (ssize_t got; (got = read(report[0], buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    ASSERT_GT(got, 0);
    text.append(buffer, static_cast<std::size_t>(got));
  }
  close(report[0]);
  int status = -1;
  ASSERT_EQ(waitpid(signaller, &status, 0), signaller);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::istringstream words(text);
  std::size_t processes = 0;
  std::size_t refused = 0;
  ASSERT_TRUE(words >> processes >> refused) << text;
  std::vector<pid_t> refusers;
  for (pid_t pid = 0; words >> pid;) refusers.push_back(pid);
  EXPECT_EQ(processes, 0u);
  EXPECT_EQ(refused, started.size());
  EXPECT_EQ(refusers.size(), Signalled::most_refusers);
  EXPECT_EQ(std::set<pid_t>(refusers.begin(), refusers.end()).size(), refusers.size());
  for (const pid_t pid : refusers) EXPECT_TRUE(started.contains(pid)) << pid;
  for (const pid_t pid : started) EXPECT_TRUE(zarn_test::child_running(pid)) << pid;
}

TEST_F(Cgroups, LeaveNoDescriptorOpen) {
  const auto before = open_descriptors();
  {
    const auto ended =
        zarn_proc_dev::ManagerIdentity{.pid_namespace = *zarn_proc_dev::own_pid_namespace(), .pid = 1, .start_time = 0};
    auto stale = make(*place_, manager_cgroup_name(ended));
    const pid_t pid = start_in(make(stale, "run-1"), [] {
      for (;;) pause();
    });
    auto manager = ManagerCgroup::create(*place_, 20s);
    ASSERT_TRUE(manager) << manager.error();
    ASSERT_EQ(manager->cleared().size(), 1u);
    EXPECT_EQ(waitpid(pid, nullptr, 0), pid);
    auto run = manager->make_run();
    ASSERT_TRUE(run) << run.error();
    make(*run, "inner");
    asio::io_context io;
    const auto watch = CgroupWatch::open(io.get_executor());
    ASSERT_TRUE(watch);
    EXPECT_EQ(wait_for(io, *watch, *run), Emptied(true));
    EXPECT_TRUE(run->signal_each(SIGTERM));
    EXPECT_TRUE(run->kill());
    EXPECT_TRUE(run->remove());
    EXPECT_TRUE(manager->cgroup().remove());
  }
  EXPECT_EQ(open_descriptors(), before);
}

TEST_F(Cgroups, TheLastEndIsToldThroughTheEventLoopAndAZombieDoesNotCount) {
  auto run = make(*place_, "run");
  int release[2];
  ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
  const pid_t pid = start_told(run, until_released(release));
  close(release[0]);
  asio::io_context io;
  const auto watch = CgroupWatch::open(io.get_executor());
  ASSERT_TRUE(watch) << watch.error();
  std::optional<Emptied> result;
  asio::co_spawn(io, watch->until_empty(run),
                 [&result](const std::exception_ptr&, Emptied emptied) { result = std::move(emptied); });
  io.poll();
  EXPECT_FALSE(result);
  // While nothing changes, nothing runs: no timer comes to look again.
  EXPECT_EQ(io.run_for(300ms), 0u);
  EXPECT_FALSE(result);

  let_go(release[1]);  // the child ends, and stays a zombie: it is not reaped
  run_until(io, [&result] { return result.has_value(); });
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, Emptied(true));
  ASSERT_TRUE(await_zombie(pid));
  EXPECT_EQ(run.populated(), false);
  EXPECT_EQ(members(run), std::vector<pid_t>{});
  const auto removed = run.remove();
  EXPECT_TRUE(removed) << removed.error();
  EXPECT_EQ(waitpid(pid, nullptr, 0), pid);
  // A wait on a cgroup already empty, even one removed, ends at once.
  EXPECT_EQ(wait_for(io, *watch, run), Emptied(true));
}

// The children of this process's first thread (those that a manager reaps
// as their subreaper) that /proc places in a cgroup or below it count until
// they are reaped, ended or not: once the cgroup says it is empty, those
// are the ones on their way out. Children elsewhere do not count.
TEST_F(Cgroups, CountTheOrphansThatTheyHoldUntilReaped) {
  auto run = make(*place_, "run");
  const auto inner = make(run, "inner");
  const auto beside = make(*place_, "run-beside");
  int release[2];
  ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
  const pid_t live = start_in(run, until_released(release));
  close(release[0]);
  const std::vector<pid_t> ended{start_in(run, [] {}), start_in(inner, [] {}), start_in(beside, [] {})};
  for (const pid_t pid : ended) ASSERT_TRUE(await_zombie(pid)) << pid;
  EXPECT_EQ(run.ending_orphans(), 3u);
  EXPECT_EQ(beside.ending_orphans(), 1u);

  let_go(release[1]);
  ASSERT_TRUE(await_zombie(live));
  EXPECT_EQ(run.populated(), false);
  EXPECT_EQ(run.ending_orphans(), 3u);
  EXPECT_EQ(waitpid(ended[1], nullptr, 0), ended[1]);
  EXPECT_EQ(run.ending_orphans(), 2u);
  for (const pid_t pid : {live, ended[0], ended[2]}) EXPECT_EQ(waitpid(pid, nullptr, 0), pid);
  EXPECT_EQ(run.ending_orphans(), 0u);
  EXPECT_EQ(beside.ending_orphans(), 0u);
}

TEST_F(Cgroups, AChangeWakesTheWaitsOnItsCgroupAlone) {
  constexpr std::size_t count = 12;
  asio::io_context io;
  const auto watch = CgroupWatch::open(io.get_executor());
  ASSERT_TRUE(watch) << watch.error();
  std::vector<Cgroup> runs;
  std::vector<int> releases;
  std::vector<pid_t> pids;
  for (std::size_t i = 0; i < count; ++i) {
    runs.push_back(make(*place_, fmt::format("run-{}", i)));
    int release[2];
    ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
    pids.push_back(start_told(runs.back(), until_released(release)));
    close(release[0]);
    releases.push_back(release[1]);
  }
  // Two waits on the first cgroup, one on each of the others.
  std::vector<std::optional<Emptied>> results(count + 1);
  for (std::size_t i = 0; i <= count; ++i) {
    asio::co_spawn(io, watch->until_empty(runs[i % count]),
                   [&results, i](const std::exception_ptr&, Emptied emptied) { results[i] = std::move(emptied); });
  }
  io.poll();
  let_go(releases[0]);
  // What the change set off, that run to its end: a few handlers for the
  // two waits on that cgroup; one for each of the others, had they all been
  // woken to look again.
  auto handlers = run_until(io, [&results] { return results[0].has_value() && results[count].has_value(); });
  handlers += io.poll();
  EXPECT_EQ(results[0], Emptied(true));
  EXPECT_EQ(results[count], Emptied(true));
  EXPECT_LT(handlers, count - 1) << "the waits on the other cgroups were woken";
  for (std::size_t i = 1; i < count; ++i) EXPECT_FALSE(results[i]) << i;

  for (std::size_t i = 1; i < count; ++i) let_go(releases[i]);
  run_until(io, [&results] {
    return std::all_of(results.begin(), results.end(), [](const auto& result) { return result.has_value(); });
  });
  for (std::size_t i = 0; i <= count; ++i) EXPECT_EQ(results[i], Emptied(true)) << i;
  for (const pid_t pid : pids) EXPECT_EQ(waitpid(pid, nullptr, 0), pid);
}

// A watch whose events can no longer be read ends every wait on it with the
// reason at once, rather than leaving them to wait for an event that cannot
// come. The read is made to fail by giving the watch's descriptor number to
// a file that cannot be read, while the inotify file stays open, and in the
// event loop's poll set, under another number.
TEST_F(Cgroups, AWatchThatCannotBeReadEndsItsWaitsWithTheReason) {
  auto run = make(*place_, "run");
  const pid_t pid = start_in(run, [] {
    for (;;) pause();
  });
  ASSERT_EQ(await_members(run, 1), std::vector<pid_t>{pid});
  asio::io_context io;
  const auto before = open_descriptors();
  const auto watch = CgroupWatch::open(io.get_executor());
  ASSERT_TRUE(watch) << watch.error();
  // The event loop opens descriptors of its own with the watch's first.
  std::vector<int> opened;
  for (const int fd : open_descriptors()) {
    if (!before.contains(fd) && fs::read_symlink(fmt::format("/proc/self/fd/{}", fd)) == "anon_inode:inotify") {
      opened.push_back(fd);
    }
  }
  ASSERT_EQ(opened.size(), 1u);
  const int inotify = opened.front();
  std::optional<Emptied> result;
  asio::co_spawn(io, watch->until_empty(run),
                 [&result](const std::exception_ptr&, Emptied emptied) { result = std::move(emptied); });
  io.poll();  // the wait watches its cgroup, and the reader waits for events
  ASSERT_FALSE(result);
  const int kept = dup(inotify);
  ASSERT_GE(kept, 0);
  int unreadable[2];
  ASSERT_EQ(pipe2(unreadable, O_CLOEXEC), 0);
  ASSERT_EQ(dup2(unreadable[1], inotify), inotify);
  close(unreadable[1]);
  // Freezing the cgroup changes its cgroup.events and leaves it populated.
  const auto freeze = run.path() / "cgroup.freeze";
  std::ofstream(freeze) << "1";
  run_until(io, [&result] { return result.has_value(); });
  EXPECT_EQ(result, Emptied(std::unexpected("cannot read the events of cgroups: Bad file descriptor (os error 9)")));
  std::ofstream(freeze) << "0";
  close(kept);
  close(unreadable[0]);
}

TEST_F(Cgroups, AManagerHasOneOfItsOwnWithACountedOneForEachRun) {
  auto manager = ManagerCgroup::create(*place_, 1s);
  ASSERT_TRUE(manager) << manager.error();
  const auto us = zarn_proc_dev::own_identity();
  ASSERT_TRUE(us);
  EXPECT_EQ(manager->cgroup().path(), place_->path() / manager_cgroup_name(*us));
  EXPECT_EQ(zarn_proc_dev::maker_state(*us, us->pid_namespace), zarn_proc_dev::Maker::running);
  EXPECT_TRUE(manager->cleared().empty());
  const auto first = manager->make_run();
  const auto second = manager->make_run();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->path(), manager->cgroup().path() / "run-1");
  EXPECT_EQ(second->path(), manager->cgroup().path() / "run-2");
  // Never two managers in one.
  const auto again = ManagerCgroup::create(*place_, 1s);
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error(), HasSubstr("File exists"));
}

TEST_F(Cgroups, StartClearsWhatManagersThatEndedLeftAndNothingElse) {
  zarn_test::TempDir dir;
  const auto output = (dir.path() / "driver.out").string();
  zarn_test::Background driver(CGROUP_DRIVER, {"hold", place_name_}, {}, output);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (zarn_test::read_file(output).find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  const auto said = zarn_test::read_file(output);
  ASSERT_TRUE(said.starts_with("holding ")) << said;
  const std::string live = said.substr(8, said.size() - 9);
  const auto live_run = place_->open_child(live).value().open_child("run-1");
  ASSERT_TRUE(live_run) << live_run.error();
  const auto daemon = await_members(*live_run, 1, "sleep");
  ASSERT_EQ(daemon.size(), 1u);

  const auto live_maker = zarn_proc_dev::maker_of(live).value();
  const auto ended = ended_maker();
  auto pid_taken_again = live_maker;
  ++pid_taken_again.start_time;
  auto other_namespace = ended;
  ++other_namespace.pid_namespace;
  auto another_users = ended;
  ++another_users.start_time;
  const std::vector<std::string> kept{manager_cgroup_name(other_namespace), manager_cgroup_name(another_users),
                                      "zarn_proc_dev-01-2-3", "unrelated"};
  const std::vector<std::string> cleared{manager_cgroup_name(ended), manager_cgroup_name(pid_taken_again)};
  for (const auto& name : kept) make(*place_, name);
  for (const auto& name : cleared) make(make(*place_, name), "run-1");
  ASSERT_EQ(chown((place_->path() / manager_cgroup_name(another_users)).c_str(), 65534, 65534), 0);

  {
    auto manager = ManagerCgroup::create(*place_, 20s);
    ASSERT_TRUE(manager) << manager.error();
    EXPECT_THAT(manager->cleared(),
                testing::UnorderedElementsAre(fmt::format("removed {}/{}, left by pid {}, which has ended",
                                                          place_->path().string(), cleared[0], ended.pid),
                                              fmt::format("removed {}/{}, left by pid {}, which has ended",
                                                          place_->path().string(), cleared[1], live_maker.pid)));
    for (const auto& name : cleared) EXPECT_FALSE(fs::exists(place_->path() / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(place_->path() / name)) << name;
    EXPECT_TRUE(fs::exists(place_->path() / live));
    EXPECT_TRUE(zarn_test::process_alive(daemon[0])) << "the daemon of a manager that runs";
    ASSERT_TRUE(manager->cgroup().remove());
  }

  // The manager dies, leaving its daemon behind; the next start ends it.
  EXPECT_EQ(driver.stop(SIGKILL), SIGKILL);
  auto manager = ManagerCgroup::create(*place_, 20s);
  ASSERT_TRUE(manager) << manager.error();
  EXPECT_EQ(manager->cleared(),
            std::vector<std::string>{fmt::format("removed {}/{}, left by pid {}, which has ended, after killing what "
                                                 "it left in it",
                                                 place_->path().string(), live, live_maker.pid)});
  EXPECT_FALSE(fs::exists(place_->path() / live));
  EXPECT_TRUE(await_end(daemon[0]));
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(place_->path() / name)) << name;
}

TEST_F(Cgroups, AStartClearsAtMost1024AndTheNextTheRest) {
  const auto ended = ended_maker();
  for (std::uint64_t i = 0; i < 1025; ++i) {
    auto other = ended;
    other.start_time += i;
    make(*place_, manager_cgroup_name(other));
  }
  {
    auto manager = ManagerCgroup::create(*place_, 1s);
    ASSERT_TRUE(manager) << manager.error();
    EXPECT_EQ(manager->cleared().size(), 1024u);
    ASSERT_TRUE(manager->cgroup().remove());
  }
  auto manager = ManagerCgroup::create(*place_, 1s);
  ASSERT_TRUE(manager) << manager.error();
  EXPECT_EQ(manager->cleared().size(), 1u);
}

struct Fallback {
  const char* name;
  std::function<std::vector<std::string>(const fs::path& driver)> command;  // the program first
  std::function<testing::Matcher<std::string>(const Cgroup& own)> said;     // on standard output
};

class Fallbacks : public Cgroups, public testing::WithParamInterface<Fallback> {};

// The mount points of every cgroup2 mount of ours.
std::vector<std::string> cgroup2_mount_points() {
  std::vector<std::string> points;
  EXPECT_TRUE(zarn_proc_dev::for_each_line(AT_FDCWD, "/proc/self/mountinfo", 65536, [&points](std::string_view line) {
    if (const auto mount = zarn_proc_dev::cgroup2_mount_in(line)) points.push_back(mount->mount_point);
    return true;
  }));
  return points;
}

TEST_P(Fallbacks, SayWhyRunsCannotBeHeldInCgroups) {
  zarn_test::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const auto driver = dir.path() / "cgroup_driver";
  fs::copy_file(CGROUP_DRIVER, driver);
  const auto command = GetParam().command(driver);
  const auto result = zarn_test::run_process(command.front(), {command.begin() + 1, command.end()},
                                             {.env = zarn_test::other_user_env(dir.path())});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_THAT(result.out, GetParam().said(*own_)) << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Fallbacks,
    testing::Values(
        Fallback{"AsRootTheyCan",
                 [](const fs::path& driver) {
                   return std::vector<std::string>{driver.string(), "probe"};
                 },
                 [](const Cgroup& own) -> testing::Matcher<std::string> {
                   return testing::MatchesRegex(
                       fmt::format("cgroups in {}/zarn_proc_dev-[0-9]+-[0-9]+-[0-9]+\n", own.path().string()));
                 }},
        Fallback{"AsAnotherUser",
                 [](const fs::path& driver) {
                   return std::vector<std::string>{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                                   "--clear-groups",   driver.string(), "probe"};
                 },
                 [](const Cgroup& own) -> testing::Matcher<std::string> {
                   return fmt::format(
                       "process groups: may not move processes out of {}: Permission denied (os "
                       "error 13)\n",
                       own.path().string());
                 }},
        Fallback{"WithoutCgroup2",
                 [](const fs::path& driver) {
                   std::vector<std::string> command{
                       "/usr/bin/unshare",
                       "--mount",
                       "--propagation",
                       "private",
                       "/bin/sh",
                       "-c",
                       R"(driver=$1; shift; for point; do umount -l "$point" || exit 1; done; exec "$driver" probe)",
                       "sh",
                       driver.string()};
                   for (auto& point : cgroup2_mount_points()) command.push_back(point);
                   return command;
                 },
                 [](const Cgroup&) -> testing::Matcher<std::string> {
                   return "process groups: no cgroup2 hierarchy is mounted\n";
                 }},
        Fallback{"InAPidNamespaceWithoutItsOwnProc",
                 [](const fs::path& driver) {
                   return std::vector<std::string>{"/usr/bin/unshare", "--pid", "--fork", driver.string(), "probe"};
                 },
                 [](const Cgroup&) -> testing::Matcher<std::string> {
                   return "process groups: /proc shows another pid namespace than ours\n";
                 }}),
    zarn_test::case_name);

}  // namespace
