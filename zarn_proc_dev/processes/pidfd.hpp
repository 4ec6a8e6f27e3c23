#pragma once

#include <sys/types.h>

#include <expected>

// Descriptors of processes. Unlike a pid number, which the kernel hands out
// again once it is free, a pidfd refers to one process for good: what is
// signalled through it is that process or nothing.
namespace zarn_proc_dev {

class Pidfd {
 public:
  Pidfd() = default;
  explicit Pidfd(int fd) : fd_(fd) {}
  Pidfd(Pidfd&& other) noexcept;
  Pidfd& operator=(Pidfd&& other) = delete;
  Pidfd(const Pidfd&) = delete;
  Pidfd& operator=(const Pidfd&) = delete;
  ~Pidfd();

  // A pidfd of `pid`; the error is errno. Only for a child not reaped yet
  // is it surely the process meant.
  [[nodiscard]] static std::expected<Pidfd, int> open(pid_t pid);

  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  [[nodiscard]] int fd() const { return fd_; }

  // Sends `signal` (0 only checks) to the process: 0, or the errno (ESRCH
  // once it has ended and been reaped, EPERM when we may not).
  [[nodiscard]] int signal(int signal) const;

  // Sends `signal` (0 only checks) to the process group that the process
  // made (its pid number is `group`), to the members it has now, whether or
  // not the leader is still there, and never to a later group of the same
  // number: 0 when at least one member got it, else the errno (ESRCH: no
  // member is left; EPERM: we may signal none of them). Kernels before 6.9
  // cannot do this: there the group is signalled by its number.
  [[nodiscard]] int signal_group(int signal, pid_t group) const;

  // Whether the process has ended (a zombie has).
  [[nodiscard]] bool ended() const;

 private:
  int fd_ = -1;
};

// For Pidfd::signal_group(), given the kernel's answer to a group signal
// through a pidfd (`pidfd_answer`: 0, or the errno): what sending `signal`
// to the group of number `group` comes to. A kernel before 6.9 refuses the
// flag (EINVAL), and the group is then signalled by its number: that
// answer is the outcome. Apart, so that an older kernel's answer can be given.
[[nodiscard]] int group_signal_outcome(int pidfd_answer, pid_t group, int signal);

// Who a process is, read so that it is surely that process's own.
struct ProcessIdentity {
  pid_t pid = 0;  // as this process sees it
  uid_t real_uid = 0;
  uid_t effective_uid = 0;
  uid_t saved_uid = 0;
  uid_t filesystem_uid = 0;
  // False for a process of a pid namespace below ours: its pid means
  // another process to those in there, and signalling it can end them all.
  bool in_our_pid_namespace = true;
};

// The identity of the process of `pidfd`. The error is errno: ESRCH when the
// process has ended, EXDEV when it lies outside our pid namespace (where we
// cannot even see it), and why what the kernel says of it could not be read
// (EMFILE with no descriptor left, say).
[[nodiscard]] std::expected<ProcessIdentity, int> identify(const Pidfd& pidfd);

}  // namespace zarn_proc_dev
