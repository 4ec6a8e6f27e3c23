#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarn_proc_dev/processes/pidfd.hpp"

// Starting and signalling the programs of actions.
namespace zarn_proc_dev {

struct Launch {
  std::vector<std::string> argv;                 // argv[0] is the program
  std::map<std::string, std::string> extra_env;  // added to the inherited environment
  std::optional<std::string> dir;                // working directory
  int stdout_fd = -1;                            // standard output goes here, and
  int stderr_fd = -1;                            // standard error here (neither is 0, 1 or 2)
  std::optional<rlimit> descriptor_limit;        // the limit the program starts with
  int cgroup_fd = -1;                            // the folder of the cgroup it starts in, or none
};

// The words of a command line, split at spaces and tabs. Nothing else is
// interpreted: no quotes, variables or globs.
[[nodiscard]] std::vector<std::string> split_words(std::string_view command);

// A process that spawn() started, and with it its process group.
struct Child {
  pid_t pid = 0;  // also the number of its group
  Pidfd pidfd;    // through which it and its group are signalled
};

// Starts the program in a process group of its own (and, with a
// `cgroup_fd`, in that cgroup, which the child joins before anything else,
// so that no instruction of the program runs outside), with standard input
// from /dev/null, every signal at its default disposition and none blocked.
// The process is killed if the thread that started it ends (with this
// process, or earlier). The calling thread waits until the program has been
// executed or could not be: the child shares this process's memory until
// then, as a vfork child does, so that starting costs the same however much
// memory the manager holds. Meanwhile `*starting` holds the child's pid
// (once the child has it; read it with an atomic load), for whoever must
// kill a start that hangs. Fails with the reason when the program cannot be
// executed.
[[nodiscard]] std::expected<Child, std::string> spawn(const Launch& launch, pid_t* starting = nullptr);

// The signal of a name such as "SIGTERM", "TERM" or "15".
[[nodiscard]] std::optional<int> signal_number(std::string_view name);

// Sends a signal to the process group of the child, and to the child as
// well when it has left the group (`leader_alive`: not reaped yet); never to
// another group that took the same number. 0 when any process got it, else
// the errno: ESRCH when none is left, EPERM when we may signal none of them.
int signal_group(const Child& child, bool leader_alive, int signal);

// A process of a child's group, as it was looked at.
struct Member {
  pid_t pid = 0;
  bool signalable = true;  // we may signal it
};

// What is left of a child's process group, and of the child itself while it
// is not reaped (`leader_alive`).
struct Remains {
  bool any = false;  // something is left
  // Looked at closely: each process that is left, by pid.
  std::vector<Member> members;
};

// What is left of the child's group. Without `closely` it only asks the
// kernel whether anything is left, zombies and all. With it, it reads /proc
// for the members one by one and leaves out the zombies that another
// process must reap: they can do nothing more, and only their parent can
// make them go. Our own zombies count until they are reaped.
[[nodiscard]] Remains group_remains(const Child& child, bool leader_alive, bool closely);

// "exited with status 3" or "killed by signal 9 (Killed)".
[[nodiscard]] std::string describe_wait_status(int wait_status);

}  // namespace zarn_proc_dev
