/*
 * Starts programs for the tests and watches them, mostly through fork, exec and /proc. One path
 * runs a program to its end, feeding its input and gathering its output under a deadline; the
 * other leaves it running with its output appended to a file until it is stopped or its owner is
 * destroyed. Both build arguments and environment before the fork and finish in the same child
 * step, which sets descriptors, signals and limits before execve. The remaining helpers wait for
 * sockets, hold on to processes by pidfd, and read the records and /proc files that tests compare
 * or print.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace zarn_test {
namespace {

// In a child between fork and exec: the mask it starts its program with.
void block_signals(const std::vector<int>& signals) {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : signals) sigaddset(&set, signal);
  // Replaces the inherited mask rather than adding to it, and the mask survives exec: an empty
  // list starts the program with nothing blocked.
  sigprocmask(SIG_SETMASK, &set, nullptr);
}

// In a child between fork and exec: the CPU and memory it may use.
void limit(const ProcessOptions& options) {
  if (options.one_cpu) {
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
      // Takes the lowest CPU already allowed, since CPU 0 may be outside the set: with 2 and 3
      // allowed, it picks 2.
      int first = 0;
      while (!CPU_ISSET(first, &cpus)) ++first;
      CPU_ZERO(&cpus);
      CPU_SET(first, &cpus);
      sched_setaffinity(0, sizeof cpus, &cpus);
    }
  }
  if (options.address_space_limit) {
    // Sets the soft and the hard limit alike, so an unprivileged program cannot raise its own
    // bound again.
    const rlimit bound{*options.address_space_limit, *options.address_space_limit};
    setrlimit(RLIMIT_AS, &bound);
  }
}

// In a child between fork and exec, once its standard descriptors are set:
// the rest of what `options` asks for, then the program.
[[noreturn]] void become(const std::string& path, const std::vector<char*>& argv, const std::vector<char*>& envp,
                         const ProcessOptions& options) {
  // Comes after the standard descriptors are in place, so listing 0, 1 or 2 starts the program
  // without that one.
  for (const int fd : options.closed_fds) close(fd);
  block_signals(options.blocked_signals);
  for (const int ignored : options.ignored_signals) signal(ignored, SIG_IGN);
  limit(options);
  // Ignored signals stay ignored across exec, so a test process that ignores SIGPIPE would
  // otherwise pass that on. Standing after the loop, this also overrides SIGPIPE in
  // ignored_signals.
  signal(SIGPIPE, SIG_DFL);
  execve(path.c_str(), argv.data(), envp.data());
  // Reached only if execve fails. 127 is the shell's status for a command not found, and _exit
  // skips the exit handlers and stdio buffers copied from the test process.
  _exit(127);
}

// Later steps win: the inherited variables, less the ZARN_ ones if asked, then options.env, where
// an entry without a value removes the variable. A ZARN_ variable given in options.env therefore
// survives clear_project_env.
std::vector<std::string> child_environment(const ProcessOptions& options) {
  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const auto equals = text.find('=');
    if (equals == std::string::npos) continue;
    const std::string name = text.substr(0, equals);
    if (options.clear_project_env && name.rfind("ZARN_", 0) == 0) continue;
    env[name] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : options.env) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  std::vector<std::string> flat;
  for (const auto& [name, value] : env) flat.push_back(name + "=" + value);
  return flat;
}

// What a process that has not ended in time is doing, thread by thread: its
// state letter, the kernel function it waits in and its system call, for the
// failure message.
std::string what_it_is_doing(pid_t pid) {
  std::string said = "[not ended in time:\n" + describe_process(pid) + "threads (state, waiting in, system call):";
  std::error_code error;
  const auto tasks = fmt::format("/proc/{}/task", pid);
  // With the error code given, a process that is already gone yields an empty listing here instead
  // of an exception.
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    const auto stat = read_file((task.path() / "stat").string());
    // The thread name stands in parentheses and may itself hold spaces or parentheses, so the last
    // ") " marks its end: in "42 (a) b) S 1" the state is S.
    const auto end_of_name = stat.rfind(") ");
    const char state = end_of_name == std::string::npos ? '?' : stat[end_of_name + 2];
    auto syscall = read_file((task.path() / "syscall").string());
    // Keeps the call number and drops its arguments; a text without a space, such as "running",
    // stays whole.
    if (const auto space = syscall.find(' '); space != std::string::npos) syscall.resize(space);
    while (!syscall.empty() && syscall.back() == '\n') syscall.pop_back();
    said += fmt::format(" {} {} {} {};", task.path().filename().string(), state,
                        read_file((task.path() / "wchan").string()), syscall);
  }
  return said + "]\n";
}

// The pointers lead into `texts`, which must outlive them unchanged up to execve. The closing null
// is the end mark that execve needs.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

}  // namespace

ProcessResult run_process(const std::string& path, const std::vector<std::string>& args,
                          const ProcessOptions& options) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the program from inheriting the raw pipe ends; the dup2 copies do not
  // carry the flag. If it kept the write end of its own stdin, it would never see the end of its
  // input.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> argv_texts{options.argv0.value_or(path)};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  auto env_texts = child_environment(options);
  auto argv = pointers(argv_texts);
  auto envp = pointers(env_texts);

  int terminal = -1;  // the pseudo-terminal's master side
  std::string terminal_name;
  if (options.stderr_terminal) {
    terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0) throw std::runtime_error("no pty");
    terminal_name = ptsname(terminal);
    close(err_pipe[0]);
    // From here the terminal's two sides stand in for the stderr pipe, so the child setup and the
    // poll loop need no case of their own.
    err_pipe[0] = terminal;
    // Held open here too, so that the master sees no hang-up before the child has it.
    close(err_pipe[1]);
    err_pipe[1] = open(terminal_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  int dead_pipe[2] = {-1, -1};
  if (options.stdout_closed_pipe) {
    if (pipe2(dead_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // With the last reader gone, a write to this pipe raises SIGPIPE, or fails with EPIPE where
    // that signal is ignored.
    close(dead_pipe[0]);
  }
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    // A closed pipe takes precedence over a file. In both cases nothing keeps out_pipe's write end
    // after exec, so the loop below soon reads its end and result.out stays empty.
    if (options.stdout_closed_pipe) {
      dup2(dead_pipe[1], 1);
    } else if (options.stdout_path) {
      const int fd = open(options.stdout_path->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
    } else {
      dup2(out_pipe[1], 1);
    }
    dup2(err_pipe[1], 2);
    become(path, argv, envp, options);
  }
  if (dead_pipe[1] >= 0) close(dead_pipe[1]);
  // The parent must drop the child's ends: while it held a write end itself, reading that pipe
  // would never come to an end.
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (!options.stderr_terminal) close(err_pipe[1]);
  if (!options.stdin_text.empty()) {
    [[maybe_unused]] auto written = write(in_pipe[1], options.stdin_text.data(), options.stdin_text.size());
  }
  // Closed even when there was no text, so that the program reads end of input instead of waiting.
  close(in_pipe[1]);

  ProcessResult result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  // A terminal never ends by itself while this process holds it; it is drained below.
  int open_count = options.stderr_terminal ? 1 : 2;
  const auto deadline = start + options.timeout;
  bool signal_sent = false;
  while (open_count > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The loop ends when the counted streams close, not when the program exits, so a descendant
    // holding a pipe can also run into this deadline. Less than a millisecond left counts as none.
    if (left.count() <= 0) {
      result.err += what_it_is_doing(pid);
      kill(pid, SIGKILL);
      result.timed_out = true;
      break;
    }
    const int ready = poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      // poll skips negative descriptors, which is how finished streams drop out. A hang-up sets
      // revents too, and the read then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char chunk[4096];
      const ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        sinks[i]->append(chunk, static_cast<std::size_t>(n));
        // Searches everything gathered so far, so a text split between two reads is still found;
        // the flag keeps the signal from being sent twice.
        if (options.signal_when && !signal_sent &&
            result.err.find(options.signal_when->err_holds) != std::string::npos) {
          kill(pid, options.signal_when->signal);
          signal_sent = true;
        }
      } else {
        if (fds[i].fd != terminal) close(fds[i].fd);
        fds[i].fd = -1;
        // The terminal was never counted in open_count, so its end must not lower the count.
        if (!(options.stderr_terminal && i == 1)) --open_count;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (options.stderr_terminal) {
    // The child is reaped, so this may be the last hold on the terminal's slave side. Once no
    // process has it open, reads give what is still buffered and then fail, which ends the drain.
    close(err_pipe[1]);
    char chunk[4096];
    ssize_t n = 0;
    while ((n = read(terminal, chunk, sizeof chunk)) > 0) result.err.append(chunk, static_cast<std::size_t>(n));
    close(terminal);
  }
  // After a timeout streams may still be open; finished ones are already -1, and the terminal was
  // closed above.
  for (auto& fd : fds) {
    if (fd.fd >= 0 && fd.fd != terminal) close(fd.fd);
  }
  result.elapsed = std::chrono::steady_clock::now() - start;
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace zarn_test

namespace zarn_test {

// Returns right after the fork, without waiting for the program to be ready; a failed execve shows
// up later as exit status 127. Output is appended, so a second start with the same file keeps what
// the first one wrote.
Background::Background(const std::string& path, const std::vector<std::string>& args, const ProcessOptions& options,
                       const std::string& output_path) {
  std::vector<std::string> argv_texts{options.argv0.value_or(path)};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  auto env_texts = child_environment(options);
  auto argv = pointers(argv_texts);
  auto envp = pointers(env_texts);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    const int null_fd = open("/dev/null", O_RDONLY);
    const int out = open(output_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(null_fd, 0);
    dup2(out, 1);
    dup2(out, 2);
    for (const int fd : {null_fd, out}) {
      // If the test process had a standard descriptor closed, open may have returned that very
      // number, which must then stay open for the program.
      if (fd > 2) close(fd);
    }
    become(path, argv, envp, options);
  }
}

Background::~Background() {
  // Once reaped, the pid may belong to another process, so it must no longer be signalled.
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

// Returns the raw wait status, not the exit code: exit(3) gives 768, death by SIGKILL gives 9. -1
// means not ended in time or already reaped. The process is checked at least once, even with a
// zero timeout.
int Background::wait(std::chrono::milliseconds timeout) {
  if (reaped_) return -1;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      return status;
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// On a timeout the process is left running, with its state printed to stderr; the destructor still
// kills it.
int Background::stop(int signal, std::chrono::milliseconds timeout) {
  if (reaped_) return -1;
  kill(pid_, signal);
  const int status = wait(timeout);
  if (status == -1) std::fputs(what_it_is_doing(pid_).c_str(), stderr);
  return status;
}

bool wait_for_socket(const std::string& socket_path, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    // Connecting proves that a server is listening; the socket's file alone could be left over
    // from one that has ended.
    const bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    if (connected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool process_alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  const auto close_paren = text.rfind(')');
  // A zombie counts as ended, though its /proc entry remains until it is reaped: "42 (sh) Z 1"
  // gives false.
  return close_paren != std::string::npos && close_paren + 2 < text.size() && text[close_paren + 2] != 'Z';
}

// A pidfd keeps referring to the same process even if its number is reused. With `parent` given, a
// process whose parent differs is let go again, and signal() then returns false.
PinnedProcess::PinnedProcess(int pid, std::optional<int> parent) {
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd_ < 0 || !parent) return;
  // Read while the pidfd holds the process, /proc/<pid> is its own if it
  // still runs once read.
  const auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto end_of_name = stat.rfind(") ");
  int read_parent = -1;
  if (end_of_name != std::string::npos) std::sscanf(stat.c_str() + end_of_name + 2, "%*c %d", &read_parent);
  // Signal 0 delivers nothing but fails once the process has been reaped. Until then its number
  // cannot be reused, so success here shows that the stat text was its own.
  if (read_parent != *parent || !signal(0)) {
    close(pidfd_);
    pidfd_ = -1;
  }
}

PinnedProcess::~PinnedProcess() {
  if (pidfd_ >= 0) close(pidfd_);
}

bool PinnedProcess::signal(int signal) const {
  return pidfd_ >= 0 && syscall(SYS_pidfd_send_signal, pidfd_, signal, nullptr, 0) == 0;
}

std::string describe_process(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string report;
  for (std::string line; std::getline(status, line);) {
    // The signal lines show which signals are pending, blocked, ignored or caught, and so why one
    // had no effect.
    if (line.starts_with("State:") || line.starts_with("Sig") || line.starts_with("ShdPnd:")) report += line + "\n";
  }
  report += "wchan: " + read_file("/proc/" + std::to_string(pid) + "/wchan") + "\n";
  return report;
}

// Splits at the first '=', so values may contain more of them; a repeated name keeps its last
// value. A missing file gives an empty map, which lets callers poll for it.
std::map<std::string, std::string> read_record(const std::string& path) {
  std::map<std::string, std::string> fields;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const auto equals = line.find('=');
    if (equals != std::string::npos) fields[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return fields;
}

std::optional<MovedSuppressions> tsan_suppressions_at(const std::string& reachable) {
  const char* options = std::getenv("TSAN_OPTIONS");
  if (options == nullptr) return std::nullopt;
  const std::string text = options;
  const std::string key = "suppressions=";
  const auto at = text.find(key);
  if (at == std::string::npos) return std::nullopt;
  const auto from = at + key.size();
  // Without a following ':' the path runs to the end. "a=1:suppressions=/x/s:b=2" with `reachable`
  // /t/s gives the file /x/s and the options "a=1:suppressions=/t/s:b=2".
  const auto to = std::min(text.find(':', from), text.size());
  return MovedSuppressions{text.substr(from, to - from), text.substr(0, from) + reachable + text.substr(to)};
}

std::map<std::string, std::optional<std::string>> other_user_env(const std::filesystem::path& reachable) {
  const auto copy = reachable / "tsan.supp";
  const auto suppressions = tsan_suppressions_at(copy.string());
  if (!suppressions) return {};
  std::filesystem::copy_file(suppressions->file, copy, std::filesystem::copy_options::overwrite_existing);
  // copy_file takes over the source's mode, which may shut other users out, so reading is opened
  // to them explicitly.
  std::filesystem::permissions(copy, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                         std::filesystem::perms::group_read | std::filesystem::perms::others_read);
  return {{"TSAN_OPTIONS", suppressions->options}};
}

// A file that cannot be opened reads as empty, the same as an empty one. It is read to its end
// rather than by size, as /proc files report a size of 0.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  // The file of a process in /proc that ends while it is read fails the read
  // (ESRCH), and the file buffer throws that.
  try {
    return {std::istreambuf_iterator<char>(in), {}};
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

// Returns once `body` has finished in the child, which then sleeps until a signal ends it; the
// caller must kill and reap it. -1 means that no child is left.
int fork_waiting_child(const std::function<void()>& body) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    body();
    [[maybe_unused]] auto written = write(ready[1], "x", 1);
    for (;;) pause();
  }
  // Without this, the read below would wait forever if the child died before writing; now it
  // returns 0 and the child is reaped.
  close(ready[1]);
  char byte = 0;
  const bool ready_now = pid > 0 && read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  if (pid > 0 && !ready_now) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return ready_now ? pid : -1;
}

bool child_running(int pid) {
  siginfo_t info{};
  // WNOWAIT leaves an ended child to be reaped by the caller. With WNOHANG, si_pid stays 0 while
  // the child has not ended; a pid that is not a child fails the call and gives false.
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

}  // namespace zarn_test
