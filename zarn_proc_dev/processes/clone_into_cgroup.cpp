#include "zarn_proc_dev/processes/clone_into_cgroup.hpp"

#include <fcntl.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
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

namespace {

// clone3 that runs `function(argument)` in the child, on the stack that
// `arguments` name, and ends it with the function's value should it return.
// The C library has no such wrapper: with CLONE_VM the child cannot return
// through this function's frame, so it calls the function from the
// instruction after the system call. The raw result: the pid, or -errno.
__attribute__((no_sanitize("address", "thread", "undefined"), noinline)) long clone3_calling(clone_args* arguments,
                                                                                             int (*function)(void*),
                                                                                             void* argument) {
#if defined(__x86_64__)
  register long result asm("rax") = SYS_clone3;
  register clone_args* first asm("rdi") = arguments;
  register unsigned long second asm("rsi") = sizeof *arguments;
  // The system call keeps these in the child as well.
  register int (*called)(void*) asm("r12") = function;
  register void* passed asm("r13") = argument;
  asm volatile(
      "syscall\n\t"
      "testq %%rax, %%rax\n\t"
      "jnz 1f\n\t"
      "xorl %%ebp, %%ebp\n\t"
      "movq %%r13, %%rdi\n\t"
      "callq *%%r12\n\t"
      "movl %%eax, %%edi\n\t"
      "movl %[exit_group], %%eax\n\t"
      "syscall\n\t"
      "hlt\n\t"
      "1:\n\t"
      : "+r"(result)
      : "r"(first), "r"(second), "r"(called), "r"(passed), [exit_group] "i"(SYS_exit_group)
      : "rcx", "r11", "memory", "cc");
  return result;
#else
  (void)arguments;
  (void)function;
  (void)argument;
  return -ENOSYS;
#endif
}

}  // namespace

std::expected<pid_t, int> clone_vfork_into_cgroup(int (*function)(void*), void* argument, void* stack_lowest,
                                                  std::size_t stack_size, int cgroup_fd, int* pidfd) {
  clone_args arguments{};
  arguments.flags = CLONE_VM | CLONE_VFORK | CLONE_PIDFD | CLONE_INTO_CGROUP;
  arguments.pidfd = reinterpret_cast<std::uintptr_t>(pidfd);
  arguments.exit_signal = SIGCHLD;
  arguments.stack = reinterpret_cast<std::uintptr_t>(stack_lowest);
  // The child's stack pointer starts at its top, which the ABI wants on 16 bytes.
  arguments.stack_size = (arguments.stack + stack_size) / 16 * 16 - arguments.stack;
  arguments.cgroup = static_cast<std::uint64_t>(cgroup_fd);
  const long pid = clone3_calling(&arguments, function, argument);
  if (pid < 0) return std::unexpected(static_cast<int>(-pid));
  return static_cast<pid_t>(pid);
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
