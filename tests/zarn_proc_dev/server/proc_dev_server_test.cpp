// zarn_proc_dev as a server: its socket and folders, the HTTP and JSON-RPC
// it answers, the peers it refuses, the connections and floods it bounds,
// the signals that end it, and what the client says when it hangs or died.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/cases.hpp"
#include "support/eventually.hpp"
#include "support/proc_dev_fixture.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"
#include "support/rpc_messages.hpp"

namespace {

using zarn_test::PrintTo;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using zarn_test::body_of;
using zarn_test::raw_exchange;
using zarn_test::rpc_post;

using zarn_test::count_of;
using zarn_test::ProcDev;
namespace methods = zarn_proc_sdk::methods;

TEST_F(ProcDev, MakesPrivateFoldersAndSocket) {
  struct stat info {};
  ASSERT_EQ(stat(socket().c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  for (const auto& dir : {dir_.path() / "run", dir_.path() / "run" / "zarn_proc"}) {
    ASSERT_EQ(stat(dir.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << dir;
  }
}

struct HttpCase {
  const char* name;
  std::string request;
  std::string status_line;
};

class HttpRules : public ProcDev, public testing::WithParamInterface<HttpCase> {};

TEST_P(HttpRules, AnswerWithTheirStatus) {
  const auto response = raw_exchange(socket(), GetParam().request);
  EXPECT_THAT(response, StartsWith(GetParam().status_line + "\r\n"));
  // Still serving afterwards.
  EXPECT_EQ(status_error("none"), "unknown service: none");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpRules,
    testing::Values(
        HttpCase{"OtherMethod", "GET /rpc HTTP/1.1\r\nhost: localhost\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
        HttpCase{"OtherTarget", "POST /api HTTP/1.1\r\ncontent-length: 2\r\n\r\n{}", "HTTP/1.1 404 Not Found"},
        HttpCase{"OldVersion", "POST /rpc HTTP/1.0\r\ncontent-length: 2\r\n\r\n{}", "HTTP/1.1 400 Bad Request"},
        HttpCase{"NoLength", "POST /rpc HTTP/1.1\r\nhost: localhost\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        HttpCase{"NotHttp", "HELLO THERE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        HttpCase{"Chunked", "POST /rpc HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n2\r\n[]\r\n0\r\n\r\n",
                 "HTTP/1.1 200 OK"}),
    zarn_test::case_name);

// The signals the server waits for are its event loop's alone: every other
// thread of it blocks them, from its start.
TEST_F(ProcDev, OnlyItsLoopTakesTheSignalsItWaitsFor) {
  // Said once every thread is there; the socket listens before.
  ASSERT_TRUE(
      zarn_test::eventually([&] { return zarn_test::read_file(output()).find("listening on") != std::string::npos; }));
  const auto main_thread = std::to_string(server_->pid());
  std::size_t others = 0;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", main_thread))) {
    if (task.path().filename() == main_thread) continue;
    ++others;
    const auto status = zarn_test::read_file((task.path() / "status").string());
    const auto at = status.find("SigBlk:\t");
    ASSERT_NE(at, std::string::npos) << status;
    const auto blocked = std::stoull(status.substr(at + 8, 16), nullptr, 16);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) {
      EXPECT_NE(blocked & (1ULL << (signal - 1)), 0u) << task.path() << " may take SIG" << sigabbrev_np(signal);
    }
  }
  EXPECT_GE(others, 1u) << "no thread to start programs";
}

TEST_F(ProcDev, ProbeConnectionsAreFine) {
  EXPECT_EQ(raw_exchange(socket(), ""), "");
  EXPECT_THAT(raw_exchange(socket(), "GET /rpc HTTP/1.1\r\n\r\n"), HasSubstr("\r\nAllow: POST\r\n"));
}

struct RpcCase {
  const char* name;
  std::string body;
  std::string response;
};

class RpcErrors : public ProcDev, public testing::WithParamInterface<RpcCase> {};

// The refusals, byte for byte as zarn_proc_dev sends them, written out on
// purpose: they are the contract with every client, whatever the protocol's
// writer does.
TEST_P(RpcErrors, UseTheStandardCodes) {
  EXPECT_EQ(body_of(raw_exchange(socket(), rpc_post(GetParam().body))), GetParam().response);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RpcErrors,
    testing::Values(
        RpcCase{
            "Malformed", "{bad",
            R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: key must be a string at line 1 column 2"},"id":null})"},
        RpcCase{
            "Batch", "[]",
            R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid request: batches are not supported"},"id":null})"},
        RpcCase{
            "NoMethod", R"({"jsonrpc":"2.0","id":1})",
            R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid request: missing field `method`"},"id":null})"},
        RpcCase{
            "WrongVersion", R"({"jsonrpc":"1.0","method":"service.status","id":"a"})",
            R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid request: jsonrpc must be \"2.0\""},"id":"a"})"},
        RpcCase{"UnknownMethod", R"({"jsonrpc":"2.0","method":"service.explode","id":2})",
                R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: service.explode"},"id":2})"},
        RpcCase{
            "BadParams", R"({"jsonrpc":"2.0","method":"service.status","params":{"name":5},"id":3})",
            R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params: invalid type: integer `5`, expected a string"},"id":3})"},
        RpcCase{"NoParams", R"({"jsonrpc":"2.0","method":"service.stop","id":4})",
                R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params: missing field `name`"},"id":4})"},
        RpcCase{"UnknownService", R"({"jsonrpc":"2.0","method":"service.restart","params":{"name":"ghost"},"id":5})",
                R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"unknown service: ghost"},"id":5})"},
        RpcCase{"NullIdIsStillARequest",
                R"({"jsonrpc":"2.0","method":"service.status","params":{"name":"ghost"},"id":null})",
                R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"unknown service: ghost"},"id":null})"},
        RpcCase{
            "NegativeStopTimeout",
            R"({"jsonrpc":"2.0","method":"action.set","params":{"spec":{"name":"a","script":"x","stop_timeout_ms":-1}},"id":6})",
            R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params: `stop_timeout_ms` must be 0 or more, not -1"},"id":6})"},
        RpcCase{
            "MostNegativeRetryDelay",
            R"({"jsonrpc":"2.0","method":"action.set","params":{"spec":{"name":"a","retry_policy":{"delay_ms":-9223372036854775808},"script":"x"}},"id":7})",
            R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params: `retry_policy.delay_ms` must be 0 or more, not -9223372036854775808"},"id":7})"},
        RpcCase{
            "NegativeProbeInterval",
            R"({"jsonrpc":"2.0","method":"action.set","params":{"spec":{"health_checks":[{"health_check_policy":{"interval_ms":-5},"tcp_port":80}],"name":"a","script":"x"}},"id":8})",
            R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params: `health_checks[0].health_check_policy.interval_ms` must be 0 or more, not -5"},"id":8})"}),
    zarn_test::case_name);

TEST_F(ProcDev, NotificationsGetNoBody) {
  const auto response =
      raw_exchange(socket(), rpc_post(zarn_test::rpc_notification(methods::service_status, {.name = "x"})));
  EXPECT_THAT(response, StartsWith("HTTP/1.1 204 No Content\r\n"));
  EXPECT_EQ(body_of(response), "");
}

// What any HTTP client sends, and the answer byte for byte, written out on
// purpose: the wire that scripts rely on.
TEST_F(ProcDev, AnswersCurl) {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  register_service("svc", {});
  const auto result = zarn_test::run_process(
      "/bin/sh",
      {"-c", fmt::format(
                 "curl -sS --unix-socket '{}' -H 'content-type: application/json' "
                 "-d '{{\"jsonrpc\":\"2.0\",\"method\":\"service.status\",\"params\":{{\"name\":\"svc\"}},\"id\":9}}' "
                 "http://localhost/rpc",
                 socket())});
  EXPECT_EQ(result.out, R"({"jsonrpc":"2.0","result":{"name":"svc","restarts":0,"state":"created"},"id":9})");
  EXPECT_EQ(result.exit_status, 0) << result.err;
}

struct PeerCase {
  const char* name;
  uid_t uid;
  gid_t gid;
};

class PeerCredentials : public ProcDev, public testing::WithParamInterface<PeerCase> {};

TEST_P(PeerCredentials, OtherUsersAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  // Open the socket file to everyone: only the credential check stands in the way.
  ASSERT_EQ(chmod(socket().c_str(), 0666), 0);
  ASSERT_EQ(chmod((dir_.path() / "run").c_str(), 0755), 0);
  ASSERT_EQ(chmod((dir_.path() / "run" / "zarn_proc").c_str(), 0755), 0);
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(GetParam().gid) != 0 || setuid(GetParam().uid) != 0) _exit(2);
    const auto answer =
        raw_exchange(socket(), rpc_post(zarn_test::rpc_request(methods::service_status, {.name = "x"}, 1)), 5s);
    _exit(answer.empty() ? 0 : answer == "<connect failed>" ? 3 : 1);
  }
  int wait_status = 0;
  waitpid(child, &wait_status, 0);
  EXPECT_TRUE(WIFEXITED(wait_status));
  EXPECT_EQ(WEXITSTATUS(wait_status), 0) << "another user was answered (1) or could not connect (3)";
  EXPECT_THAT(zarn_test::read_file(output()),
              HasSubstr(fmt::format("refused a connection from uid {}", GetParam().uid)));
  // Its own user is still served.
  EXPECT_EQ(status_error("x"), "unknown service: x");
}

INSTANTIATE_TEST_SUITE_P(Cases, PeerCredentials,
                         testing::Values(PeerCase{"OtherUserAndGroup", 65534, 65534},
                                         PeerCase{"OtherUserKeepingGroupZero", 65534, 0}),
                         zarn_test::case_name);

TEST_F(ProcDev, OnlyOneServerPerSocket) {
  zarn_test::ProcessOptions options;
  const auto second = zarn_test::run_process(ZARN_PROC_DEV, {"--socket", socket()}, options);
  EXPECT_EQ(second.exit_status, 1);
  EXPECT_THAT(second.err, HasSubstr("a process manager already answers on " + socket()));

  const auto not_socket = (dir_.path() / "plain-file").string();
  std::ofstream(not_socket) << "keep me";
  const auto refused = zarn_test::run_process(ZARN_PROC_DEV, {"--socket", not_socket}, options);
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_THAT(refused.err, HasSubstr("is not a socket"));
  EXPECT_EQ(zarn_test::read_file(not_socket), "keep me");
}

TEST_F(ProcDev, RemovesItsSocketOnSignalsAndReplacesStaleOnes) {
  const auto stuck = [this] { return zarn_test::describe_process(server_->pid()) + zarn_test::read_file(output()); };
  EXPECT_EQ(server_->stop(SIGINT), 0) << stuck();
  EXPECT_FALSE(fs::exists(socket()));
  EXPECT_THAT(zarn_test::read_file(output()), Not(HasSubstr("no longer our socket")));

  // A socket file left behind by a server that was killed is replaced.
  server_ = start_server();
  ASSERT_TRUE(zarn_test::wait_for_socket(socket()));
  EXPECT_EQ(server_->stop(SIGKILL), SIGKILL);
  ASSERT_TRUE(fs::exists(socket()));
  // Its launcher left SIGTERM blocked: it still ends on it.
  zarn_test::ProcessOptions blocked;
  blocked.blocked_signals = {SIGTERM};
  server_ = start_server(blocked);
  ASSERT_TRUE(zarn_test::wait_for_socket(socket()));
  // Finding the old socket dead closed nothing of its own descriptors.
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/fd/0", server_->pid()), ec), "/dev/null") << ec.message();
  EXPECT_EQ(server_->stop(SIGTERM), 0) << stuck();
  EXPECT_FALSE(fs::exists(socket()));
  EXPECT_THAT(zarn_test::read_file(output()), Not(HasSubstr("no longer our socket")));
}

// A closed terminal's SIGHUP ends the manager as SIGTERM does: the actions
// are stopped and the socket removed. Started with SIGHUP ignored, as nohup
// starts it, it keeps running.
class Hangups : public ProcDev, public testing::WithParamInterface<bool> {};

TEST_P(Hangups, EndTheManagerAsSigtermDoesUnlessIgnored) {
  const bool ignored = GetParam();
  if (ignored) {
    EXPECT_EQ(server_->stop(SIGTERM), 0);
    zarn_test::ProcessOptions nohup;
    nohup.ignored_signals = {SIGHUP};
    server_ = start_server(nohup);
    ASSERT_TRUE(zarn_test::wait_for_socket(socket()));
  }
  register_service("svc", {placeholder_spec("one")});
  restart("svc");
  const int pid = await_serving("svc", "one");
  ASSERT_GT(pid, 0);
  if (!ignored) {
    EXPECT_EQ(server_->stop(SIGHUP), 0) << zarn_test::read_file(output());
    EXPECT_FALSE(fs::exists(socket()));
    EXPECT_FALSE(zarn_test::process_alive(pid));
    EXPECT_THAT(zarn_test::read_file(log_of("one")), HasSubstr("one: got SIGTERM, exiting"));
    EXPECT_THAT(zarn_test::read_file(output()), HasSubstr("got HUP; stopping every action"));
    return;
  }
  ASSERT_EQ(kill(server_->pid(), SIGHUP), 0);
  EXPECT_EQ(server_->wait(500ms), -1) << "it ended";
  EXPECT_EQ(status("svc").state, "running");
  EXPECT_TRUE(zarn_test::process_alive(pid));
  EXPECT_THAT(zarn_test::read_file(output()), Not(HasSubstr("got HUP")));
}

INSTANTIATE_TEST_SUITE_P(Cases, Hangups, testing::Bool(),
                         [](const auto& info) { return info.param ? "IgnoredFromTheStart" : "Handled"; });

TEST_F(ProcDev, ClientReportsAManagerThatHangsOrDied) {
  register_service("zarn_books", {});
  zarn_test::ProcessOptions options;
  options.env = {{"ZARN_PROC_SOCKET", socket()}};
  EXPECT_EQ(zarn_test::run_process(ZARN_BOOKS_DRIVER, {"--status"}, options).out,
            "Service: zarn_books\nStatus:  Some(\"created\")\n");
  options.env["TEST_EXCHANGE_LIMIT_MS"] = "500";

  // Stopped, it still takes connections into its backlog but never answers.
  kill(server_->pid(), SIGSTOP);
  const auto hung = zarn_test::run_process(ZARN_BOOKS_DRIVER, {"--status"}, options);
  kill(server_->pid(), SIGCONT);
  EXPECT_EQ(hung.err, "Failed to get status: Transport error: Request failed: timed out after 500ms\n");
  EXPECT_EQ(hung.exit_status, 1);

  // Killed, it leaves its socket file behind with nobody listening.
  EXPECT_EQ(server_->stop(SIGKILL), SIGKILL);
  const auto dead = zarn_test::run_process(ZARN_BOOKS_DRIVER, {"--stop"}, options);
  EXPECT_EQ(dead.err, fmt::format("Failed to stop zarn_books: failed to connect to default socket {0}: Connection "
                                  "error: Failed to connect to {0}: Connection refused (os error 111)\n",
                                  socket()));
  EXPECT_EQ(dead.exit_status, 1);
}

// Sends `head`, then `unit` again and again until the peer stops taking
// bytes or `most` were sent; how many it took, and whether it closed.
std::pair<std::size_t, bool> flood(const std::string& socket_path, const std::string& head, const std::string& unit,
                                   std::size_t most) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return {0, false};
  }
  const timeval patience{.tv_sec = 20, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
  std::string block = head;
  std::string units;
  while (units.size() < 64 * 1024) units += unit;
  std::size_t sent = 0;
  bool closed = false;
  while (sent < most) {
    const ssize_t n = send(fd, block.data(), block.size(), MSG_NOSIGNAL);
    if (n < 0) {
      closed = errno == EPIPE || errno == ECONNRESET;
      break;
    }
    sent += static_cast<std::size_t>(n);
    block = units;
  }
  close(fd);
  return {sent, closed};
}

struct FloodCase {
  const char* name;
  std::string head;
  std::string unit;
};

class EndlessFraming : public ProcDev, public testing::WithParamInterface<FloodCase> {};

TEST_P(EndlessFraming, ClosesTheConnectionWithinTheLimit) {
  constexpr std::size_t limit = 1024 * 1024 + 64 * 1024;
  const auto [sent, closed] = flood(socket(), GetParam().head, GetParam().unit, 64 * 1024 * 1024);
  EXPECT_TRUE(closed) << "sent " << sent << " bytes without being closed";
  // What sits in the two socket buffers comes on top of what was read.
  EXPECT_LT(sent, limit + 4 * 1024 * 1024);
  EXPECT_EQ(status_error("none"), "unknown service: none");
  EXPECT_TRUE(zarn_test::process_alive(server_->pid()));
}

const std::string chunked_head = "POST /rpc HTTP/1.1\r\nhost: localhost\r\ntransfer-encoding: chunked\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(Cases, EndlessFraming,
                         testing::Values(FloodCase{"ChunkSizeLine", chunked_head + "1", "0"},
                                         FloodCase{"ChunkExtension", chunked_head + "1;a=", "b"},
                                         FloodCase{"Trailer", chunked_head + "1\r\n[\r\n0\r\nx-trailer: ", "a"},
                                         FloodCase{"HeaderLine", "POST /rpc HTTP/1.1\r\nx-long: ", "a"}),
                         zarn_test::case_name);

// A connection to the socket that sends nothing, or -1.
int connect_idle(const std::string& socket_path, int flags = 0) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// Whether the peer has closed the connection (without waiting).
bool closed_by_peer(int fd) {
  char byte = 0;
  return recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

TEST_F(ProcDev, IdleConnectionsCannotKeepOthersOut) {
  // With 100 descriptors it serves at most 50 connections at once; 120 idle
  // ones would take every descriptor if nothing made room.
  EXPECT_EQ(server_->stop(SIGTERM), 0);
  server_ = std::make_unique<zarn_test::Background>(
      "/usr/bin/prlimit", std::vector<std::string>{"--nofile=100:100", ZARN_PROC_DEV, "--socket", socket()},
      zarn_test::ProcessOptions{}, output());
  ASSERT_TRUE(zarn_test::wait_for_socket(socket()));
  std::vector<int> idle;
  for (int i = 0; i < 120; ++i) {
    if (const int fd = connect_idle(socket()); fd >= 0) idle.push_back(fd);
  }
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_THAT(
      body_of(raw_exchange(socket(), rpc_post(zarn_test::rpc_request(methods::service_status, {.name = "x"}, 1)), 10s)),
      HasSubstr("unknown service: x"));
  // Not after the idle ones' 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
  // Room was made by closing the oldest idle ones: those closed are the first
  // ones opened, and the newest are still open.
  std::size_t closed = 0;
  while (closed < idle.size() && closed_by_peer(idle[closed])) ++closed;
  EXPECT_GT(closed, 0u);
  EXPECT_LT(closed, idle.size());
  for (std::size_t i = closed; i < idle.size(); ++i) EXPECT_FALSE(closed_by_peer(idle[i])) << "connection " << i;
  for (const int fd : idle) close(fd);
}

// The cap is exact: with 100 descriptors it serves 50 connections at once,
// so that a 51st idle one closes the one that has waited longest, and that
// one alone.
TEST_F(ProcDev, OneIdleConnectionOverTheCapClosesTheIdlest) {
  EXPECT_EQ(server_->stop(SIGTERM), 0);
  server_ = std::make_unique<zarn_test::Background>(
      "/usr/bin/prlimit", std::vector<std::string>{"--nofile=100:100", ZARN_PROC_DEV, "--socket", socket()},
      zarn_test::ProcessOptions{}, output());
  ASSERT_TRUE(zarn_test::wait_for_socket(socket()));
  // Answered once the connections of the wait above are done with.
  EXPECT_EQ(status_error("x"), "unknown service: x");
  std::vector<int> idle;
  for (int i = 0; i < 50; ++i) idle.push_back(connect_idle(socket()));
  const int over = connect_idle(socket());
  ASSERT_GE(over, 0);
  for (const int fd : idle) ASSERT_GE(fd, 0);
  // Before the idle ones' 30 s.
  EXPECT_TRUE(zarn_test::eventually([&] { return closed_by_peer(idle.front()); }, 10s));
  for (std::size_t i = 1; i < idle.size(); ++i) EXPECT_FALSE(closed_by_peer(idle[i])) << "connection " << i;
  EXPECT_FALSE(closed_by_peer(over));
  for (const int fd : idle) close(fd);
  close(over);
}

// A manager whose socket can accept no more (accept() fails as it does for
// a socket that no longer listens) could not be asked anything again: it
// says so, stops every action, removes its socket and exits with status 1.
TEST_F(ProcDev, AManagerThatCanAcceptNoMoreEnds) {
  EXPECT_EQ(server_->stop(SIGTERM), 0);
  const auto trigger = dir_.path() / "accept-fails";
  zarn_test::ProcessOptions options;
  options.env["LD_PRELOAD"] = ACCEPT_FAILS;
  options.env["ZARN_TEST_ACCEPT_FAILS"] = trigger.string();
  // The sanitizers' runtime would want to come first.
  const char* asan = std::getenv("ASAN_OPTIONS");
  options.env["ASAN_OPTIONS"] = fmt::format("{}{}verify_asan_link_order=0", asan != nullptr ? asan : "",
                                            asan != nullptr && *asan != '\0' ? ":" : "");
  server_ = start_server(options);
  ASSERT_TRUE(zarn_test::wait_for_socket(socket())) << zarn_test::read_file(output());
  ASSERT_NO_FATAL_FAILURE(register_service("svc", {placeholder_spec("served")}));
  restart("svc");
  const int pid = await_serving("svc", "served");
  ASSERT_GT(pid, 0) << zarn_test::read_file(log_of("served"));

  std::ofstream(trigger) << "";
  const int knock = connect_idle(socket());
  const int status = server_->wait(20s);
  if (knock >= 0) close(knock);
  const auto said = zarn_test::read_file(output());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << said;
  EXPECT_THAT(said, HasSubstr("zarn_proc_dev: cannot accept connections any more (accept failed: Invalid argument "
                              "(os error 22)); stopping every action\nzarn_proc_dev: stopped\n"));
  EXPECT_FALSE(zarn_test::process_alive(pid)) << zarn_test::describe_process(pid);
  EXPECT_FALSE(fs::exists(socket()));
}

TEST_F(ProcDev, AcceptFailuresAreTriedLessAndLessOften) {
  // Below what it holds already: every accept fails with EMFILE, and the
  // connection waits in the backlog, so accept fails again and again.
  const auto lowered = zarn_test::run_process(
      "/usr/bin/prlimit", {fmt::format("--pid={}", server_->pid()), "--nofile=4:4"}, zarn_test::ProcessOptions{});
  ASSERT_EQ(lowered.exit_status, 0) << lowered.err;
  const int waiting = connect_idle(socket());
  ASSERT_GE(waiting, 0);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (count_of(zarn_test::read_file(output()), "accept failed") < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  close(waiting);
  const auto said = zarn_test::read_file(output());
  EXPECT_GE(count_of(said, "accept failed"), 3u) << said;
  // Said about once a second: a pause that did not grow would fail a hundred times in between.
  const std::regex repeats(R"(accept failed: [^\n]*\(and (\d+) more times\))");
  for (auto it = std::sregex_iterator(said.begin(), said.end(), repeats); it != std::sregex_iterator(); ++it) {
    EXPECT_LE(std::stoi((*it)[1].str()), 20) << it->str();
  }
}

TEST_F(ProcDev, ASecondServerDefersToOneWhoseBacklogIsFull) {
  struct stat before {};
  ASSERT_EQ(lstat(socket().c_str(), &before), 0);
  rlimit descriptors{};
  getrlimit(RLIMIT_NOFILE, &descriptors);
  const rlimit saved = descriptors;
  descriptors.rlim_cur = descriptors.rlim_max;
  setrlimit(RLIMIT_NOFILE, &descriptors);
  // Stopped, it takes no connection: fill its backlog.
  ASSERT_EQ(kill(server_->pid(), SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    std::vector<int> queued;
    ~Resume() {
      for (const int fd : queued) close(fd);
      kill(pid, SIGCONT);
    }
  } resume{server_->pid(), {}};
  bool full = false;
  for (int i = 0; i < 70000 && !full; ++i) {
    const int fd = connect_idle(socket(), SOCK_NONBLOCK);
    if (fd >= 0) {
      resume.queued.push_back(fd);
    } else {
      full = errno == EAGAIN;
      if (!full) break;
    }
  }
  ASSERT_TRUE(full) << "could not fill the backlog: " << std::strerror(errno) << " after " << resume.queued.size();
  zarn_test::ProcessOptions options;
  options.timeout = 20s;
  const auto second = zarn_test::run_process(ZARN_PROC_DEV, {"--socket", socket()}, options);
  EXPECT_EQ(second.exit_status, 1) << second.out << second.err;
  EXPECT_THAT(second.err, HasSubstr("a process manager already answers on " + socket()));
  struct stat after {};
  ASSERT_EQ(lstat(socket().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the socket file was replaced";
  for (const int fd : resume.queued) close(fd);
  resume.queued.clear();
  kill(server_->pid(), SIGCONT);
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(status_error("x"), "unknown service: x");
}

// A status request padded with spaces to the size: read up to 1 MiB, refused
// with why beyond.
struct BodyCase {
  const char* name;
  std::size_t size;
  std::string answer;  // its status line and what follows the head
};

class RequestBodies : public ProcDev, public testing::WithParamInterface<BodyCase> {};

TEST_P(RequestBodies, AreReadUpToOneMiB) {
  std::string body = zarn_test::rpc_request(methods::service_status, {.name = "none"}, 1);
  body.append(GetParam().size - body.size(), ' ');
  const auto response = raw_exchange(socket(), rpc_post(body));
  const auto status_line = GetParam().answer.substr(0, GetParam().answer.find('\n'));
  EXPECT_THAT(response, StartsWith(status_line + "\r\n"));
  EXPECT_EQ(body_of(response), GetParam().answer.substr(status_line.size() + 1));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestBodies,
    testing::Values(BodyCase{"OneMiB", std::size_t{1} << 20,
                             "HTTP/1.1 200 OK\n" + zarn_test::rpc_error_body(zarn_proc_sdk::RpcErrorCode::InvalidParams,
                                                                             "unknown service: none", 1)},
                    BodyCase{"OneByteMore", (std::size_t{1} << 20) + 1,
                             "HTTP/1.1 413 Payload Too Large\n"
                             "a request may hold at most 1 MiB of body and 1088 KiB in all\n"}),
    zarn_test::case_name);

// A head padded with a long field beyond 8 KiB is refused with why, before
// any body is read.
TEST_F(ProcDev, ARequestHeadBeyondEightKiBIsRefusedWithItsLimit) {
  const std::string request = "POST /rpc HTTP/1.1\r\nhost: localhost\r\nx-padding: " + std::string(9 * 1024, 'x') +
                              "\r\ncontent-length: 2\r\n\r\n{}";
  const auto response = raw_exchange(socket(), request);
  EXPECT_THAT(response, StartsWith("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
  EXPECT_EQ(body_of(response), "a request head may hold at most 8 KiB\n");
}

}  // namespace
