#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zarn_test {

struct ProcessResult {
  std::string out{};
  std::string err{};
  int exit_status = -1;  // -1 when ended by a signal
  int signal = 0;
  bool timed_out = false;
  std::chrono::steady_clock::duration elapsed{};
};

struct ProcessOptions {
  // Changes to the inherited environment: a value sets, nullopt unsets.
  std::map<std::string, std::optional<std::string>> env{};
  // Variables of the project that the child should not inherit.
  bool clear_project_env = true;
  std::chrono::seconds timeout{30};
  std::string stdin_text{};
  // When set, standard output goes to this file instead of being captured.
  std::optional<std::string> stdout_path{};
  // Standard error is a pseudo-terminal (its bytes are captured as `err`).
  bool stderr_terminal = false;
  // Standard output is a pipe whose reading end is already closed.
  bool stdout_closed_pipe = false;
  // Descriptors 0 to 2 to leave closed in the child.
  std::vector<int> closed_fds{};
  // argv[0] as the child sees it, when it should differ from the path run.
  std::optional<std::string> argv0{};
  // Signals the child starts with blocked, as some launchers leave them.
  std::vector<int> blocked_signals{};
  // Signals the child starts with ignored, as nohup leaves SIGHUP.
  std::vector<int> ignored_signals{};
  // Sends `signal` to the child once its standard error holds `err_holds`.
  struct SignalWhen {
    std::string err_holds;
    int signal = 0;
  };
  std::optional<SignalWhen> signal_when{};
  // Runs the child on one of the CPUs it may use.
  bool one_cpu = false;
  // The child's limit of address space (RLIMIT_AS), in bytes.
  std::optional<std::size_t> address_space_limit{};
};

// Runs a program to its end, capturing its output. A child that outlives the
// timeout is killed and reported as timed out.
ProcessResult run_process(const std::string& path, const std::vector<std::string>& args,
                          const ProcessOptions& options = {});

}  // namespace zarn_test

namespace zarn_test {

// A program running in the background for the length of a test; killed
// with SIGKILL if it still runs when the object goes.
class Background {
 public:
  Background(const std::string& path, const std::vector<std::string>& args, const ProcessOptions& options,
             const std::string& output_path);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  [[nodiscard]] int pid() const { return pid_; }
  // Sends a signal and waits for the end; returns the wait status, or -1 on
  // time-out. The bound only catches a hang, so it is generous: a loaded CI
  // machine can leave a process unscheduled for seconds.
  int stop(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // The wait status once it has ended by itself within the timeout, else -1.
  int wait(std::chrono::milliseconds timeout);

 private:
  int pid_ = -1;
  bool reaped_ = false;
};

// Waits until something accepts connections at `socket_path`.
bool wait_for_socket(const std::string& socket_path, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Whether a process with this pid exists (and is not a zombie).
bool process_alive(int pid);

// What the kernel says of a live process (state, signal masks, where it
// sleeps), for the message of a failed expectation.
std::string describe_process(int pid);

// The whole content of a file, or nothing when it cannot be read.
std::string read_file(const std::string& path);

// The "name=value" lines of a file (a placeholder's record), by name.
std::map<std::string, std::string> read_record(const std::string& path);

// For programs run under a fresh /tmp, which hides the checkout when it lies
// there: the suppressions file that TSAN_OPTIONS names, and TSAN_OPTIONS
// naming `reachable` in its place. Nothing when TSAN_OPTIONS names none.
struct MovedSuppressions {
  std::string file;
  std::string options;
};
std::optional<MovedSuppressions> tsan_suppressions_at(const std::string& reachable);

// The environment for this build's programs run by another user from
// `reachable`, a folder that user may enter: ThreadSanitizer's suppressions
// file, which a checkout in a private folder hides from that user, is copied
// there and named in TSAN_OPTIONS. Without suppressions, nothing changes.
std::map<std::string, std::optional<std::string>> other_user_env(const std::filesystem::path& reachable);

// Forks a child that runs `body` (it may _exit() to fail), then waits to be
// killed; returns its pid once `body` has run, -1 when it did not.
int fork_waiting_child(const std::function<void()>& body);

// A process held by a pidfd from the moment it is known to be the one meant:
// a signal sent through it never reaches a process that took its number
// later, as pids are soon taken again on a busy machine.
class PinnedProcess {
 public:
  // Pins `pid` if it runs and, when `parent` is given, is a child of `parent`.
  explicit PinnedProcess(int pid, std::optional<int> parent = std::nullopt);
  ~PinnedProcess();
  PinnedProcess(const PinnedProcess&) = delete;
  PinnedProcess& operator=(const PinnedProcess&) = delete;

  [[nodiscard]] bool pinned() const { return pidfd_ >= 0; }
  // Sends `signal`; false when nothing was pinned or it has ended.
  bool signal(int signal) const;

 private:
  int pidfd_ = -1;
};

// Whether a child of this process still runs: it has not ended, or it has
// ended but its parent has not reaped it (the child is not reaped here).
bool child_running(int pid);

}  // namespace zarn_test
