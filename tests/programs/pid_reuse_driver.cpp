// Runs zarn_proc_dev in a pid namespace of its own, where this driver can
// hand out a pid number again on purpose, and reports what became of the
// process that took the number. Run as root:
//
//   pid_reuse_driver SCENARIO DIR ZARN_PROC_DEV PLACEHOLDER
//
// Scenarios:
//   listener-gone             a socket's listener has ended and left a child
//                             holding it; its pid number now belongs to an
//                             unrelated process; an action clears the socket
//                             with kill_other
//   listener-gone-other-user  the same, the unrelated process of uid 65534
//   listener-outside          the socket's listener runs outside the namespace,
//                             where zarn_proc_dev cannot tell who it is
//   group-reused              an action's group empties while it is stopped
//                             and an unrelated group takes its number before
//                             the stop timeout
//
// Prints "key=value" lines: the service's state at the end and whether the
// unrelated process (stranger_alive) and the real holder (holder_alive)
// still run. Exits 0 when the scenario ran, 1 with a reason when it could
// not be set up.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "support/eventually.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"
#include "support/rpc_messages.hpp"
#include "support/unix_listener.hpp"
#include "zarn_proc_sdk/protocol/envelope.hpp"
#include "zarn_proc_sdk/protocol/json_read.hpp"
#include "zarn_proc_sdk/protocol/json_write.hpp"
#include "zarn_proc_sdk/protocol/methods.hpp"
#include "zarn_proc_sdk/protocol/service_records.hpp"

namespace {

using zarn_test::eventually;

namespace fs = std::filesystem;
namespace sdk = zarn_proc_sdk;
using namespace std::chrono_literals;

[[noreturn]] void give_up(const std::string& why) {
  std::fprintf(stdout, "setup failed: %s (%s)\n", why.c_str(), std::strerror(errno));
  std::fflush(stdout);
  std::exit(1);
}

pid_t child(const std::function<void()>& body) {
  const pid_t pid = zarn_test::fork_waiting_child(body);
  if (pid < 0) give_up("a child did not get ready");
  return pid;
}

// The next process forked gets `pid`.
void hand_out_next(pid_t pid) {
  const int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
  const std::string text = std::to_string(pid - 1);
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) give_up("ns_last_pid");
  close(fd);
}

class Server {
 public:
  Server(const fs::path& dir, const std::string& program) : socket_((dir / "run" / "rpc.sock").string()) {
    const auto output = (dir / "zarn_proc_dev.out").string();
    pid_ = fork();
    if (pid_ == 0) {
      const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      dup2(out, 1);
      dup2(out, 2);
      execl(program.c_str(), program.c_str(), "--socket", socket_.c_str(), "--startup-grace", "50", nullptr);
      _exit(127);
    }
    if (!zarn_test::wait_for_socket(socket_)) give_up("zarn_proc_dev did not start");
  }

  [[nodiscard]] pid_t pid() const { return pid_; }

  template <sdk::methods::Listed Method>
  std::optional<typename Method::Output> call(Method method, const typename Method::Input& params) {
    const auto body = zarn_test::body_of(
        zarn_test::raw_exchange(socket_, zarn_test::rpc_post(zarn_test::rpc_request(method, params, 1))));
    const auto response = sdk::json::read<sdk::JsonRpcResponse>(body);
    if (!response || !response->result) return std::nullopt;
    auto output = sdk::json::read<typename Method::Output>(response->result->text);
    if (!output) return std::nullopt;
    return std::move(*output);
  }

  void add(const std::string& service, const sdk::ActionSpec& spec) {
    if (!call(sdk::methods::action_set, sdk::ActionSetInput{.spec = spec}))
      give_up(std::string(sdk::methods::action_set.name));
    sdk::ServiceSpec config;
    config.name = service;
    config.actions = std::vector<std::string>{spec.name};
    const sdk::ServiceSetInput input{.config = {.context_name = "core", .service = config}};
    if (!call(sdk::methods::service_set, input)) give_up(std::string(sdk::methods::service_set.name));
  }

  std::optional<sdk::ServiceStatusOutput> status(const std::string& service) {
    return call(sdk::methods::service_status, sdk::ServiceStatusInput{.name = service});
  }

  // The state once it is none of `passing`, within 20 s.
  std::string settled_state(const std::string& service, std::initializer_list<std::string_view> passing) {
    std::string state;
    eventually([&] {
      const auto seen = status(service);
      state = seen ? seen->state.value_or("") : "";
      for (const auto& one : passing) {
        if (state == one) return false;
      }
      return !state.empty();
    });
    return state;
  }

  ~Server() {
    kill(pid_, SIGCONT);
    kill(pid_, SIGTERM);
    if (!eventually([this] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, 10s)) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  std::string socket_;
  pid_t pid_ = -1;
};

sdk::ActionSpec placeholder_action(const std::string& name, const std::string& placeholder) {
  auto spec = sdk::ActionSpec::create(name, placeholder + " serve");
  spec.interpreter = "exec";
  return spec;
}

int listener_gone(const fs::path& dir, const std::string& program, const std::string& placeholder,
                  bool stranger_of_other_user) {
  Server server(dir, program);
  const auto path = (dir / "taken.sock").string();
  // The listener binds and listens, leaves the socket to a child and ends.
  int holder_pipe[2];
  if (pipe(holder_pipe) != 0) give_up("pipe");
  const pid_t listener = fork();
  if (listener == 0) {
    if (zarn_test::listen_unix(path) < 0) _exit(1);
    const pid_t holder = fork();
    if (holder == 0) {
      for (;;) pause();
    }
    [[maybe_unused]] auto written = write(holder_pipe[1], &holder, sizeof holder);
    _exit(0);
  }
  close(holder_pipe[1]);
  pid_t holder = -1;
  if (read(holder_pipe[0], &holder, sizeof holder) != sizeof holder) give_up("the listener did not start");
  int status = 0;
  waitpid(listener, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) give_up("the listener failed");
  // The holder is ours now (this process is pid 1 of the namespace).
  hand_out_next(listener);
  const pid_t stranger = child([stranger_of_other_user] {
    if (stranger_of_other_user && (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)) {
      _exit(1);
    }
  });
  if (stranger != listener) give_up(fmt::format("pid {} went to {}, not {}", listener, stranger, listener));

  auto owner = placeholder_action("owner", placeholder);
  owner.kill_other = sdk::KillOther{.socket = {{path}}};
  owner.stop_timeout_ms = 300;
  server.add("svc", owner);
  if (!server.call(sdk::methods::service_restart, sdk::ServiceRestartInput{.name = "svc"})) {
    give_up(std::string(sdk::methods::service_restart.name));
  }
  const auto state = server.settled_state("svc", {"starting", "stopping"});
  std::this_thread::sleep_for(200ms);
  std::printf("state=%s\nstranger_alive=%d\nholder_alive=%d\n", state.c_str(),
              zarn_test::child_running(stranger) ? 1 : 0, kill(holder, 0) == 0 ? 1 : 0);
  kill(stranger, SIGKILL);
  waitpid(stranger, nullptr, 0);
  kill(holder, SIGKILL);
  return 0;
}

// The listener is the process that made the namespace.
int listener_outside(const fs::path& dir, const std::string& program, const std::string& placeholder) {
  Server server(dir, program);
  auto owner = placeholder_action("owner", placeholder);
  owner.kill_other = sdk::KillOther{.socket = {{(dir / "taken.sock").string()}}};
  server.add("svc", owner);
  if (!server.call(sdk::methods::service_restart, sdk::ServiceRestartInput{.name = "svc"})) {
    give_up(std::string(sdk::methods::service_restart.name));
  }
  std::printf("state=%s\n", server.settled_state("svc", {"starting", "stopping"}).c_str());
  return 0;
}

int group_reused(const fs::path& dir, const std::string& program, const std::string& placeholder) {
  Server server(dir, program);
  auto leader = placeholder_action("leader", placeholder);
  leader.stop_timeout_ms = 3000;
  server.add("svc", leader);
  if (!server.call(sdk::methods::service_restart, sdk::ServiceRestartInput{.name = "svc"})) {
    give_up(std::string(sdk::methods::service_restart.name));
  }
  if (server.settled_state("svc", {"starting"}) != "running") give_up("the service did not run");
  const auto group = static_cast<pid_t>(server.status("svc").value_or(sdk::ServiceStatusOutput{}).pid.value_or(0));
  if (group <= 0) give_up("no pid");
  // A member that outlives the leader and ignores the stop signal.
  const pid_t member = child([group] {
    signal(SIGTERM, SIG_IGN);
    if (setpgid(0, group) != 0) _exit(1);
  });
  if (getpgid(member) != group) give_up("the member did not join the group");

  if (!server.call(sdk::methods::service_stop, sdk::ServiceStopInput{.name = "svc"})) {
    give_up(std::string(sdk::methods::service_stop.name));
  }
  if (!eventually([&] { return kill(group, 0) != 0 && errno == ESRCH; })) give_up("the leader did not end");
  // While the manager is held still, the group empties and its number goes
  // to a new group.
  kill(server.pid(), SIGSTOP);
  kill(member, SIGKILL);
  waitpid(member, nullptr, 0);
  hand_out_next(group);
  const pid_t stranger = child([] { setsid(); });
  if (stranger != group || getpgid(stranger) != group) give_up(fmt::format("pid {} went to {}", group, stranger));
  kill(server.pid(), SIGCONT);

  const auto state = server.settled_state("svc", {"stopping"});
  // Past the stop timeout, when a SIGKILL to the old number would have been sent.
  std::this_thread::sleep_for(3500ms);
  std::printf("state=%s\nstranger_alive=%d\n", state.c_str(), zarn_test::child_running(stranger) ? 1 : 0);
  kill(stranger, SIGKILL);
  waitpid(stranger, nullptr, 0);
  return 0;
}

int run(const std::string& scenario, const fs::path& dir, const std::string& program, const std::string& placeholder) {
  if (scenario == "listener-gone") return listener_gone(dir, program, placeholder, false);
  if (scenario == "listener-gone-other-user") return listener_gone(dir, program, placeholder, true);
  if (scenario == "listener-outside") return listener_outside(dir, program, placeholder);
  if (scenario == "group-reused") return group_reused(dir, program, placeholder);
  std::fprintf(stderr, "unknown scenario %s\n", scenario.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: pid_reuse_driver SCENARIO DIR ZARN_PROC_DEV PLACEHOLDER\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const fs::path dir = argv[2];
  int outside = -1;
  if (std::string_view(argv[1]) == "listener-outside") {
    outside = zarn_test::listen_unix((dir / "taken.sock").string());
    if (outside < 0) give_up("listening outside");
  }
  if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) give_up("unshare");
  const pid_t first = fork();
  if (first < 0) give_up("fork");
  if (first > 0) {
    int status = 0;
    waitpid(first, &status, 0);
    std::printf("outside_alive=1\n");
    // Not through exit(): after unshare() this process may not start
    // threads, which a leak checker at exit would.
    std::fflush(stdout);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
  }
  // pid 1 of the namespace, with a /proc of its own.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) give_up("making mounts private");
  if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) give_up("mounting /proc");
  if (outside >= 0) close(outside);
  fs::create_directories(dir / "run");
  return run(argv[1], dir, argv[3], argv[4]);
}
