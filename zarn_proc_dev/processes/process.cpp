#include "zarn_proc_dev/processes/process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>

#include <fmt/format.h>

extern char** environ;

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

// What the child tells through the report pipe when it cannot become the program.
struct Report {
  enum class Step : int { streams, folder, exec } step;
  int error;
};

// In the child: reports the failed step and ends.
[[noreturn]] void give_up(int report_fd, Report::Step step) {
  const Report report{step, errno};
  [[maybe_unused]] auto written = write(report_fd, &report, sizeof report);
  _exit(127);
}

// In the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void become(const Launch& launch, char* const* argv, char* const* envp, int report_fd, pid_t parent) {
  setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Nothing of what this process inherited or set up reaches the program:
  // ignored signals stay ignored across exec, a blocked mask stays blocked.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) sigaction(signal, &default_action, nullptr);
  if (launch.descriptor_limit) setrlimit(RLIMIT_NOFILE, &*launch.descriptor_limit);
  if (getppid() != parent) _exit(127);
  const int null_fd = open("/dev/null", O_RDONLY);
  if (null_fd < 0 || dup2(null_fd, STDIN_FILENO) < 0 || dup2(launch.stdout_fd, STDOUT_FILENO) < 0 ||
      dup2(launch.stderr_fd, STDERR_FILENO) < 0) {
    give_up(report_fd, Report::Step::streams);
  }
  // Nothing of the server (its sockets above all) reaches the program.
  if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 65536; ++fd) {
      if (fd != report_fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (launch.dir && chdir(launch.dir->c_str()) != 0) give_up(report_fd, Report::Step::folder);
  execvpe(argv[0], argv, envp);
  give_up(report_fd, Report::Step::exec);
}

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

std::expected<Child, std::string> spawn(const Launch& launch) {
  if (launch.argv.empty()) return std::unexpected("the script is empty");
  std::vector<std::string> argv_texts = launch.argv;
  std::vector<std::string> env_texts = environment_with(launch.extra_env);
  const auto argv = pointers(argv_texts);
  const auto envp = pointers(env_texts);

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0)
    return std::unexpected(fmt::format("cannot create a pipe: {}", std::strerror(errno)));

  // No signal handler of this process may run in the child before exec.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, &previous);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) become(launch, argv.data(), envp.data(), report[1], parent);
  const int fork_error = errno;
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  // Also here, so that the group exists before anyone signals it.
  if (pid > 0) setpgid(pid, pid);
  close(report[1]);
  if (pid < 0) {
    close(report[0]);
    return std::unexpected(fmt::format("cannot fork: {}", std::strerror(fork_error)));
  }
  // The report pipe closes on a successful exec; otherwise it says what failed.
  Report failed{};
  ssize_t got = 0;
  do {
    got = read(report[0], &failed, sizeof failed);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  if (got > 0) {
    waitpid(pid, nullptr, 0);
    const char* reason = std::strerror(failed.error);
    switch (failed.step) {
      case Report::Step::streams:
        return std::unexpected(fmt::format("cannot give {} its standard streams: {}", launch.argv[0], reason));
      case Report::Step::folder:
        return std::unexpected(fmt::format("cannot start {} in {}: {}", launch.argv[0], *launch.dir, reason));
      case Report::Step::exec: break;
    }
    return std::unexpected(fmt::format("cannot execute {}: {}", launch.argv[0], reason));
  }
  // Not reaped yet, the child cannot have given its pid to another process.
  auto pidfd = Pidfd::open(pid);
  if (!pidfd) {
    const int error = pidfd.error();
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return std::unexpected(fmt::format("cannot open a pidfd of pid {}: {}", pid, std::strerror(error)));
  }
  return Child{.pid = pid, .pidfd = std::move(*pidfd)};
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

Remains group_remains(const Child& child, bool leader_alive) {
  switch (signal_group(child, leader_alive, 0)) {
    case 0: return Remains::processes;
    case EPERM: return Remains::processes_we_cannot;
    default: return Remains::nothing;
  }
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
