#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Starting and signalling the programs of actions.
namespace zarn_proc_dev {

struct Launch {
  std::vector<std::string> argv;                 // argv[0] is the program
  std::map<std::string, std::string> extra_env;  // added to the inherited environment
  std::optional<std::string> dir;                // working directory
  std::filesystem::path log;                     // standard output and error are appended here
};

// The words of a command line, split at spaces and tabs. Nothing else is
// interpreted: no quotes, variables or globs.
[[nodiscard]] std::vector<std::string> split_words(std::string_view command);

// Starts the program in a process group of its own, with standard input
// from /dev/null. The process is killed if this process dies. Fails with the
// reason when the program cannot be executed.
[[nodiscard]] std::expected<pid_t, std::string> spawn(const Launch& launch);

// The signal of a name such as "SIGTERM", "TERM" or "15".
[[nodiscard]] std::optional<int> signal_number(std::string_view name);

// Sends a signal to the process group that spawn() created.
void signal_group(pid_t pid, int signal);

// "exited with status 3" or "killed by signal 9 (Killed)".
[[nodiscard]] std::string describe_wait_status(int wait_status);

}  // namespace zarn_proc_dev
