#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>

// Starting a process inside a cgroup. With clone3(CLONE_INTO_CGROUP) (Linux
// 5.7) the child is a member from its first instruction, so that nothing it
// forks can be outside; without it, the child moves itself in before exec.
namespace zarn_proc_dev {

// The child as clone_into_cgroup() gives it to the parent.
struct Cloned {
  pid_t pid = 0;   // 0 in the child
  int pidfd = -1;  // in the parent: a pidfd of the child (close-on-exec), the caller's to close
};

// Like fork(), with the child in the cgroup whose folder `cgroup_fd` is
// open, and a pidfd of it made with it (so it is surely that child); the
// parent gets SIGCHLD when it ends and waits for it as for a forked child.
// Only async-signal-safe calls are fit for the child until it execs, as
// after fork(), and fork()'s handlers (pthread_atfork) do not run. The
// error is errno, and no child was made: ENOSYS where the kernel or a
// seccomp filter has no clone3, E2BIG where the kernel is older than 5.7;
// EACCES or EPERM when we may not move a process into that cgroup, EBUSY
// or EOPNOTSUPP when that cgroup cannot hold processes.
[[nodiscard]] std::expected<Cloned, int> clone_into_cgroup(int cgroup_fd);

// Like clone(CLONE_VM | CLONE_VFORK | CLONE_PIDFD) as spawn() uses it, with
// the child in the cgroup whose folder `cgroup_fd` is open from its first
// instruction: the child runs `function(argument)` on the stack of
// `stack_size` bytes from `stack_lowest` and must end or exec, never
// return; this thread waits until it has. The child's pid, with `*pidfd`
// set; else errno, and no child was made: as clone_into_cgroup(), and
// ENOSYS on machines other than x86-64, where this has no trampoline.
[[nodiscard]] std::expected<pid_t, int> clone_vfork_into_cgroup(int (*function)(void*), void* argument,
                                                                void* stack_lowest, std::size_t stack_size,
                                                                int cgroup_fd, int* pidfd);

// For a child made by fork() where clone_into_cgroup() is not available:
// moves the calling process into the cgroup whose folder `cgroup_fd` is
// open, by writing itself into its cgroup.procs. Async-signal-safe, to be
// called before exec; fit for a child that shares the parent's memory (as
// spawn()'s does), since it makes system calls directly. 0, or errno.
[[nodiscard]] int join_cgroup(int cgroup_fd) noexcept;

}  // namespace zarn_proc_dev
