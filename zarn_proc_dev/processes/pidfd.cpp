#include "zarn_proc_dev/processes/pidfd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

// Linux 6.9; the C library's headers may not have it yet.
#ifndef PIDFD_SIGNAL_PROCESS_GROUP
#define PIDFD_SIGNAL_PROCESS_GROUP (1U << 2)
#endif

namespace zarn_proc_dev {
namespace {

// glibc 2.36 does not declare these for C++.
int send_signal(int pidfd, int signal, unsigned flags) {
  return syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, flags) == 0 ? 0 : errno;
}

// The whole of a small file under `folder_fd` (at most 64 KiB of it); the
// error is errno.
std::expected<std::string, int> read_small(int folder_fd, const char* name) {
  const int fd = openat(folder_fd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string text;
  char buffer[4096];
  int error = 0;
  while (text.size() <= 64 * 1024) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) error = errno;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  close(fd);
  if (error != 0) return std::unexpected(error);
  return text;
}

// The numbers after "<field>:" on its line.
std::vector<long long> numbers_of(std::string_view text, std::string_view field) {
  std::vector<long long> numbers;
  // fmt, not operator+: g++ 12 at -O3 warns falsely (-Wrestrict) on "literal" + string.
  const std::string label = fmt::format("\n{}:", field);
  const std::string whole = fmt::format("\n{}", text);
  const auto at = whole.find(label);
  if (at == std::string::npos) return numbers;
  std::string_view line(whole);
  line.remove_prefix(at + label.size());
  line = line.substr(0, line.find('\n'));
  while (!line.empty()) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    long long number = 0;
    const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), number);
    if (error != std::errc{}) break;
    numbers.push_back(number);
    line.remove_prefix(static_cast<std::size_t>(end - line.data()));
  }
  return numbers;
}

// Whether a process whose status is `status` is in our pid namespace: as
// many pid namespaces deep as we are, as /proc counts them (its NSpid line
// has its pid in each namespace from that of /proc down to its own). The
// processes that we can see are those of our namespace and of those below.
// The error is errno, when our own status cannot be read.
std::expected<bool, int> in_our_pid_namespace(std::string_view status) {
  const auto own_status = read_small(AT_FDCWD, "/proc/self/status");
  if (!own_status) return std::unexpected(own_status.error());
  return numbers_of(status, "NSpid").size() == numbers_of(*own_status, "NSpid").size();
}

}  // namespace

Pidfd::Pidfd(Pidfd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Pidfd::~Pidfd() {
  if (fd_ >= 0) close(fd_);
}

std::expected<Pidfd, int> Pidfd::open(pid_t pid) {
  const long fd = syscall(SYS_pidfd_open, pid, 0U);
  if (fd < 0) return std::unexpected(errno);
  fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  return Pidfd(static_cast<int>(fd));
}

int Pidfd::signal(int signal) const { return send_signal(fd_, signal, 0); }

int Pidfd::signal_group(int signal, pid_t group) const {
  return group_signal_outcome(send_signal(fd_, signal, PIDFD_SIGNAL_PROCESS_GROUP), group, signal);
}

int group_signal_outcome(int pidfd_answer, pid_t group, int signal) {
  if (pidfd_answer != EINVAL) return pidfd_answer;
  return kill(-group, signal) == 0 ? 0 : errno;
}

bool Pidfd::ended() const {
  pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
  return poll(&ready, 1, 0) > 0;
}

std::expected<ProcessIdentity, int> identify(const Pidfd& pidfd) {
  // The pidfd names the process's pid, -1 once it has been reaped.
  const int self = ::open("/proc/self/fdinfo", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (self < 0) return std::unexpected(errno);
  const auto info = read_small(self, std::to_string(pidfd.fd()).c_str());
  close(self);
  if (!info) return std::unexpected(info.error());
  const auto pids = numbers_of(*info, "Pid");
  if (pids.empty()) return std::unexpected(ENOSYS);
  if (pids.front() == 0) return std::unexpected(EXDEV);
  if (pids.front() < 0) return std::unexpected(ESRCH);
  const auto pid = static_cast<pid_t>(pids.front());
  // The folder of that pid, then the check that the process still runs:
  // if it does, the pid was its own all along, and the folder is its own.
  const int folder = ::open(fmt::format("/proc/{}", pid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return std::unexpected(errno == ENOENT ? ESRCH : errno);
  if (const int error = pidfd.signal(0); error != 0 && error != EPERM) {
    close(folder);
    return std::unexpected(error);
  }
  const auto status = read_small(folder, "status");
  close(folder);
  if (!status) return std::unexpected(status.error() == ENOENT ? ESRCH : status.error());
  const auto uids = numbers_of(*status, "Uid");
  if (uids.size() < 4) return std::unexpected(ESRCH);
  const auto ours = in_our_pid_namespace(*status);
  if (!ours) return std::unexpected(ours.error());
  return ProcessIdentity{.pid = pid,
                         .real_uid = static_cast<uid_t>(uids[0]),
                         .effective_uid = static_cast<uid_t>(uids[1]),
                         .saved_uid = static_cast<uid_t>(uids[2]),
                         .filesystem_uid = static_cast<uid_t>(uids[3]),
                         .in_our_pid_namespace = *ours};
}

}  // namespace zarn_proc_dev
