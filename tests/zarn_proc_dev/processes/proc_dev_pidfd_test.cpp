// Pidfds where the kernel answers as an older one does, and where the
// kernel's description of one cannot be read for want of descriptors.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/cases.hpp"
#include "support/process.hpp"
#include "zarn_proc_dev/processes/pidfd.hpp"

namespace {

using zarn_test::PrintTo;

// A child of the test that leads a process group of its own and waits to
// be killed; killed and reaped when the object goes.
class GroupLeader {
 public:
  GroupLeader() : pid_(fork()) {
    if (pid_ == 0) {
      setpgid(0, 0);
      for (;;) pause();
    }
    // Made here as well, so that the group is there once this returns.
    if (pid_ > 0) setpgid(pid_, pid_);
  }
  ~GroupLeader() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  GroupLeader(const GroupLeader&) = delete;
  GroupLeader& operator=(const GroupLeader&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  // Its wait status once it has ended, within 20 s; else -1.
  int reap() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

 private:
  pid_t pid_;
};

struct OutcomeCase {
  const char* name;
  int pidfd_answer;  // what the kernel said to the signal through the pidfd
  bool group_is_there;
  int signal;
  int outcome;
  bool signalled_by_number;  // the group got the signal through kill()
};

class GroupSignals : public testing::TestWithParam<OutcomeCase> {};

// A kernel before 6.9 refuses the group flag with EINVAL: the group is then
// signalled by its number, and what kill() did is the outcome; a newer
// kernel's answer is the outcome as it stands, and nothing more is sent.
TEST_P(GroupSignals, TakeTheKernelsAnswerOrSignalByNumber) {
  const auto& c = GetParam();
  GroupLeader leader;
  ASSERT_GT(leader.pid(), 0);
  pid_t group = leader.pid();
  if (!c.group_is_there) {
    kill(leader.pid(), SIGKILL);
    ASSERT_NE(leader.reap(), -1);
  }
  // As the refused system call leaves it.
  errno = c.pidfd_answer;
  EXPECT_EQ(zarn_proc_dev::group_signal_outcome(c.pidfd_answer, group, c.signal), c.outcome);
  if (!c.group_is_there) return;
  if (c.signalled_by_number) {
    const int status = leader.reap();
    EXPECT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
  } else {
    EXPECT_TRUE(zarn_test::child_running(leader.pid()));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, GroupSignals,
                         testing::Values(OutcomeCase{"OlderKernelGroupGetsIt", EINVAL, true, SIGTERM, 0, true},
                                         OutcomeCase{"OlderKernelNoGroupLeft", EINVAL, false, SIGTERM, ESRCH, false},
                                         OutcomeCase{"OlderKernelOnlyChecks", EINVAL, true, 0, 0, false},
                                         OutcomeCase{"NewerKernelDelivered", 0, true, SIGTERM, 0, false},
                                         OutcomeCase{"NewerKernelNoneLeft", ESRCH, true, SIGTERM, ESRCH, false},
                                         OutcomeCase{"NewerKernelMayNotSignal", EPERM, true, SIGTERM, EPERM, false}),
                         zarn_test::case_name);

// What identify() says of a pidfd of this very process with `left`
// descriptors to spare, in a child of the test: 0, or the errno; -1 when
// the child did not end by itself.
int identified_with_descriptors_left(int left) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return -2;
  const pid_t child = fork();
  if (child == 0) {
    const auto self = zarn_proc_dev::Pidfd::open(getpid());
    int answer = self ? 0 : self.error();
    if (self) {
      const rlimit few{.rlim_cur = 64, .rlim_max = 64};
      setrlimit(RLIMIT_NOFILE, &few);
      std::vector<int> taken;
      for (int fd = 0; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
      for (int i = 0; i < left && !taken.empty(); ++i) {
        close(taken.back());
        taken.pop_back();
      }
      const auto identity = zarn_proc_dev::identify(*self);
      answer = identity ? (identity->pid == getpid() ? 0 : -3) : identity.error();
    }
    [[maybe_unused]] const auto written = write(report[1], &answer, sizeof answer);
    _exit(0);
  }
  close(report[1]);
  int answer = -2;
  if (read(report[0], &answer, sizeof answer) != sizeof answer) answer = -2;
  close(report[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status)) return -1;
  return answer;
}

// With no descriptor to spare at some step (the kernel's description of the
// pidfd, or the process's status, cannot be opened), identify() says so,
// EMFILE: never that the process has ended, that it lies in another pid
// namespace, or that the kernel cannot name it, and it never reads a
// description that it could not read.
TEST(Identify, SaysThatDescriptorsRanOutWhereverTheyDo) {
  for (int left = 0; left < 2; ++left) EXPECT_EQ(identified_with_descriptors_left(left), EMFILE) << left << " left";
  EXPECT_EQ(identified_with_descriptors_left(2), 0);
}

}  // namespace
