#include "zarn_proc_dev/processes/clone_into_cgroup.hpp"

#include <fcntl.h>
#include <linux/sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>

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

int join_cgroup(int cgroup_fd) noexcept {
  const int procs = openat(cgroup_fd, "cgroup.procs", O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (procs < 0) return errno;
  // "0" names the writer itself.
  ssize_t written = 0;
  do {
    written = write(procs, "0", 1);
  } while (written < 0 && errno == EINTR);
  const int error = written == 1 ? 0 : errno;
  close(procs);
  return error;
}

}  // namespace zarn_proc_dev
