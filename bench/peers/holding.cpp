#include "bench/peers/holding.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <linux/sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "bench/peers/bench_error.hpp"
#include "bench/peers/proc_readings.hpp"

namespace zarn_bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto end_bound = 10s;

// The mount point of the cgroup2 hierarchy, from mountinfo, or "".
fs::path cgroup2_mount() {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    const auto separator = line.find(" - ");
    if (separator == std::string::npos || line.compare(separator + 3, 8, "cgroup2 ") != 0) continue;
    std::istringstream fields(line.substr(0, separator));
    std::string skip;
    std::string mount_point;
    fields >> skip >> skip >> skip >> skip >> mount_point;
    // Mount points escape space, tab, newline and backslash in octal.
    std::string path;
    for (std::size_t i = 0; i < mount_point.size(); ++i) {
      if (mount_point[i] == '\\' && i + 3 < mount_point.size()) {
        path += static_cast<char>(std::stoi(mount_point.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        path += mount_point[i];
      }
    }
    return path;
  }
  return {};
}

// Our own cgroup in the cgroup2 hierarchy ("/..."), or "".
std::string own_cgroup() {
  std::ifstream in("/proc/self/cgroup");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("0::")) return line.substr(3);
  return {};
}

bool write_text(const fs::path& file, std::string_view text) {
  const int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return written;
}

bool populated(const fs::path& cgroup) {
  std::ifstream in(cgroup / "cgroup.events");
  if (!in) return false;  // removed already
  for (std::string line; std::getline(in, line);)
    if (line == "populated 0") return false;
  return true;
}

// Removes a cgroup and every cgroup below it (a manager makes its own
// there); a cgroup is a folder whose files go with it.
void remove_cgroup_tree(const fs::path& cgroup) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(cgroup, error))
    if (fs::is_directory(entry.symlink_status())) remove_cgroup_tree(entry.path());
  if (rmdir(cgroup.c_str()) != 0 && errno != ENOENT) fail_with_errno("removing the cgroup " + cgroup.string());
}

// Reaps every child that has ended; the count reaped.
int reap() {
  int reaped = 0;
  while (waitpid(-1, nullptr, WNOHANG) > 0) ++reaped;
  return reaped;
}

bool has_children() {
  siginfo_t info{};
  return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// What the child needs, made before it exists: it allocates nothing.
struct Prepared {
  explicit Prepared(const Launch& launch) : launch_(launch) {
    for (auto& argument : launch_.argv) argv.push_back(argument.data());
    argv.push_back(nullptr);
    for (auto& entry : launch_.env) envp.push_back(entry.data());
    envp.push_back(nullptr);
  }
  Launch launch_;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

// In the child: a session of its own, the signals as a fresh program has
// them, then the program. Only async-signal-safe calls.
[[noreturn]] void become(const Prepared& prepared, int report) {
  sigset_t none;
  sigemptyset(&none);
  for (const int signal_number : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD})
    std::signal(signal_number, SIG_DFL);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  setsid();
  int step = 1;
  const int in = open("/dev/null", O_RDONLY);
  const int out = open(prepared.launch_.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in >= 0 && out >= 0 && dup2(in, 0) == 0 && dup2(out, 1) == 1 && dup2(out, 2) == 2 &&
      chdir(prepared.launch_.cwd.c_str()) == 0) {
    if (in > 2) close(in);
    if (out > 2) close(out);
    // Nothing of the benchmark's goes with it: every descriptor above 2
    // closes at exec.
    syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    step = 2;
    execve(prepared.argv[0], prepared.argv.data(), prepared.envp.data());
  }
  const int failure[2] = {step, errno};
  (void)!write(report, failure, sizeof failure);
  _exit(127);
}

// clone3 with a pidfd, into `cgroup` when it is a descriptor; the child's
// pid in the parent, 0 in the child, -1 with errno.
pid_t clone_into(int cgroup, int* pidfd) {
  clone_args args{};
  args.flags = CLONE_PIDFD | (cgroup >= 0 ? CLONE_INTO_CGROUP : 0);
  args.pidfd = reinterpret_cast<std::uint64_t>(pidfd);
  args.exit_signal = SIGCHLD;
  args.cgroup = cgroup >= 0 ? static_cast<std::uint64_t>(cgroup) : 0;
  return static_cast<pid_t>(syscall(SYS_clone3, &args, sizeof args));
}

// Whether a child can be born in `cgroup`: the kernel takes CLONE_INTO_CGROUP
// there and has cgroup.kill.
bool can_hold_in(const fs::path& cgroup) {
  if (!fs::exists(cgroup / "cgroup.kill")) return false;
  const int folder = open(cgroup.c_str(), O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return false;
  int pidfd = -1;
  const pid_t child = clone_into(folder, &pidfd);
  if (child == 0) _exit(0);
  close(folder);
  if (child < 0) return false;
  close(pidfd);
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::unique_ptr<Holding> Holding::open(const fs::path& note) {
  // Whatever the managers leave behind when they end comes to us, so that
  // none of it escapes into the machine's init.
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) fail_with_errno("becoming a subreaper");
  fs::path cgroup;
  const auto mount = cgroup2_mount();
  const auto own = own_cgroup();
  if (geteuid() == 0 && !mount.empty() && !own.empty()) {
    const auto wanted = mount / fs::path(own).relative_path() / fmt::format("zarn-bench-peers-{}", getpid());
    if (mkdir(wanted.c_str(), 0755) == 0) {
      if (can_hold_in(wanted))
        cgroup = wanted;
      else
        rmdir(wanted.c_str());
    }
  }
  {
    std::ofstream out(note);
    out << cgroup.string() << '\n';
  }
  return std::unique_ptr<Holding>(new Holding(cgroup));
}

Holding::Holding(fs::path cgroup) : cgroup_(std::move(cgroup)) {}

Holding::~Holding() {
  try {
    close();
  } catch (const BenchError& error) {
    fmt::print(stderr, "proc_dev_peers: {}\n", error.what());
  }
}

void Holding::close() {
  const std::lock_guard lock(mutex_);
  if (closed_) return;
  closed_ = true;
  end_all_locked();
  if (!cgroup_.empty()) remove_cgroup_tree(cgroup_);
}

std::string Holding::description() const {
  return cgroup_.empty() ? "each manager's run among the benchmark's descendants (it is their subreaper)"
                         : fmt::format("each manager's run in a cgroup of its own below {}", cgroup_.string());
}

Started Holding::start(const Launch& launch) {
  const std::lock_guard lock(mutex_);
  if (closed_) throw BenchError("the benchmark is ending");
  const Prepared prepared(launch);
  int folder = -1;
  if (!cgroup_.empty()) {
    const auto run = cgroup_ / fmt::format("run-{}", ++made_);
    if (mkdir(run.c_str(), 0755) != 0) fail_with_errno("making the cgroup " + run.string());
    runs_.push_back(run);
    folder = ::open(run.c_str(), O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) fail_with_errno("opening the cgroup " + run.string());
  }
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) fail_with_errno("making a pipe");
  Started started{.before = Clock::now()};
  started.pid = clone_into(folder, &started.pidfd);
  if (started.pid == 0) become(prepared, report[1]);
  const int error = errno;
  if (folder >= 0) ::close(folder);
  ::close(report[1]);
  if (started.pid < 0) {
    ::close(report[0]);
    errno = error;
    fail_with_errno("starting " + launch.argv[0]);
  }
  // The report's end closes at the exec: nothing read, it runs.
  int failure[2] = {0, 0};
  const ssize_t got = read(report[0], failure, sizeof failure);
  ::close(report[0]);
  if (got > 0) {
    waitpid(started.pid, nullptr, 0);
    ::close(started.pidfd);
    throw BenchError(fmt::format("cannot {} {}: {}", failure[0] == 2 ? "execute" : "prepare to execute", launch.argv[0],
                                 std::strerror(failure[1])));
  }
  return started;
}

void Holding::end_all() {
  const std::lock_guard lock(mutex_);
  end_all_locked();
}

void Holding::end_all_locked() {
  if (cgroup_.empty())
    end_descendants();
  else
    end_in_cgroups();
}

void Holding::end_in_cgroups() {
  for (const auto& run : runs_)
    if (fs::exists(run) && !write_text(run / "cgroup.kill", "1")) fail_with_errno("killing " + run.string());
  const auto deadline = Clock::now() + end_bound;
  for (const auto& run : runs_) {
    while (populated(run)) {
      reap();
      if (Clock::now() > deadline) throw BenchError(run.string() + " still holds processes after 10 s");
      std::this_thread::sleep_for(1ms);
    }
  }
  reap();
  for (const auto& run : runs_) remove_cgroup_tree(run);
  runs_.clear();
}

void Holding::end_descendants() {
  const auto deadline = Clock::now() + end_bound;
  for (;;) {
    const auto left = descendants(getpid());
    const std::set<pid_t> tree(left.begin(), left.end());
    reap();
    if (left.empty() && !has_children()) return;
    if (Clock::now() > deadline) throw BenchError(fmt::format("{} processes outlived their end by 10 s", left.size()));
    // By pidfd: a number that was handed out again meanwhile is not hit.
    for (const pid_t pid : left) {
      const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
      if (pidfd < 0) continue;
      // Still below us once the pidfd holds it, or a stranger that got the number.
      const auto parent = parent_of(pid);
      if (parent && (*parent == getpid() || tree.contains(*parent)))
        syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
      ::close(pidfd);
    }
    std::this_thread::sleep_for(1ms);
  }
}

}  // namespace zarn_bench
