// Runs a program where clone3 fails with ENOSYS, as it does on kernels
// without it and under container filters that refuse it:
//
//   no_clone3_driver PROGRAM [ARGUMENT]...
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>

// Puts a seccomp filter on this process and then becomes the program by execv, so the filter,
// which outlives exec and is inherited across fork, also binds whatever the program starts.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: no_clone3_driver PROGRAM [ARGUMENT]...\n", stderr);
    return 2;
  }
#if defined(__x86_64__)
  // Jump offsets count from the next instruction: a foreign architecture falls through to the
  // first allow, since call numbers differ there; clone3 (0 skipped) meets the errno return, any
  // other call skips 1 to the last allow.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{.len = sizeof filter / sizeof filter[0], .filter = filter};
  // Without no_new_privs, the kernel refuses a filter from a caller lacking CAP_SYS_ADMIN.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
    std::perror("no_clone3_driver: cannot install the filter");
    return 1;
  }
#else
  std::fputs("no_clone3_driver: only x86-64 is known here\n", stderr);
  return 1;
#endif
  // Returns only on failure; PATH is not searched.
  execv(argv[1], argv + 1);
  std::perror("no_clone3_driver: cannot execute the program");
  return 127;
}
