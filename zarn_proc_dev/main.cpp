// zarn_proc_dev: a small process manager for development and tests. It
// speaks the JSON-RPC methods that zarn_books uses and really runs the
// actions of a service.
#include <linux/prctl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <bits/types/sigset_t.h>
#include <fmt/format.h>
#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zarn_books/version.hpp"
#include "zarn_command_line/standard_descriptors.hpp"
#include "zarn_command_line/usage.hpp"
#include "zarn_proc_dev/logs/action_log.hpp"
#include "zarn_proc_dev/logs/say.hpp"
#include "zarn_proc_dev/paths/private_folder.hpp"
#include "zarn_proc_dev/processes/cgroup_watch.hpp"
#include "zarn_proc_dev/processes/manager_cgroup.hpp"
#include "zarn_proc_dev/server/listener.hpp"
#include "zarn_proc_dev/server/rpc_handler.hpp"
#include "zarn_proc_dev/supervision/action_runner.hpp"
#include "zarn_proc_dev/supervision/supervisor.hpp"
#include "zarn_proc_dev/waiting/duration.hpp"
#include "zarn_proc_sdk/protocol/socket_location.hpp"
#include "zarn_text/escape.hpp"

namespace {

namespace asio = boost::asio;
using namespace zarn_proc_dev;

constexpr auto description = R"(zarn_proc_dev: a process manager for development and tests.

It listens on a Unix socket (by default where zarn_books looks for zarn_proc:
$ZARN_PROC_SOCKET, else $ZARN_SOCKET_DIR/zarn_proc/rpc.sock, else
$HOME/zarn/var/sockets/zarn_proc/rpc.sock) and answers the JSON-RPC 2.0
methods action.set, service.set, service.restart, service.stop and
service.status over HTTP/1.1. Only its own user and root may connect.

service.restart runs each action's script, split into words and executed
directly (no shell), in a process group of its own, with the action's env
added to the environment. Where the kernel lets it, each start is also held
in a cgroup of its own, which keeps every process the program starts, even
one that leaves its process group. It acts on retry policies, start timeouts, health
checks, kill_other sockets and service dependencies; see zarn_proc_dev(1).
Output goes to one log per action in the folder "state" beside the socket.
service.stop sends each action's processes its stop_signal (SIGTERM by
default), waits stop_timeout_ms (5000 by default), then kills them.

On SIGINT, SIGTERM or SIGHUP it stops every action and removes its socket.)";

// Reaps every child that has ended, for as long as the server runs.
asio::awaitable<void> reap_children(asio::signal_set& children, Supervisor& supervisor) {
  for (;;) {
    boost::system::error_code ec;
    co_await children.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    supervisor.reap_children();
  }
}

// The end of the manager, begun once: by the first signal, or by a part of
// the server that can no longer do its work (the acceptor gave up, or a
// loop ended by an exception), which must not leave the manager running
// deaf. Either way every action is stopped and the socket removed; a
// signal during the end kills what is left. The exit status is 0 after a
// signal, 1 after a failure.
class Ending {
 public:
  Ending(asio::io_context& io, Listener& listener, Supervisor& supervisor, std::filesystem::path socket_path)
      : io_(io), listener_(listener), supervisor_(supervisor), socket_path_(std::move(socket_path)) {}

  // Begins the end, saying `why` ("...; stopping every action"), unless it has begun.
  void begin(const std::string& why, int status) {
    if (begun_) return;
    begun_ = true;
    status_ = status;
    say(why);
    asio::co_spawn(io_, stop_everything(), [this](const std::exception_ptr& error) {
      if (!error) return;
      say_exception("stopping", error);
      status_ = 1;
      io_.stop();
    });
  }

  // Called with each SIGINT, SIGTERM or SIGHUP.
  void signal(int number) {
    if (!begun_) return begin(fmt::format("got {}; stopping every action", sigabbrev_np(number)), 0);
    // A second signal does not wait for the actions' stop timeouts.
    supervisor_.kill_all();
  }

  // The completion of a part of the server that must run until the end:
  // one that ends before it ends the manager.
  auto must_not_end(std::string what) {
    return [this, what = std::move(what)](const std::exception_ptr& error) {
      if (begun_) return;
      say_exception(what, error);
      begin(fmt::format("{} ended; stopping every action", what), 1);
    };
  }

  [[nodiscard]] int status() const { return status_; }

 private:
  asio::awaitable<void> stop_everything() {
    boost::system::error_code ec;
    listener_.acceptor.close(ec);
    // Through the folder's descriptor: whatever the path leads to by now.
    if (!listener_.file.remove()) say(fmt::format("{} is no longer our socket; leaving it", socket_path_.string()));
    co_await supervisor_.shutdown();
    say("stopped");
    io_.stop();
  }

  asio::io_context& io_;
  Listener& listener_;
  Supervisor& supervisor_;
  std::filesystem::path socket_path_;
  bool begun_ = false;
  int status_ = 0;
};

// Hands each of those signals to `ending`, for as long as the server runs.
asio::awaitable<void> take_signals(asio::signal_set& stops, Ending& ending) {
  for (;;) {
    boost::system::error_code ec;
    const int signal = co_await stops.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    ending.signal(signal);
  }
}

// Serves connections until the end; one whose socket can accept no more
// ends the manager.
asio::awaitable<void> accept_or_end(Protocol::acceptor& acceptor, RpcHandler& handler, Connections& connections,
                                    Ending& ending) {
  const auto served = co_await accept_connections(acceptor, handler, connections);
  if (!served)
    ending.begin(fmt::format("cannot accept connections any more ({}); stopping every action", served.error()), 1);
}

// The manager's cgroup and what its runs use of it.
struct HeldRuns {
  explicit HeldRuns(ManagerCgroup made, CgroupWatch watch)
      : manager(std::move(made)), runs{.manager = &manager, .watch = std::move(watch)} {}
  HeldRuns(const HeldRuns&) = delete;
  HeldRuns& operator=(const HeldRuns&) = delete;

  ManagerCgroup manager;
  RunCgroups runs;
};

// Where each run's processes are held: in a cgroup of its own below the
// manager's, unless `process_groups` asks for none or the kernel does not
// let us; then nothing, and their process groups alone. Says which, once.
std::unique_ptr<HeldRuns> hold_runs(const asio::any_io_executor& executor, bool process_groups) {
  const auto in_groups = [](std::string_view reason) {
    say(fmt::format("holding each run's processes in its process group: {}", reason));
    return nullptr;
  };
  if (process_groups) return in_groups("--process-groups was given");
  auto manager = ManagerCgroup::create();
  if (!manager) return in_groups(manager.error());
  for (const auto& line : manager->cleared()) say(line);
  auto watch = CgroupWatch::open(executor);
  if (!watch) {
    [[maybe_unused]] const auto removed = manager->cgroup().remove();
    return in_groups(watch.error());
  }
  auto held = std::make_unique<HeldRuns>(std::move(*manager), std::move(*watch));
  say(fmt::format("holding each run's processes in a cgroup below {}",
                  zarn_text::single_line(held->manager.cgroup().path().string())));
  return held;
}

// The descriptor limit as it was given, and the soft limit raised to the
// hard one for this process: a busy server should not run out first.
std::optional<rlimit> raise_descriptor_limit() {
  rlimit given{};
  if (getrlimit(RLIMIT_NOFILE, &given) != 0) return std::nullopt;
  rlimit raised = given;
  raised.rlim_cur = given.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &raised) != 0)
    say(fmt::format("cannot raise the descriptor limit to {}", given.rlim_max));
  return given;
}

std::size_t descriptor_limit() {
  rlimit now{};
  if (getrlimit(RLIMIT_NOFILE, &now) != 0 || now.rlim_cur == RLIM_INFINITY) return 1024;
  return static_cast<std::size_t>(now.rlim_cur);
}

constexpr std::string_view program = "zarn_proc_dev";
constexpr int usage_error_status = 2;  // as for zarn_books

// What the command line asks for, once it is known to be right.
struct CommandLine {
  std::string socket;  // empty: where zarn_books looks
  std::int64_t startup_grace_ms = default_startup_grace.count();
  bool process_groups = false;  // hold runs in their process groups alone
};

// A count of milliseconds, 0 or more, as the whole value.
std::string check_milliseconds(const std::string& value) {
  std::int64_t count = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), count);
  if (ec == std::errc::result_out_of_range) {
    return value.starts_with('-') ? "must be 0 or more"
                                  : fmt::format("must be at most {}", std::numeric_limits<std::int64_t>::max());
  }
  if (ec != std::errc{} || end != value.data() + value.size()) return "must be a whole number of milliseconds";
  return count < 0 ? "must be 0 or more" : "";
}

// The command line, or the exit status once help, the version or a usage
// error was written.
std::variant<CommandLine, int> parse_command_line(int argc, char** argv) {
  CLI::App app(description, std::string(program));
  CommandLine wanted;
  app.add_option("--socket", wanted.socket, "Listen on this socket path instead")
      ->option_text("PATH")
      ->type_name("PATH")
      ->check(CLI::Validator([](const std::string& path) { return path.empty() ? "must not be empty" : ""; }, "", ""));
  app.add_option("--startup-grace", wanted.startup_grace_ms,
                 "How long new processes must stay up before they count as healthy (default 200)")
      ->option_text("MS")
      ->type_name("MS")
      ->check(CLI::Validator(check_milliseconds, "", ""));
  app.add_flag("--process-groups", wanted.process_groups,
               "Hold each run's processes in its process group alone, even where cgroups could hold them");
  // Help and version are plain flags, honoured only once the whole command
  // line is known to be right: CLI11 would act on them as soon as it met them.
  app.set_help_flag();
  bool help = false;
  bool version = false;
  app.add_flag("-h,--help", help, "Print this help message and exit");
  app.add_flag("-V,--version", version, "Display program version information and exit");
  std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
  if (const auto error = zarn_command_line::parse(app, std::move(arguments))) {
    fmt::print(stderr, "{}", zarn_command_line::usage_error(program, *error));
    return usage_error_status;
  }
  if (help) {
    fmt::print("{}", app.help());
    return 0;
  }
  if (version) {
    fmt::print("{} {}\n", program, zarn_books::VERSION);
    return 0;
  }
  return wanted;
}

}  // namespace

int main(int argc, char** argv) {
  zarn_command_line::open_closed_standard_descriptors();
  auto command_line = parse_command_line(argc, argv);
  if (const auto* exit = std::get_if<int>(&command_line)) return *exit;
  const auto& [socket_option, startup_grace_ms, process_groups] = std::get<CommandLine>(command_line);

  signal(SIGPIPE, SIG_IGN);
  // A closed terminal ends it as SIGTERM does, unless it was started to
  // outlive one (nohup leaves SIGHUP ignored).
  struct sigaction hangup {};
  const bool hangups_ignored = sigaction(SIGHUP, nullptr, &hangup) == 0 && hangup.sa_handler == SIG_IGN;
  // A launcher may leave signals blocked; these are the ones we wait for.
  sigset_t awaited;
  sigemptyset(&awaited);
  for (const int awaited_signal : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&awaited, awaited_signal);
  sigprocmask(SIG_UNBLOCK, &awaited, nullptr);
  // Orphaned descendants of actions come back to us, to be reaped.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  const auto given_limit = raise_descriptor_limit();

  const std::filesystem::path socket_path =
      std::filesystem::path(socket_option.empty() ? zarn_proc_sdk::default_socket_path() : socket_option);
  auto folders = prepare_folders(socket_path);
  if (!folders) {
    say(folders.error());
    return 1;
  }
  // Declared before the io_context: its destructor ends the connections'
  // coroutines and the readers of the actions' output, which take themselves
  // out of these on the way.
  Connections connections(Connections::capacity_for(descriptor_limit()));
  const ActionLogs logs(folders->state.fd());
  asio::io_context io(1);
  asio::signal_set children(io, SIGCHLD);
  asio::signal_set stops(io, SIGINT, SIGTERM);
  if (!hangups_ignored) stops.add(SIGHUP);

  auto listener = listen_on(io, folders->socket_folder, socket_path);
  if (!listener) {
    say(listener.error());
    return 1;
  }
  std::unique_ptr<HeldRuns> cgroups;  // outlives the supervisor's runs
  Supervisor supervisor(io.get_executor(), logs, saturated(startup_grace_ms), given_limit);
  // Made after the supervisor, whose starter thread thus takes its pid
  // number as soon after the socket listens as it always did.
  cgroups = hold_runs(io.get_executor(), process_groups);
  if (cgroups) supervisor.hold_runs_in(&cgroups->runs);
  RpcHandler handler(supervisor);
  Ending ending(io, *listener, supervisor, socket_path);
  asio::co_spawn(io, reap_children(children, supervisor), ending.must_not_end("reaping children"));
  asio::co_spawn(io, accept_or_end(listener->acceptor, handler, connections, ending),
                 ending.must_not_end("accepting connections"));
  asio::co_spawn(io, take_signals(stops, ending), ending.must_not_end("taking signals"));
  say(fmt::format("listening on {} (pid {}); logs in {}", socket_path.string(), getpid(),
                  folders->state.path().string()));
  io.run();
  if (cgroups) {
    if (auto removed = cgroups->manager.cgroup().remove(); !removed) say(removed.error());
  }
  // A start given up leaves its thread waiting in the kernel, which neither
  // a join nor a signal ends: the process ends at once, without the exit
  // handlers, which may wait for every thread too (as a sanitizer's leak
  // check does, stopping each first).
  if (supervisor.start_under_way()) _exit(ending.status());
  return ending.status();
}
