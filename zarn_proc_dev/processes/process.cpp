#include "zarn_proc_dev/processes/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <linux/prctl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <bits/types/sigset_t.h>
#include <fmt/format.h>

#include "zarn_proc_dev/processes/clone_into_cgroup.hpp"
#include "zarn_proc_dev/processes/pidfd.hpp"

extern char** environ;

// glibc's clone under another name. Under ThreadSanitizer `clone` is
// wrapped and handled as a fork, whose bookkeeping would run in a child
// that shares our memory.
extern "C" int __clone(int (*function)(void*), void* stack, int flags, void* argument, ...);

namespace zarn_proc_dev {
namespace {

std::vector<std::string> environment_with(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto name = text.substr(0, text.find('='));
    if (!extra.contains(std::string(name))) entries.emplace_back(text);
  }
  for (const auto& [name, value] : extra) entries.push_back(name + "=" + value);
  return entries;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  result.reserve(texts.size() + 1);
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// Neither instrumented by a sanitizer nor calling a function that a
// sanitizer intercepts: the child runs on the memory of this process, whose
// threads and sanitizer state are not its own. It makes system calls
// directly, and only async-signal-safe ones.
#define ZARN_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined"), noinline))

// What the child is to become, in plain values prepared beforehand, and
// where it tells what failed; it writes nothing else of ours.
struct Becoming {
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* dir = nullptr;  // or none
  int stdout_fd = -1;
  int stderr_fd = -1;
  const rlimit* descriptor_limit = nullptr;  // or none
  int cgroup_fd = -1;                        // or none
  pid_t parent = 0;
  pid_t* starting = nullptr;  // or none: where the child puts its pid
  enum class Step : int { none, cgroup, streams, folder, exec } failed_step = Step::none;
  int error = 0;
};

// The kernel's own struct sigaction, for rt_sigaction without the C library.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};

// In the child: says which step failed and ends.
[[noreturn]] ZARN_CHILD_CODE void give_up(Becoming& becoming, Becoming::Step step) {
  becoming.error = errno;
  becoming.failed_step = step;
  syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

// In the child, between clone and exec.
ZARN_CHILD_CODE int become(void* argument) {
  Becoming& becoming = *static_cast<Becoming*>(argument);
  if (becoming.starting != nullptr) __atomic_store_n(becoming.starting, syscall(SYS_getpid), __ATOMIC_RELEASE);
  if (becoming.cgroup_fd >= 0) {
    if (const int error = join_cgroup(becoming.cgroup_fd); error != 0) {
      errno = error;
      give_up(becoming, Becoming::Step::cgroup);
    }
  }
  syscall(SYS_setpgid, 0, 0);
  syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  // Nothing of what this process inherited or set up reaches the program:
  // ignored signals stay ignored across exec, a blocked mask stays blocked.
  const KernelSigaction default_action{SIG_DFL, 0, nullptr, 0};
  for (int signal = 1; signal < NSIG; ++signal) {
    syscall(SYS_rt_sigaction, signal, &default_action, nullptr, sizeof default_action.mask);
  }
  if (becoming.descriptor_limit != nullptr) {
    syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, becoming.descriptor_limit, nullptr);
  }
  if (syscall(SYS_getppid) != becoming.parent) syscall(SYS_exit_group, 127);
  const long null_fd = syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY);
  if (null_fd < 0 || (null_fd != STDIN_FILENO && syscall(SYS_dup3, null_fd, STDIN_FILENO, 0) < 0) ||
      syscall(SYS_dup3, becoming.stdout_fd, STDOUT_FILENO, 0) < 0 ||
      syscall(SYS_dup3, becoming.stderr_fd, STDERR_FILENO, 0) < 0) {
    give_up(becoming, Becoming::Step::streams);
  }
  // Nothing of the server (its sockets above all) reaches the program.
  if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 65536; ++fd) syscall(SYS_fcntl, fd, F_SETFD, FD_CLOEXEC);
  }
  const std::uint64_t none = 0;
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  if (becoming.dir != nullptr && syscall(SYS_chdir, becoming.dir) != 0) give_up(becoming, Becoming::Step::folder);
  execvpe(becoming.argv[0], becoming.argv, becoming.envp);
  give_up(becoming, Becoming::Step::exec);
}

// Whether clone_vfork_into_cgroup() was found not to be there.
std::atomic<bool> clone3_refused{false};

// A stack for the child, with a guard page below it; room for what the C
// library's execvpe puts there (the words again, for a script).
class ChildStack {
 public:
  explicit ChildStack(std::size_t words)
      : size_(guard + 256 * 1024 + (words + 2) * sizeof(char*)),
        base_(mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0)) {
    if (base_ != MAP_FAILED) mprotect(base_, guard, PROT_NONE);
  }
  ~ChildStack() {
    if (base_ != MAP_FAILED) munmap(base_, size_);
  }
  ChildStack(const ChildStack&) = delete;
  ChildStack& operator=(const ChildStack&) = delete;

  [[nodiscard]] bool valid() const { return base_ != MAP_FAILED; }
  // Stacks grow down.
  [[nodiscard]] void* top() const { return static_cast<char*>(base_) + size_; }
  // Above the guard page, and how many bytes from there to the top.
  [[nodiscard]] void* lowest() const { return static_cast<char*>(base_) + guard; }
  [[nodiscard]] std::size_t usable() const { return size_ - guard; }

 private:
  static constexpr std::size_t guard = 4096;
  std::size_t size_;
  void* base_;
};

}  // namespace

std::vector<std::string> split_words(std::string_view command) {
  std::vector<std::string> words;
  std::size_t pos = 0;
  while (pos < command.size()) {
    const auto start = command.find_first_not_of(" \t", pos);
    if (start == std::string_view::npos) break;
    const auto end = command.find_first_of(" \t", start);
    words.emplace_back(command.substr(start, end - start));
    pos = end == std::string_view::npos ? command.size() : end;
  }
  return words;
}

std::expected<Child, std::string> spawn(const Launch& launch, pid_t* starting) {
  if (launch.argv.empty()) return std::unexpected("the script is empty");
  std::vector<std::string> argv_texts = launch.argv;
  std::vector<std::string> env_texts = environment_with(launch.extra_env);
  const auto argv = pointers(argv_texts);
  const auto envp = pointers(env_texts);
  Becoming becoming{.argv = argv.data(),
                    .envp = envp.data(),
                    .dir = launch.dir ? launch.dir->c_str() : nullptr,
                    .stdout_fd = launch.stdout_fd,
                    .stderr_fd = launch.stderr_fd,
                    .descriptor_limit = launch.descriptor_limit ? &*launch.descriptor_limit : nullptr,
                    .cgroup_fd = launch.cgroup_fd,
                    .parent = getpid(),
                    .starting = starting};
  const ChildStack stack(argv_texts.size());
  if (!stack.valid()) return std::unexpected(fmt::format("cannot make a stack to start it: {}", std::strerror(errno)));

  // No signal handler of this process may run in the child before exec.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  // The child shares our memory and this thread waits until it has
  // executed the program or ended. The pidfd comes with the child itself,
  // before anyone could reap it and its pid be taken again.
  int pidfd = -1;
  pid_t pid = -1;
  int clone_error = 0;
  // Into its cgroup as it is made where the kernel can, so that moving it
  // costs nothing more; else it moves itself there before it executes.
  if (launch.cgroup_fd >= 0 && !clone3_refused.load(std::memory_order_relaxed)) {
    becoming.cgroup_fd = -1;
    const auto cloned =
        clone_vfork_into_cgroup(become, &becoming, stack.lowest(), stack.usable(), launch.cgroup_fd, &pidfd);
    if (cloned) {
      pid = *cloned;
    } else {
      // A kernel without clone3, or older than its cgroup member, says so
      // again each time. Other refusals are told by the way that follows, in
      // its own words.
      if (cloned.error() == ENOSYS || cloned.error() == E2BIG) clone3_refused.store(true, std::memory_order_relaxed);
      becoming.cgroup_fd = launch.cgroup_fd;
    }
  }
  if (pid < 0) {
    pid = __clone(become, stack.top(), CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &becoming, &pidfd);
    clone_error = errno;
  }
  if (starting != nullptr) __atomic_store_n(starting, 0, __ATOMIC_RELEASE);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return std::unexpected(fmt::format("cannot fork: {}", std::strerror(clone_error)));
  // The child made its group before this thread went on.
  Pidfd process(pidfd);
  if (becoming.failed_step != Becoming::Step::none) {
    waitpid(pid, nullptr, 0);
    const char* reason = std::strerror(becoming.error);
    switch (becoming.failed_step) {
      case Becoming::Step::cgroup:
        return std::unexpected(fmt::format("cannot put {} into its cgroup: {}", launch.argv[0], reason));
      case Becoming::Step::streams:
        return std::unexpected(fmt::format("cannot give {} its standard streams: {}", launch.argv[0], reason));
      case Becoming::Step::folder:
        return std::unexpected(fmt::format("cannot start {} in {}: {}", launch.argv[0], *launch.dir, reason));
      case Becoming::Step::none:
      case Becoming::Step::exec: break;
    }
    return std::unexpected(fmt::format("cannot execute {}: {}", launch.argv[0], reason));
  }
  return Child{.pid = pid, .pidfd = std::move(process)};
}

std::optional<int> signal_number(std::string_view name) {
  if (name.starts_with("SIG")) name.remove_prefix(3);
  if (name.empty()) return std::nullopt;
  int number = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), number);
  if (error == std::errc{} && end == name.data() + name.size()) {
    if (number > 0 && number < NSIG) return number;
    return std::nullopt;
  }
  for (int signal = 1; signal < NSIG; ++signal) {
    const char* abbreviation = sigabbrev_np(signal);
    if (abbreviation != nullptr && name == abbreviation) return signal;
  }
  return std::nullopt;
}

int signal_group(const Child& child, bool leader_alive, int signal) {
  int error = child.pidfd.signal_group(signal, child.pid);
  // A leader that left its group (with setsid) is signalled on its own. Not
  // reaped yet, its pid is still its own, so getpgid() asks about it.
  if (leader_alive && (error != 0 || getpgid(child.pid) != child.pid)) {
    const int leader_error = child.pidfd.signal(signal);
    if (error != 0) error = leader_error;
  }
  return error;
}

namespace {

// The state letter, parent and group of a process, from /proc/<pid>/stat
// under `proc_fd`; nothing when it is gone.
struct Stat {
  char state = 0;
  pid_t parent = 0;
  pid_t group = 0;
};

std::optional<Stat> read_stat(int proc_fd, const char* pid) {
  const int fd = openat(proc_fd, fmt::format("{}/stat", pid).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[1024];
  const ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  if (got <= 0) return std::nullopt;
  const std::string_view line(text, static_cast<std::size_t>(got));
  // The name between parentheses may hold anything, parentheses too.
  const auto name_end = line.rfind(')');
  if (name_end == std::string_view::npos) return std::nullopt;
  Stat stat;
  long long parent = 0;
  long long group = 0;
  if (std::sscanf(std::string(line.substr(name_end + 1)).c_str(), " %c %lld %lld", &stat.state, &parent, &group) != 3) {
    return std::nullopt;
  }
  stat.parent = static_cast<pid_t>(parent);
  stat.group = static_cast<pid_t>(group);
  return stat;
}

}  // namespace

Remains group_remains(const Child& child, bool leader_alive, bool closely) {
  if (signal_group(child, leader_alive, 0) == ESRCH) return Remains{};
  if (!closely) return Remains{.any = true, .members = {}};
  Remains remains;
  const int proc_fd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* proc = proc_fd < 0 ? nullptr : fdopendir(proc_fd);
  if (proc == nullptr) {
    if (proc_fd >= 0) close(proc_fd);
    // Not to be looked at closely: what the kernel said is all there is.
    return Remains{.any = true, .members = {}};
  }
  const pid_t self = getpid();
  while (const dirent* entry = readdir(proc)) {
    pid_t pid = 0;
    const std::string_view name(entry->d_name);
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error != std::errc{} || end != name.data() + name.size()) continue;
    const bool leader = pid == child.pid;
    if (leader && !leader_alive) continue;
    const auto stat = read_stat(proc_fd, entry->d_name);
    if (!stat || (!leader && stat->group != child.pid)) continue;
    if (stat->state == 'Z' && stat->parent != self) continue;
    const int can = leader ? child.pidfd.signal(0) : (kill(pid, 0) == 0 ? 0 : errno);
    if (can == ESRCH) continue;
    remains.members.push_back(Member{.pid = pid, .signalable = can != EPERM});
  }
  closedir(proc);
  remains.any = !remains.members.empty();
  return remains;
}

std::string describe_wait_status(int wait_status) {
  if (WIFEXITED(wait_status)) return fmt::format("exited with status {}", WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    const int signal = WTERMSIG(wait_status);
    const char* description = sigdescr_np(signal);
    return fmt::format("killed by signal {} ({})", signal, description != nullptr ? description : "unknown");
  }
  return fmt::format("ended with wait status {}", wait_status);
}

}  // namespace zarn_proc_dev
