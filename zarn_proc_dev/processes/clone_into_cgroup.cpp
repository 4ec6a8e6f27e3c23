#include "zarn_proc_dev/processes/clone_into_cgroup.hpp"

#include <fcntl.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <expected>

namespace zarn_proc_dev {

std::expected<Cloned, int> clone_into_cgroup(int cgroup_fd) {
  // The C library has no wrapper for clone3. Without CLONE_VM and a stack of
  // its own, the child goes on from here on a copy of this stack, as after fork().
  int pidfd = -1;
  clone_args arguments{};
  arguments.flags = CLONE_INTO_CGROUP | CLONE_PIDFD;
  arguments.pidfd = reinterpret_cast<std::uintptr_t>(&pidfd);
  arguments.exit_signal = SIGCHLD;
  arguments.cgroup = static_cast<std::uint64_t>(cgroup_fd);
  const long pid = syscall(SYS_clone3, &arguments, sizeof arguments);
  if (pid < 0) return std::unexpected(errno);
  if (pid == 0) return Cloned{};
  return Cloned{.pid = static_cast<pid_t>(pid), .pidfd = pidfd};
}

// Direct system calls alone, neither instrumented by a sanitizer nor
// calling a function that one intercepts: spawn()'s child calls it while it
// shares the memory of this process, whose sanitizer state is not its own.
__attribute__((no_sanitize("address", "thread", "undefined"), noinline)) int join_cgroup(int cgroup_fd) noexcept {
  const long procs = syscall(SYS_openat, cgroup_fd, "cgroup.procs", O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (procs < 0) return errno;
  // "0" names the writer itself.
  long written = 0;
  do {
    written = syscall(SYS_write, procs, "0", 1);
  } while (written < 0 && errno == EINTR);
  const int error = written == 1 ? 0 : errno;
  syscall(SYS_close, procs);
  return error;
}

}  // namespace zarn_proc_dev
