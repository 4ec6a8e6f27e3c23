// Stands in for a program of the document system in demos and tests: it
// says how it was started, then runs until SIGTERM.
//
// It listens where the program it stands for would: zarn_books_server on
// $ZARN_SOCKET_DIR/zarn_books/rpc.sock, zarn_books_ui on ui.sock and
// zarn_books_admin on web_admin.sock (when ZARN_SOCKET_DIR is set), and
// answers JSON-RPC "rpc.discover" there over HTTP/1.1. With
// PLACEHOLDER_RECORD_DIR set it writes its arguments and log filter to
// <dir>/<name>.txt, appends the time of each start to <dir>/<name>.starts
// and the body of each request it answers to <dir>/<name>.requests.
//
// Options for tests:
//   --ignore-term          wait for SIGKILL instead of ending on SIGTERM
//   --listen PATH          listen on this Unix socket instead
//   --listen-tcp PORT      also listen on 127.0.0.1:PORT
//   --listen-after MS      start listening only after this long
//   --members N            start N more processes in its process group, which
//                          sleep until killed (their pids are recorded)
//   --members-ignore-term  and they ignore SIGTERM
//   --zombie-in-group      start a helper that forks a process of this group,
//                          then leaves the session and never reaps it: once
//                          that process ends, it is a zombie in the group that
//                          only the helper could reap (the helper's pid is
//                          recorded)
//   --daemon               start a daemon the usual way: a child that leaves
//                          the session (setsid) and forks again, and whose
//                          child sleeps until killed, its parent gone (its
//                          pid is recorded as daemon; with
//                          --members-ignore-term it ignores SIGTERM)
//   --daemon-linger MS     and the daemon ends this long after SIGTERM
//   --leave-group          once the members run, move to the process group of
//                          its parent, leaving them behind in its own
//   --exit-after MS        exit with status 3 after this long
//   --exit-status N        and with status N instead
//   --die-after MS         kill itself with SIGUSR1 after this long
//   --leave-cgroup         once the members run, move into the parent of its
//                          cgroup (which takes the right to write there: root)
//   --hang PATH            once recorded, look PATH up: on a file system that
//                          never answers it waits there, in the kernel
//   --tag TEXT             nothing but part of its command line, for a test
//                          that tells its programs apart in /proc
#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <bits/time.h>
#include <bits/types/sigset_t.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "zarn_books/version.hpp"
#include "zarn_proc_sdk/protocol/envelope.hpp"
#include "zarn_proc_sdk/protocol/json_read.hpp"
#include "zarn_proc_sdk/protocol/json_record.hpp"
#include "zarn_proc_sdk/protocol/json_write.hpp"
#include "zarn_proc_sdk/protocol/rpc_error_code.hpp"

// What the placeholder answers to rpc.discover: a description of the
// JSON-RPC service it stands for, which offers no method.
struct ServiceInfo {
  std::string title;
  std::string version;
};
ZARN_JSON_RECORD(ServiceInfo, title, version)
struct ServiceDescription {
  std::string openrpc;
  ServiceInfo info;
  std::vector<zarn_proc_sdk::RawJson> methods;
};
ZARN_JSON_RECORD(ServiceDescription, openrpc, info, methods)

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

struct Options {
  std::string name;
  std::string arguments;
  bool ignore_term = false;
  std::string socket_path;
  std::optional<unsigned short> tcp_port;
  long listen_after_ms = 0;
  int members = 0;
  bool members_ignore_term = false;
  bool zombie_in_group = false;
  bool leave_group = false;
  bool daemon = false;
  long daemon_linger_ms = 0;
  std::optional<long> exit_after_ms;
  int exit_status = 3;
  std::optional<long> die_after_ms;
  bool leave_cgroup = false;
  std::string hang_path;
};

std::string own_socket(const std::string& name) {
  const char* dir = std::getenv("ZARN_SOCKET_DIR");
  if (dir == nullptr || *dir == '\0') return {};
  const char* file = name == "zarn_books_server"  ? "rpc.sock"
                     : name == "zarn_books_ui"    ? "ui.sock"
                     : name == "zarn_books_admin" ? "web_admin.sock"
                                                  : nullptr;
  if (file == nullptr) return {};
  const std::string folder = std::string(dir) + "/zarn_books";
  mkdir(folder.c_str(), 0700);
  return folder + "/" + file;
}

Options parse(int argc, char** argv) {
  Options options;
  options.name = argc > 0 ? argv[0] : "placeholder";
  if (const auto slash = options.name.rfind('/'); slash != std::string::npos) options.name.erase(0, slash + 1);
  options.socket_path = own_socket(options.name);
  for (int i = 1; i < argc; ++i) {
    if (i > 1) options.arguments += ' ';
    options.arguments += argv[i];
    const std::string word = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) return {};
      options.arguments += ' ';
      options.arguments += argv[i + 1];
      return argv[++i];
    };
    if (word == "--ignore-term") options.ignore_term = true;
    if (word == "--members-ignore-term") options.members_ignore_term = true;
    if (word == "--zombie-in-group") options.zombie_in_group = true;
    if (word == "--leave-group") options.leave_group = true;
    if (word == "--daemon") options.daemon = true;
    if (word == "--listen") options.socket_path = value();
    if (word == "--listen-tcp") options.tcp_port = static_cast<unsigned short>(std::stoi(value()));
    if (word == "--listen-after") options.listen_after_ms = std::stol(value());
    if (word == "--daemon-linger") options.daemon_linger_ms = std::stol(value());
    if (word == "--members") options.members = std::stoi(value());
    if (word == "--exit-after") options.exit_after_ms = std::stol(value());
    if (word == "--exit-status") options.exit_status = std::stoi(value());
    if (word == "--die-after") options.die_after_ms = std::stol(value());
    if (word == "--leave-cgroup") options.leave_cgroup = true;
    if (word == "--hang") options.hang_path = value();
    if (word == "--tag") value();
  }
  return options;
}

long monotonic_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// Processes of the same group that outlive nothing on their own.
std::vector<pid_t> start_members(const Options& options) {
  std::vector<pid_t> members;
  for (int i = 0; i < options.members; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      if (options.members_ignore_term) signal(SIGTERM, SIG_IGN);
      for (;;) pause();
    }
    if (pid > 0) members.push_back(pid);
  }
  return members;
}

// The helper of --zombie-in-group, once it has left the session; -1 if it could not be started.
pid_t start_zombie_keeper() {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t helper = fork();
  if (helper == 0) {
    close(ready[0]);
    if (fork() == 0) {
      for (;;) pause();
    }
    if (setsid() < 0) _exit(1);
    [[maybe_unused]] auto written = write(ready[1], "x", 1);
    for (;;) pause();
  }
  close(ready[1]);
  char byte = 0;
  const bool started = helper > 0 && read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  return started ? helper : -1;
}

// The daemon of --daemon, once it runs; -1 if it could not be started.
pid_t start_daemon(const Options& options) {
  int told[2];
  if (pipe(told) != 0) return -1;
  const pid_t first = fork();
  if (first == 0) {
    close(told[0]);
    if (setsid() < 0) _exit(1);
    const pid_t daemon = fork();
    if (daemon == 0) {
      close(told[1]);
      if (options.members_ignore_term) signal(SIGTERM, SIG_IGN);
      if (options.daemon_linger_ms > 0 && !options.members_ignore_term) {
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        sigprocmask(SIG_BLOCK, &term, nullptr);
        int got = 0;
        sigwait(&term, &got);
        const timespec linger{.tv_sec = options.daemon_linger_ms / 1000,
                              .tv_nsec = options.daemon_linger_ms % 1000 * 1000000};
        nanosleep(&linger, nullptr);
        _exit(0);
      }
      for (;;) pause();
    }
    [[maybe_unused]] auto written = write(told[1], &daemon, sizeof daemon);
    _exit(0);
  }
  close(told[1]);
  pid_t daemon = -1;
  if (first < 0 || read(told[0], &daemon, sizeof daemon) != sizeof daemon) daemon = -1;
  close(told[0]);
  if (first > 0) waitpid(first, nullptr, 0);
  return daemon;
}

// Moves this process into the parent of its cgroup (cgroup v2, found in
// /proc/self/mountinfo); whether it could.
bool leave_cgroup() {
  std::string own;
  std::string mount;
  if (FILE* file = std::fopen("/proc/self/cgroup", "r")) {
    char line[4096];
    while (std::fgets(line, sizeof line, file) != nullptr) {
      if (std::strncmp(line, "0::", 3) == 0) own.assign(line + 3, std::strcspn(line + 3, "\n"));
    }
    std::fclose(file);
  }
  if (FILE* file = std::fopen("/proc/self/mountinfo", "r")) {
    char line[4096];
    while (std::fgets(line, sizeof line, file) != nullptr) {
      // "id parent major:minor root mount-point options ... - type source ..."
      const std::string text(line);
      const auto dash = text.find(" - cgroup2 ");
      if (dash == std::string::npos) continue;
      std::size_t at = 0;
      for (int field = 0; field < 4 && at != std::string::npos; ++field) at = text.find(' ', at + 1);
      if (at == std::string::npos) continue;
      mount = text.substr(at + 1, text.find(' ', at + 1) - at - 1);
    }
    std::fclose(file);
  }
  const auto slash = own.rfind('/');
  if (mount.empty() || own.empty() || slash == std::string::npos || own == "/") return false;
  const std::string parent = mount + own.substr(0, slash) + "/cgroup.procs";
  FILE* procs = std::fopen(parent.c_str(), "w");
  if (procs == nullptr) return false;
  const bool moved = std::fprintf(procs, "%d\n", static_cast<int>(getpid())) > 0;
  return std::fclose(procs) == 0 && moved;
}

void record(const Options& options, const std::vector<pid_t>& members, pid_t helper, pid_t daemon) {
  const char* dir = std::getenv("PLACEHOLDER_RECORD_DIR");
  if (dir == nullptr) return;
  const char* filter = std::getenv("ZARN_LOG");
  const std::string base = std::string(dir) + "/" + options.name;
  // Written aside and renamed, so that a reader sees all of it or none.
  const std::string partial = base + ".txt.partial";
  if (FILE* file = std::fopen(partial.c_str(), "w")) {
    std::fprintf(file, "pid=%d\nargv0=%s\nargs=%s\nZARN_LOG=%s\n", static_cast<int>(getpid()), program_invocation_name,
                 options.arguments.c_str(), filter != nullptr ? filter : "");
    if (!members.empty()) {
      std::string list;
      for (const pid_t member : members) list += (list.empty() ? "" : ",") + std::to_string(member);
      std::fprintf(file, "members=%s\n", list.c_str());
    }
    if (helper != 0) std::fprintf(file, "helper=%d\n", static_cast<int>(helper));
    if (daemon != 0) std::fprintf(file, "daemon=%d\n", static_cast<int>(daemon));
    std::fclose(file);
    std::rename(partial.c_str(), (base + ".txt").c_str());
  }
  if (FILE* file = std::fopen((base + ".starts").c_str(), "a")) {
    std::fprintf(file, "%ld\n", monotonic_ms());
    std::fclose(file);
  }
}

void record_request(const std::string& name, const std::string& body) {
  const char* dir = std::getenv("PLACEHOLDER_RECORD_DIR");
  if (dir == nullptr) return;
  if (FILE* file = std::fopen((std::string(dir) + "/" + name + ".requests").c_str(), "a")) {
    std::fprintf(file, "%s\n", body.c_str());
    std::fclose(file);
  }
}

// The JSON-RPC answer to `body`: the description for rpc.discover, else
// an unknown method; its id is the request's, or null.
std::string rpc_answer(const std::string& body, const std::string& name) {
  namespace sdk = zarn_proc_sdk;
  using Request = sdk::BasicJsonRpcRequest<std::optional<sdk::RawJson>, std::optional<sdk::RawJson>>;
  const auto request = sdk::json::read<Request>(body);
  sdk::BasicJsonRpcResponse<sdk::RawJson> answer{.jsonrpc = std::string(sdk::jsonrpc_version),
                                                 .id = request && request->id ? *request->id : sdk::RawJson{"null"}};
  if (request && request->method == sdk::discover_method) {
    const ServiceDescription description{
        .openrpc = "1.2.6", .info = {.title = name, .version = std::string(zarn_books::VERSION)}, .methods = {}};
    answer.result = sdk::RawJson{sdk::json::to_json(description)};
  } else {
    const auto code = sdk::RpcErrorCode::MethodNotFound;
    answer.error = sdk::JsonRpcError{.code = std::to_underlying(code), .message = std::string(sdk::text_of(code))};
  }
  return sdk::json::to_json(answer);
}

template <class Socket>
asio::awaitable<void> answer(Socket socket, std::string name) {
  beast::flat_buffer buffer(64 * 1024);
  http::request<http::string_body> request;
  error_code ec;
  co_await http::async_read(socket, buffer, request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  record_request(name, request.body());
  http::response<http::string_body> response{http::status::ok, 11};
  if (request.method() == http::verb::post) {
    response.set(http::field::content_type, "application/json");
    response.body() = rpc_answer(request.body(), name);
  } else {
    response.body() = name + " is up\n";
  }
  response.keep_alive(false);
  response.prepare_payload();
  co_await http::async_write(socket, response, asio::redirect_error(asio::use_awaitable, ec));
}

template <class Acceptor>
asio::awaitable<void> serve(Acceptor& acceptor, std::string name) {
  for (;;) {
    error_code ec;
    auto socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), answer(std::move(socket), name), asio::detached);
  }
}

asio::awaitable<void> sleep_ms(long ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> listen(const Options& options, asio::local::stream_protocol::acceptor& unix_acceptor,
                             asio::ip::tcp::acceptor& tcp_acceptor) {
  if (options.listen_after_ms > 0) co_await sleep_ms(options.listen_after_ms);
  if (!options.socket_path.empty()) {
    unlink(options.socket_path.c_str());
    error_code ec;
    const asio::local::stream_protocol::endpoint endpoint(options.socket_path);
    unix_acceptor.open(endpoint.protocol(), ec);
    if (!ec) unix_acceptor.bind(endpoint, ec);
    if (!ec) unix_acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      std::printf("%s: cannot listen on %s: %s\n", options.name.c_str(), options.socket_path.c_str(),
                  ec.message().c_str());
    } else {
      std::printf("%s: listening on %s\n", options.name.c_str(), options.socket_path.c_str());
      asio::co_spawn(unix_acceptor.get_executor(), serve(unix_acceptor, options.name), asio::detached);
    }
  }
  if (options.tcp_port) {
    error_code ec;
    const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), *options.tcp_port);
    tcp_acceptor.open(endpoint.protocol(), ec);
    if (!ec) tcp_acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) tcp_acceptor.bind(endpoint, ec);
    if (!ec) tcp_acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) asio::co_spawn(tcp_acceptor.get_executor(), serve(tcp_acceptor, options.name), asio::detached);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  const std::vector<pid_t> members = start_members(options);
  const pid_t helper = options.zombie_in_group ? start_zombie_keeper() : 0;
  const pid_t daemon = options.daemon ? start_daemon(options) : 0;
  if (options.leave_group && setpgid(0, getpgid(getppid())) != 0) return 4;
  if (options.leave_cgroup && !leave_cgroup()) return 4;
  asio::io_context io(1);
  // Its signals are caught before it records itself: a test that saw the
  // record knows how a SIGTERM will be taken.
  asio::signal_set signals(io, SIGTERM, SIGINT);
  record(options, members, helper, daemon);
  const char* filter = std::getenv("ZARN_LOG");
  std::printf("%s: serving (pid %d, ZARN_LOG=%s, args: %s)\n", options.name.c_str(), static_cast<int>(getpid()),
              filter != nullptr ? filter : "", options.arguments.c_str());
  std::fflush(stdout);
  if (!options.hang_path.empty()) {
    struct stat ignored {};
    stat(options.hang_path.c_str(), &ignored);
  }

  asio::local::stream_protocol::acceptor unix_acceptor(io);
  asio::ip::tcp::acceptor tcp_acceptor(io);
  asio::co_spawn(io, listen(options, unix_acceptor, tcp_acceptor), asio::detached);
  int status = 0;
  std::function<void(const error_code&, int)> on_signal = [&](const error_code& ec, int got) {
    if (ec) return;
    if (got == SIGTERM && options.ignore_term) {
      signals.async_wait(on_signal);
      return;
    }
    std::printf("%s: got %s, exiting\n", options.name.c_str(), got == SIGTERM ? "SIGTERM" : "SIGINT");
    std::fflush(stdout);
    io.stop();
  };
  signals.async_wait(on_signal);
  asio::steady_timer exit_timer(io);
  if (options.exit_after_ms) {
    exit_timer.expires_after(std::chrono::milliseconds(*options.exit_after_ms));
    exit_timer.async_wait([&](const error_code& ec) {
      if (ec) return;
      std::printf("%s: exiting by itself\n", options.name.c_str());
      std::fflush(stdout);
      status = options.exit_status;
      io.stop();
    });
  }
  asio::steady_timer die_timer(io);
  if (options.die_after_ms) {
    die_timer.expires_after(std::chrono::milliseconds(*options.die_after_ms));
    die_timer.async_wait([&](const error_code& ec) {
      if (ec) return;
      std::printf("%s: killing itself with SIGUSR1\n", options.name.c_str());
      std::fflush(stdout);
      signal(SIGUSR1, SIG_DFL);
      raise(SIGUSR1);
    });
  }
  io.run();
  if (unix_acceptor.is_open()) unlink(options.socket_path.c_str());
  return status;
}
