/*
 * Runs the zarn_proc_dev program as a real child process and checks what can be seen from outside:
 * its HTTP and JSON-RPC answers, exit statuses, log files, socket file and the processes under
 * /proc. Most tests use the ProcDev fixture's server, register a service, ask for a restart and
 * wait for a state before they look at its processes or logs. Some stop that server and put a
 * differently started one into server_, and then have to wait for the socket before the next
 * request. The tests of usage errors and refused folders work in a folder of their own, because
 * there the program must end before it serves anything.
 */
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
#include <functional>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/cases.hpp"
#include "support/fake_process_manager.hpp"
#include "support/proc_dev_fixture.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"

namespace {

using zarn_test::PrintTo;

namespace fs = std::filesystem;

// Counts matches that do not overlap, since each search resumes behind the last match: "aa" occurs
// twice in "aaaa". `part` must not be empty, or the search would never advance.
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using zarn_test::Background;
using zarn_test::body_of;
using zarn_test::raw_exchange;
using zarn_test::rpc_post;

using zarn_test::ProcDev;

TEST_F(ProcDev, MakesPrivateFoldersAndSocket) {
  // The keyword is needed because the function stat() has the same name as the type.
  struct stat info {};
  ASSERT_EQ(stat(socket().c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  // The mask drops the file type and leaves the permission bits. On Linux, connecting to a Unix
  // socket takes write permission on its file, so 0600 keeps other ordinary users from connecting.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  for (const auto& dir : {dir_.path() / "run", dir_.path() / "run" / "zarn_proc"}) {
    ASSERT_EQ(stat(dir.c_str(), &info), 0);
    // The folders matter as well as the socket: without search permission on them, others cannot
    // even reach the file inside.
    EXPECT_EQ(info.st_mode & 0777, 0700u) << dir;
  }
}

// The request is kept as the raw bytes to send, so that a case can break HTTP in ways a client
// library would not allow.
struct HttpCase {
  const char* name;
  std::string request;
  std::string status_line;
};

// ProcDev is already a test fixture, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second testing::Test base.
class HttpRules : public ProcDev, public testing::WithParamInterface<HttpCase> {};

TEST_P(HttpRules, AnswerWithTheirStatus) {
  const auto response = raw_exchange(socket(), GetParam().request);
  // The appended line end makes the prefix cover the whole status line, so a longer reason phrase
  // does not pass.
  EXPECT_THAT(response, StartsWith(GetParam().status_line + "\r\n"));
  // Still serving afterwards.
  EXPECT_EQ(status_error("none"), "unknown service: none");
}

// Each request but the last breaks one rule of HTTP or of this endpoint. The chunked one is well
// formed and carries the body "[]": that is refused as a batch at the JSON-RPC level, so the HTTP
// status is still 200.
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

// A client that connects and sends nothing gets no bytes back, not an error answer. The second
// exchange checks that a 405 also names the method that is allowed.
TEST_F(ProcDev, ProbeConnectionsAreFine) {
  EXPECT_EQ(raw_exchange(socket(), ""), "");
  EXPECT_THAT(raw_exchange(socket(), "GET /rpc HTTP/1.1\r\n\r\n"), HasSubstr("\r\nAllow: POST\r\n"));
}

// `response` is the whole expected body, compared as text, so the order of members and the wording
// of messages are part of the check.
struct RpcCase {
  const char* name;
  std::string body;
  std::string response;
};

class RpcErrors : public ProcDev, public testing::WithParamInterface<RpcCase> {};

TEST_P(RpcErrors, UseTheStandardCodes) {
  EXPECT_EQ(body_of(raw_exchange(socket(), rpc_post(GetParam().body))), GetParam().response);
}

// Doubled braces are fmt's way to write one brace. `message` and `id` go in unescaped, so callers
// pass them as JSON text: the id is "2", "null" or, for a string, R"("a")", and quotes inside a
// message already carry their backslashes.
std::string error_response(int code, const std::string& message, const std::string& id) {
  return fmt::format(R"({{"jsonrpc":"2.0","error":{{"code":{},"message":"{}"}},"id":{}}})", code, message, id);
}

// The ids differ on purpose: NoMethod sends id 1 and expects null back, while WrongVersion expects
// its own "a". The number in MostNegativeRetryDelay is the lowest signed 64-bit value, which has
// no positive counterpart, so code that negated it would overflow. The last case expects the path
// to the bad member, including its index in the array.
INSTANTIATE_TEST_SUITE_P(
    Cases, RpcErrors,
    testing::Values(
        RpcCase{"Malformed", "{bad",
                error_response(-32700, "Parse error: key must be a string at line 1 column 2", "null")},
        RpcCase{"Batch", "[]", error_response(-32600, "Invalid request: batches are not supported", "null")},
        RpcCase{"NoMethod", R"({"jsonrpc":"2.0","id":1})",
                error_response(-32600, "Invalid request: missing field `method`", "null")},
        RpcCase{"WrongVersion", R"({"jsonrpc":"1.0","method":"service.status","id":"a"})",
                error_response(-32600, R"(Invalid request: jsonrpc must be \"2.0\")", R"("a")")},
        RpcCase{"UnknownMethod", R"({"jsonrpc":"2.0","method":"service.explode","id":2})",
                error_response(-32601, "Method not found: service.explode", "2")},
        RpcCase{"BadParams", R"({"jsonrpc":"2.0","method":"service.status","params":{"name":5},"id":3})",
                error_response(-32602, "Invalid params: invalid type: integer `5`, expected a string", "3")},
        RpcCase{"NoParams", R"({"jsonrpc":"2.0","method":"service.stop","id":4})",
                error_response(-32602, "Invalid params: missing field `name`", "4")},
        RpcCase{"UnknownService", R"({"jsonrpc":"2.0","method":"service.restart","params":{"name":"ghost"},"id":5})",
                error_response(-32602, "unknown service: ghost", "5")},
        RpcCase{"NullIdIsStillARequest",
                R"({"jsonrpc":"2.0","method":"service.status","params":{"name":"ghost"},"id":null})",
                error_response(-32602, "unknown service: ghost", "null")},
        RpcCase{
            "NegativeStopTimeout",
            R"({"jsonrpc":"2.0","method":"action.set","params":{"spec":{"name":"a","script":"x","stop_timeout_ms":-1}},"id":6})",
            error_response(-32602, "Invalid params: `stop_timeout_ms` must be 0 or more, not -1", "6")},
        RpcCase{
            "MostNegativeRetryDelay",
            R"({"jsonrpc":"2.0","method":"action.set","params":{"spec":{"name":"a","retry_policy":{"delay_ms":-9223372036854775808},"script":"x"}},"id":7})",
            error_response(-32602,
                           "Invalid params: `retry_policy.delay_ms` must be 0 or more, not -9223372036854775808", "7")},
        RpcCase{
            "NegativeProbeInterval",
            R"({"jsonrpc":"2.0","method":"action.set","params":{"spec":{"health_checks":[{"health_check_policy":{"interval_ms":-5},"tcp_port":80}],"name":"a","script":"x"}},"id":8})",
            error_response(
                -32602, "Invalid params: `health_checks[0].health_check_policy.interval_ms` must be 0 or more, not -5",
                "8")}),
    zarn_test::case_name);

// A request without an id is a notification, which JSON-RPC leaves unanswered. Even the unknown
// service goes unreported, in contrast to the case above whose id is present but null.
TEST_F(ProcDev, NotificationsGetNoBody) {
  const auto response =
      raw_exchange(socket(), rpc_post(R"({"jsonrpc":"2.0","method":"service.status","params":{"name":"x"}})"));
  EXPECT_THAT(response, StartsWith("HTTP/1.1 204 No Content\r\n"));
  EXPECT_EQ(body_of(response), "");
}

TEST_F(ProcDev, AnswersCurl) {
  // The shell's own lookup decides, so a machine without curl skips the test instead of failing
  // it.
  if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  register_service("svc", {});
  // The command passes through fmt and then the shell: doubled braces become single ones, and the
  // JSON and the socket's path stand in single quotes, so the path may not contain one. With
  // --unix-socket the host in the URL does not choose where curl connects.
  const auto result = zarn_test::run_process(
      "/bin/sh",
      {"-c", fmt::format(
                 "curl -sS --unix-socket '{}' -H 'content-type: application/json' "
                 "-d '{{\"jsonrpc\":\"2.0\",\"method\":\"service.status\",\"params\":{{\"name\":\"svc\"}},\"id\":9}}' "
                 "http://localhost/rpc",
                 socket())});
  // A service that has not run yet has neither a run id nor a pid, and both members are absent
  // rather than null.
  EXPECT_EQ(result.out, R"({"jsonrpc":"2.0","result":{"name":"svc","restarts":0,"state":"created"},"id":9})");
  EXPECT_EQ(result.exit_status, 0) << result.err;
}

// The user and group that the forked child takes on before it connects.
struct PeerCase {
  const char* name;
  uid_t uid;
  gid_t gid;
};

class PeerCredentials : public ProcDev, public testing::WithParamInterface<PeerCase> {};

// The child reports through its exit status: 0 when the connection gave no answer, 1 when it was
// answered, 2 when it could not change its ids and 3 when it could not connect. Only 0 passes, so
// a connection that never reached the server does not count as a refusal.
TEST_P(PeerCredentials, OtherUsersAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  // Open the socket file to everyone: only the credential check stands in the way.
  ASSERT_EQ(chmod(socket().c_str(), 0666), 0);
  // Another user needs search permission on each of these folders. Left at 0700, they would make
  // the child's connect fail, and the test would end with status 3 without reaching the credential
  // check.
  ASSERT_EQ(chmod((dir_.path() / "run").c_str(), 0755), 0);
  ASSERT_EQ(chmod((dir_.path() / "run" / "zarn_proc").c_str(), 0755), 0);
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  const pid_t child = fork();
  if (child == 0) {
    // The group has to change first: once the user is no longer root, setgid() to a foreign group
    // is not permitted.
    if (setgid(GetParam().gid) != 0 || setuid(GetParam().uid) != 0) _exit(2);
    const auto answer = raw_exchange(
        socket(), rpc_post(R"({"jsonrpc":"2.0","method":"service.status","params":{"name":"x"},"id":1})"), 5s);
    // _exit() leaves without running the exit handlers and stream flushes copied from the parent,
    // which would otherwise happen a second time in the child.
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

// The second case keeps group 0, the group of the server when run by root, so a check that
// compared groups alone would let it in.
INSTANTIATE_TEST_SUITE_P(Cases, PeerCredentials,
                         testing::Values(PeerCase{"OtherUserAndGroup", 65534, 65534},
                                         PeerCase{"OtherUserKeepingGroupZero", 65534, 0}),
                         zarn_test::case_name);

// Covers the two things that may already sit at the path: a live server's socket, and a file that
// is no socket. In both cases the newcomer must give up with status 1 and leave what it found in
// place.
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
  // The contents show that the file was not removed and made anew on the way to the refusal.
  EXPECT_EQ(zarn_test::read_file(not_socket), "keep me");
}

TEST_F(ProcDev, RemovesItsSocketOnSignalsAndReplacesStaleOnes) {
  // A lambda rather than a string: GoogleTest evaluates what is streamed into an expectation only
  // when it fails, so the process and the output are described as they are at that moment.
  const auto stuck = [this] { return zarn_test::describe_process(server_->pid()) + zarn_test::read_file(output()); };
  // stop() is compared with 0 for a server that exits by itself and with the signal's number for
  // one that is killed by it, as with SIGKILL further down.
  EXPECT_EQ(server_->stop(SIGINT), 0) << stuck();
  EXPECT_FALSE(fs::exists(socket()));
  EXPECT_THAT(zarn_test::read_file(output()), Not(HasSubstr("no longer our socket")));

  // A socket file left behind by a server that was killed is replaced.
  server_ = start_server();
  ASSERT_TRUE(zarn_test::wait_for_socket(socket()));
  EXPECT_EQ(server_->stop(SIGKILL), SIGKILL);
  // SIGKILL leaves no chance to tidy up, so the socket file must still be there; otherwise the
  // next start would not exercise the replacement of a stale one.
  ASSERT_TRUE(fs::exists(socket()));
  // Its launcher left SIGTERM blocked: it still ends on it.
  zarn_test::ProcessOptions blocked;
  // A blocked signal stays blocked across fork and exec, so a server that relied on its inherited
  // mask would never see the SIGTERM sent below.
  blocked.blocked_signals = {SIGTERM};
  server_ = start_server(blocked);
  ASSERT_TRUE(zarn_test::wait_for_socket(socket()));
  // Finding the old socket dead closed nothing of its own descriptors.
  std::error_code ec;
  // Checks that descriptor 0 is still open on /dev/null. A mistaken close of it during the probe
  // of the old socket would leave the link missing or pointing elsewhere; the error code keeps a
  // missing link from throwing.
  EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/fd/0", server_->pid()), ec), "/dev/null") << ec.message();
  EXPECT_EQ(server_->stop(SIGTERM), 0) << stuck();
  EXPECT_FALSE(fs::exists(socket()));
  EXPECT_THAT(zarn_test::read_file(output()), Not(HasSubstr("no longer our socket")));
}

// A closed terminal's SIGHUP ends the manager as SIGTERM does: the actions
// are stopped and the socket removed. Started with SIGHUP ignored, as nohup
// starts it, it keeps running.
class Hangups : public ProcDev, public testing::WithParamInterface<bool> {};

// The parameter says whether the server starts with SIGHUP ignored. Both variants first bring an
// action up, so that stopping it, or leaving it alone, can be seen from its process.
TEST_P(Hangups, EndTheManagerAsSigtermDoesUnlessIgnored) {
  const bool ignored = GetParam();
  if (ignored) {
    EXPECT_EQ(server_->stop(SIGTERM), 0);
    zarn_test::ProcessOptions nohup;
    // An ignored signal stays ignored across exec, which is what nohup builds on. The fixture's
    // server was started without this, so it is ended and replaced first.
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
    // Checked through the process table as well as the log: the line in the log shows that the
    // action ended on SIGTERM, not on a SIGKILL.
    EXPECT_FALSE(zarn_test::process_alive(pid));
    EXPECT_THAT(zarn_test::read_file(log_of("one")), HasSubstr("one: got SIGTERM, exiting"));
    EXPECT_THAT(zarn_test::read_file(output()), HasSubstr("got HUP; stopping every action"));
    return;
  }
  ASSERT_EQ(kill(server_->pid(), SIGHUP), 0);
  // -1 means the server had not ended within the 500 ms. The checks that follow show that it also
  // still answers and that its action lives on.
  EXPECT_EQ(server_->wait(500ms), -1) << "it ended";
  EXPECT_EQ(status("svc").state, "running");
  EXPECT_TRUE(zarn_test::process_alive(pid));
  EXPECT_THAT(zarn_test::read_file(output()), Not(HasSubstr("got HUP")));
}

// Without this generator the two variants would be named after their index.
INSTANTIATE_TEST_SUITE_P(Cases, Hangups, testing::Bool(),
                         [](const auto& info) { return info.param ? "IgnoredFromTheStart" : "Handled"; });

// Follows one service through its whole life: created, running, registered again, stopped, and
// then run twice more. The status is compared as a whole at most steps, so a member that appears
// too early or lingers too long is noticed.
TEST_F(ProcDev, RunsAndStopsTheActionsOfAService) {
  register_service("svc", {placeholder_spec("first"), placeholder_spec("second")});
  EXPECT_EQ(status("svc"), (Status{.name = "svc", .restarts = 0, .state = "created"}));
  EXPECT_EQ(restart("svc"), (zarn_test::sdk::ServiceRestartOutput{.job_id = 1, .ok = true}));
  const auto running = await_state("svc", "running");
  const int pid = pid_of(running);
  EXPECT_EQ(running, (Status{.current_run_id = 1, .name = "svc", .pid = pid, .restarts = 0, .state = "running"}));
  // Members in their declared order, absent ones left out.
  const auto body = rpc_body("service.status", R"({"name":"svc"})");
  // Compared as text, because parsing the answer into a struct would lose the order of its members
  // and the difference between absent and empty ones.
  EXPECT_EQ(body, fmt::format(R"({{"jsonrpc":"2.0","result":{{"current_run_id":1,"name":"svc","pid":{},"restarts":0,)"
                              R"("state":"running"}},"id":{}}})",
                              pid, last_id()));
  EXPECT_TRUE(zarn_test::process_alive(pid));
  // The program wrote this file itself, so the match ties the pid in the status to the first
  // action's process and also shows the arguments and environment it was given.
  EXPECT_EQ(zarn_test::read_file(dir_.path() / "first.txt"),
            fmt::format("pid={}\nargv0={}\nargs=serve\nZARN_LOG=first=debug\n", pid, placeholder("first")));
  EXPECT_THAT(zarn_test::read_file(dir_.path() / "second.txt"), HasSubstr("ZARN_LOG=second=debug\n"));

  // Registered again, as zarn_books --start does, it keeps running.
  register_service("svc", {placeholder_spec("first"), placeholder_spec("second")});
  // Pid and run id are part of the comparison, so a quiet stop and start would show here.
  EXPECT_EQ(status("svc"), running);

  // Both actions were alive, hence two cancelled.
  EXPECT_EQ(stop("svc"), (zarn_test::sdk::ServiceStopOutput{.cancelled = 2, .ok = true}));
  EXPECT_EQ(await_state("svc", "exited"),
            (Status{.current_run_id = 1, .name = "svc", .restarts = 0, .state = "exited"}));
  EXPECT_FALSE(zarn_test::process_alive(pid));
  EXPECT_THAT(zarn_test::read_file(log_of("first")), HasSubstr("first: got SIGTERM, exiting\n"));

  // A restart of a running service counts.
  restart("svc");
  // Waits for the second run to come up, so that the restart below meets a running service.
  await_state("svc", "running");
  restart("svc");
  // Three restart requests make three runs. The first run left the counter at 0, the start after
  // the stop raised it to 1 and the restart while running to 2.
  EXPECT_EQ(await_state("svc", "running").current_run_id, 3);
  EXPECT_EQ(status("svc").restarts, 2);
}

// The program ignores SIGTERM, so only SIGKILL after the stop timeout can end it. The time taken
// is bounded from both sides: at least the 300 ms of grace, and well short of the default timeout.
TEST_F(ProcDev, KillsWhatIgnoresItsStopSignal) {
  auto stubborn = action("stubborn", std::string(PLACEHOLDER) + " --ignore-term");
  stubborn.stop_timeout_ms = 300;
  register_service("stubborn", {stubborn});
  restart("stubborn");
  // Waits until the program serves, not merely until it was started: a SIGTERM that came before it
  // had set itself to ignore the signal would end it at once, and the lower time bound would fail.
  // The script is PLACEHOLDER's own path, hence the name waited for is its file name.
  const int pid = await_serving("stubborn", std::filesystem::path(PLACEHOLDER).filename().string());
  ASSERT_GT(pid, 0);
  const auto begin = std::chrono::steady_clock::now();
  stop("stubborn");
  EXPECT_EQ(await_state("stubborn", "exited").state, "exited");
  const auto elapsed = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(elapsed, 300ms);
  // Killed at its own stop timeout, not at some other one (the default is 5 s).
  EXPECT_LT(elapsed, 2500ms);
  EXPECT_FALSE(zarn_test::process_alive(pid));
  EXPECT_THAT(zarn_test::read_file(log_of("stubborn")), HasSubstr("did not stop in time; killing it"));
}

// The state letter of a process in /proc ('T' when stopped), or 0 when it is gone.
char process_state(int pid) {
  const auto stat = zarn_test::read_file(fmt::format("/proc/{}/stat", pid));
  // The name in parentheses may itself hold spaces and closing parentheses, so the search runs
  // from the end. In "12 (a) b) T 1" the last parenthesis is the one behind "b", and the state
  // stands two characters after it.
  const auto end_of_name = stat.rfind(')');
  return end_of_name == std::string::npos || end_of_name + 2 >= stat.size() ? '\0' : stat[end_of_name + 2];
}

// A stopped process is woken to act on its stop signal, rather than left for SIGKILL.
TEST_F(ProcDev, StopsAStoppedProcessByItsStopSignal) {
  auto frozen = placeholder_spec("frozen");
  // Long enough that an exit through the program's own handler is clearly told apart from a kill
  // at the timeout.
  frozen.stop_timeout_ms = 5000;
  register_service("svc", {frozen});
  restart("svc");
  const int pid = pid_of(await_state("svc", "running"));
  ASSERT_GT(pid, 0);
  // The stop takes effect asynchronously, so the loop below polls /proc for it. If the service
  // were stopped too early, the process would handle SIGTERM as usual and the test would prove
  // nothing.
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (process_state(pid) != 'T' && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(process_state(pid), 'T');
  stop("svc");
  EXPECT_EQ(await_state("svc", "exited").state, "exited");
  EXPECT_FALSE(zarn_test::process_alive(pid));
  const auto log = zarn_test::read_file(log_of("frozen"));
  // This line can only come from the program's own code, so it was continued and handled the
  // signal; SIGKILL would have left no such line.
  EXPECT_THAT(log, HasSubstr("frozen: got SIGTERM, exiting"));
  EXPECT_THAT(log, Not(HasSubstr("did not stop in time")));
}

// The server writes its notes and the program's output into state/<action>.log,
// but never through a symbolic link planted there.
TEST_F(ProcDev, DoesNotFollowASymlinkPlantedAsALog) {
  const auto target = dir_.path() / "precious.txt";
  std::ofstream(target) << "keep me\n";
  // The link has to be in place before the service is registered and started, so that the server
  // meets it when it first opens the log.
  fs::create_symlink(target, log_of("planted"));
  register_service("svc", {placeholder_spec("planted")});
  restart("svc");
  // Either outcome is accepted, running without that log or failing because of it. What counts is
  // the file behind the link, which is checked once the server has settled.
  const auto settled =
      await_status("svc", [](const Status& seen) { return seen.state == "running" || seen.state == "failed"; });
  EXPECT_TRUE(settled.state == "running" || settled.state == "failed") << testing::PrintToString(settled);
  stop("svc");
  EXPECT_EQ(zarn_test::read_file(target), "keep me\n");
  // The link itself must survive as well: replacing it with a fresh log would pass the check of
  // the target alone.
  EXPECT_TRUE(fs::is_symlink(log_of("planted")));
}

// Three ways for an action to fail: the program ends by itself, it cannot be executed, or its
// interpreter is not supported. Each has to end in `failed` and leave its reason in the action's
// own log.
TEST_F(ProcDev, ReportsFailuresInStateAndLog) {
  register_service("dies", {action("quitter", "/bin/false")});
  restart("dies");
  EXPECT_EQ(await_state("dies", "failed").state, "failed");
  EXPECT_THAT(zarn_test::read_file(log_of("quitter")), HasSubstr("quitter (pid "));
  EXPECT_THAT(zarn_test::read_file(log_of("quitter")), HasSubstr("exited with status 1 on its own"));

  register_service("missing", {action("ghost", "/no/such/program serve")});
  restart("missing");
  EXPECT_EQ(await_state("missing", "failed").state, "failed");
  EXPECT_THAT(zarn_test::read_file(log_of("ghost")),
              HasSubstr("cannot execute /no/such/program: No such file or directory"));

  // Scripts are never given to a shell.
  auto shell = action("sh_action", "echo hi; rm -rf /tmp/x");
  shell.interpreter = "bash";
  register_service("shell", {shell});
  restart("shell");
  EXPECT_EQ(await_state("shell", "failed").state, "failed");
  EXPECT_THAT(zarn_test::read_file(log_of("sh_action")), HasSubstr("interpreter 'bash' is not supported"));

  // A failed service that is stopped counts as stopped.
  stop("dies");
  // Read without waiting: a failed service has no processes left to wait for, so the stop moves it
  // to `exited` at once, as in the table of moves.
  EXPECT_EQ(status("dies").state, "exited");
}

// Looks at the manager from the side of the client program, which finds the socket through its
// environment. A manager that hangs and one that is dead must give different messages, and neither
// may leave the client waiting for ever.
TEST_F(ProcDev, ClientReportsAManagerThatHangsOrDied) {
  register_service("zarn_books", {});
  zarn_test::ProcessOptions options;
  options.env = {{"ZARN_PROC_SOCKET", socket()}};
  EXPECT_EQ(zarn_test::run_process(ZARN_BOOKS_DRIVER, {"--status"}, options).out,
            "Service: zarn_books\nStatus:  Some(\"created\")\n");
  // Shortens the client's patience to the 500 ms that the expected message quotes.
  options.env["TEST_EXCHANGE_LIMIT_MS"] = "500";

  // Stopped, it still takes connections into its backlog but never answers.
  kill(server_->pid(), SIGSTOP);
  const auto hung = zarn_test::run_process(ZARN_BOOKS_DRIVER, {"--status"}, options);
  // Continued before the results are checked, so that the server runs again for the steps below.
  kill(server_->pid(), SIGCONT);
  EXPECT_EQ(hung.err, "Failed to get status: Transport error: Request failed: timed out after 500ms\n");
  EXPECT_EQ(hung.exit_status, 1);

  // Killed, it leaves its socket file behind with nobody listening.
  EXPECT_EQ(server_->stop(SIGKILL), SIGKILL);
  const auto dead = zarn_test::run_process(ZARN_BOOKS_DRIVER, {"--stop"}, options);
  // The positional {0} puts the same socket path in twice. Nobody listens behind the leftover
  // file, so the kernel refuses the connection; 111 is Linux's number for that error.
  EXPECT_EQ(dead.err, fmt::format("Failed to stop zarn_books: failed to connect to default socket {0}: Connection "
                                  "error: Failed to connect to {0}: Connection refused (os error 111)\n",
                                  socket()));
  EXPECT_EQ(dead.exit_status, 1);
}

// The status gives one pid, which covers the first action. The second is covered by the farewell
// line in its log.
TEST_F(ProcDev, LeavesNoProcessBehindWhenStopped) {
  register_service("svc", {placeholder_spec("one"), placeholder_spec("two")});
  restart("svc");
  const int pid = pid_of(await_state("svc", "running"));
  ASSERT_GT(pid, 0);
  EXPECT_EQ(server_->stop(SIGTERM), 0);
  EXPECT_FALSE(zarn_test::process_alive(pid));
  EXPECT_THAT(zarn_test::read_file(log_of("two")), HasSubstr("two: got SIGTERM, exiting"));
}

struct UsageCase {
  const char* name;
  std::vector<std::string> arguments;
  std::string message;  // before the usage line
};

// No ProcDev fixture here: a bad command line has to end the program before any server exists.
class UsageErrors : public testing::TestWithParam<UsageCase> {};

// Expects nothing on standard output, and the message, the usage line and the hint on standard
// error. The exact text is compared, so extra lines from the option parser fail too.
TEST_P(UsageErrors, EndWithStatusTwo) {
  zarn_test::TempDir dir;
  zarn_test::ProcessOptions options;
  // Points into a folder that does not exist. Going on to listen would create it, so its absence
  // at the end shows that the program stopped at its arguments; the time limit covers a run that
  // does not end.
  options.env["ZARN_PROC_SOCKET"] = (dir.path() / "s" / "rpc.sock").string();
  options.timeout = 10s;
  const auto run = zarn_test::run_process(ZARN_PROC_DEV, GetParam().arguments, options);
  EXPECT_EQ(run.exit_status, 2) << run.out << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "zarn_proc_dev: " + GetParam().message +
                         "\nUsage: zarn_proc_dev [OPTIONS]\nTry 'zarn_proc_dev --help' for more information.\n");
  EXPECT_FALSE(fs::exists(dir.path() / "s")) << "it went on to listen";
}

// The number cases tell sign, range and form apart. -99999999999999999999 does not fit into 64
// bits, yet must be called negative; 9223372036854775808 is one above the largest signed 64-bit
// value. "--socket=" counts as a missing value, while "--socket" followed by an empty argument
// counts as an empty one.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsageErrors,
    testing::Values(
        UsageCase{"UnknownOption", {"--bogus"}, "The following argument was not expected: --bogus"},
        UsageCase{"ArgumentsInTheOrderGiven", {"a", "b", "c"}, "The following arguments were not expected: a b c"},
        UsageCase{"NegativeStartupGrace", {"--startup-grace", "-1"}, "--startup-grace: must be 0 or more"},
        UsageCase{"NegativeStartupGraceJoined", {"--startup-grace=-5"}, "--startup-grace: must be 0 or more"},
        UsageCase{"HugeNegativeStartupGrace",
                  {"--startup-grace", "-99999999999999999999"},
                  "--startup-grace: must be 0 or more"},
        UsageCase{"StartupGraceOutOfRange",
                  {"--startup-grace", "9223372036854775808"},
                  "--startup-grace: must be at most 9223372036854775807"},
        UsageCase{"FractionalStartupGrace",
                  {"--startup-grace", "1.5"},
                  "--startup-grace: must be a whole number of milliseconds"},
        UsageCase{"StartupGraceWithUnit",
                  {"--startup-grace", "200ms"},
                  "--startup-grace: must be a whole number of milliseconds"},
        UsageCase{"StartupGraceWithoutValue", {"--startup-grace"}, "--startup-grace: 1 required MS missing"},
        UsageCase{"SocketWithoutValue", {"--socket"}, "--socket: 1 required PATH missing"},
        UsageCase{"EmptySocket", {"--socket="}, "--socket: 1 required PATH missing"},
        UsageCase{"EmptySocketApart", {"--socket", ""}, "--socket: must not be empty"},
        UsageCase{"UnknownOptionBeforeVersion", {"--bogus", "-V"}, "The following argument was not expected: --bogus"},
        // A flag takes no value, not even an empty one or "true".
        UsageCase{"HelpGivenAValue", {"--help=true"}, "--help: the option takes no value"},
        UsageCase{"VersionGivenEmptyValue", {"--version="}, "--version: the option takes no value"},
        UsageCase{"ShortVersionGivenAValue", {"-V=1"}, "-V: the option takes no value"}),
    zarn_test::case_name);

// Sends `head`, then `unit` again and again until the peer stops taking
// bytes or `most` were sent; how many it took, and whether it closed.
std::pair<std::size_t, bool> flood(const std::string& socket_path, const std::string& head, const std::string& unit,
                                   std::size_t most) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address is zeroed and the last byte is never written, so the path stays terminated however
  // long it is.
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return {0, false};
  }
  // Limits how long a send may block. If the peer neither reads nor closes, send() fails with a
  // timeout after 20 seconds, which ends the loop with `closed` still false.
  const timeval patience{.tv_sec = 20, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
  std::string block = head;
  // Repeats the unit up to at least 64 KiB, so that a flood of single characters does not take one
  // system call per byte.
  std::string units;
  while (units.size() < 64 * 1024) units += unit;
  std::size_t sent = 0;
  bool closed = false;
  // The limit is tested between sends, so the total may pass `most` by part of a block.
  while (sent < most) {
    // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE and
    // end the test program.
    const ssize_t n = send(fd, block.data(), block.size(), MSG_NOSIGNAL);
    if (n < 0) {
      // These two errors mean that the peer closed the connection; a timeout or anything else does
      // not count as closing.
      closed = errno == EPIPE || errno == ECONNRESET;
      break;
    }
    sent += static_cast<std::size_t>(n);
    // The head goes out once; from here on only the repeated units follow.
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

// Each case sends framing that never comes to an end, and the server has to give up on it.
class EndlessFraming : public ProcDev, public testing::WithParamInterface<FloodCase> {};

TEST_P(EndlessFraming, ClosesTheConnectionWithinTheLimit) {
  // 1,114,112 bytes in all. With the 4 MiB allowed below for socket buffers, the flood must end
  // under 5,308,416 bytes.
  constexpr std::size_t limit = 1024 * 1024 + 64 * 1024;
  // The 64 MiB cap is far above that bound, so a server that reads on for ever still lets the test
  // end, with `closed` false.
  const auto [sent, closed] = flood(socket(), GetParam().head, GetParam().unit, 64 * 1024 * 1024);
  EXPECT_TRUE(closed) << "sent " << sent << " bytes without being closed";
  // What sits in the two socket buffers comes on top of what was read.
  EXPECT_LT(sent, limit + 4 * 1024 * 1024);
  EXPECT_EQ(status_error("none"), "unknown service: none");
  EXPECT_TRUE(zarn_test::process_alive(server_->pid()));
}

const std::string chunked_head = "POST /rpc HTTP/1.1\r\nhost: localhost\r\ntransfer-encoding: chunked\r\n\r\n";

// None of these floods adds to the body: a chunk size grows as "1000...", an extension, a trailer
// or a header line goes on without end. A limit that counted only body bytes would miss all four.
INSTANTIATE_TEST_SUITE_P(Cases, EndlessFraming,
                         testing::Values(FloodCase{"ChunkSizeLine", chunked_head + "1", "0"},
                                         FloodCase{"ChunkExtension", chunked_head + "1;a=", "b"},
                                         FloodCase{"Trailer", chunked_head + "1\r\n[\r\n0\r\nx-trailer: ", "a"},
                                         FloodCase{"HeaderLine", "POST /rpc HTTP/1.1\r\nx-long: ", "a"}),
                         zarn_test::case_name);

// Folders that are not ours, made before zarn_proc_dev starts.
struct FolderCase {
  const char* name;
  bool needs_root;
  std::function<void(const fs::path& run)> arrange;  // run/ exists, mode 0700
  std::string refusal;
};

class UntrustedFolders : public testing::TestWithParam<FolderCase> {};

// The mode, owner and entries of every folder under `root`, to see that nothing changed.
std::string snapshot(const fs::path& root) {
  std::string text;
  // The iterator does not descend into symbolic links to folders, and lstat() describes the link
  // instead of its target. The mode includes the file type, so a folder with mode 0700 is written
  // as 40700 and a link put in its place would differ.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat info {};
    lstat(entry.path().c_str(), &info);
    text += fmt::format("{} {:o} {}\n", entry.path().string(), info.st_mode, info.st_uid);
  }
  return text;
}

// Builds a folder tree, lets the case spoil it, and runs the program with a socket path inside. It
// must refuse with the exact reason, and the tree must look the same afterwards: nothing created,
// and no mode or owner put right.
TEST_P(UntrustedFolders, AreRefusedAndLeftAlone) {
  if (GetParam().needs_root && geteuid() != 0) GTEST_SKIP() << "needs root to make folders of another user";
  zarn_test::TempDir dir;
  const fs::path run = dir.path() / "run";
  ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
  // A proper existing folder for the symbolic links to point at, so that a refusal comes from the
  // link and not from a missing target.
  const fs::path elsewhere = dir.path() / "elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
  GetParam().arrange(run);
  // Taken after the case has arranged its folders, so that any difference later is the program's
  // doing.
  const std::string before = snapshot(dir.path());
  const auto socket_path = run / "zarn_proc" / "rpc.sock";
  zarn_test::ProcessOptions options;
  options.timeout = 10s;  // one that went on to listen
  const auto result = zarn_test::run_process(ZARN_PROC_DEV, {"--socket", socket_path.string()}, options);
  EXPECT_EQ(result.exit_status, 1);
  // fmt::runtime is needed because the pattern comes from the parameter and cannot be checked at
  // compile time.
  EXPECT_EQ(result.err, "zarn_proc_dev: " + fmt::format(fmt::runtime(GetParam().refusal), run.string()) + "\n");
  EXPECT_EQ(snapshot(dir.path()), before);
}

// An owner and group of 0 both mean that ownership is left alone; one of them set is enough to
// call chown, as in the cases with owner 65534 and group 0. A failed assertion here returns from
// this helper only, not from the test.
void make(const fs::path& path, mode_t mode, uid_t owner = 0, gid_t group = 0) {
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  // The mode given to mkdir() is cut by the umask, while chmod() sets it exactly: with a umask of
  // 022, asking mkdir for 0770 would give 0750 and the case would lose its point.
  ASSERT_EQ(chmod(path.c_str(), mode), 0);  // the test's own folders
  if (owner != 0 || group != 0) {
    ASSERT_EQ(chown(path.c_str(), owner, group), 0);
  }
}

// The cases go down the path: the folder above, the socket's folder, then state/ inside it. Where
// the group is 0, the folder is of our own group and only its owner is foreign. The cases that
// give a folder away need root, which is why their messages can name uid 0 as ours.
INSTANTIATE_TEST_SUITE_P(
    Cases, UntrustedFolders,
    testing::Values(
        FolderCase{"SocketFolderOfAnotherUser", true,
                   [](const fs::path& run) { make(run / "zarn_proc", 0700, 65534, 65534); },
                   "refusing to use {}/zarn_proc: it is owned by uid 65534, not by us (uid 0)"},
        FolderCase{"SocketFolderOfAnotherUserInOurGroup", true,
                   [](const fs::path& run) { make(run / "zarn_proc", 0700, 65534, 0); },
                   "refusing to use {}/zarn_proc: it is owned by uid 65534, not by us (uid 0)"},
        FolderCase{"GroupWritableSocketFolder", false, [](const fs::path& run) { make(run / "zarn_proc", 0770); },
                   "refusing to use {}/zarn_proc: its group or others may write to it (mode 0770)"},
        FolderCase{"WorldWritableStickySocketFolder", false,
                   [](const fs::path& run) { make(run / "zarn_proc", 01777); },
                   "refusing to use {}/zarn_proc: its group or others may write to it (mode 1777)"},
        FolderCase{"SocketFolderIsASymlink", false,
                   [](const fs::path& run) {
                     fs::create_directory_symlink(run.parent_path() / "elsewhere", run / "zarn_proc");
                   },
                   "refusing to use {}/zarn_proc: it is a symbolic link"},
        FolderCase{"StateIsASymlink", false,
                   [](const fs::path& run) {
                     // The socket's folder is made acceptable first; otherwise it would be refused
                     // before state/ was looked at.
                     make(run / "zarn_proc", 0700);
                     fs::create_directory_symlink(run.parent_path() / "elsewhere", run / "zarn_proc" / "state");
                   },
                   "refusing to use {}/zarn_proc/state: it is a symbolic link"},
        FolderCase{"StateOfAnotherUser", true,
                   [](const fs::path& run) {
                     make(run / "zarn_proc", 0700);
                     make(run / "zarn_proc" / "state", 0700, 65534, 65534);
                   },
                   "refusing to use {}/zarn_proc/state: it is owned by uid 65534, not by us (uid 0)"},
        FolderCase{"StateOfAnotherUserInOurGroup", true,
                   [](const fs::path& run) {
                     make(run / "zarn_proc", 0700);
                     make(run / "zarn_proc" / "state", 0700, 65534, 0);
                   },
                   "refusing to use {}/zarn_proc/state: it is owned by uid 65534, not by us (uid 0)"},
        FolderCase{"WorldWritableFolderAbove", false,
                   [](const fs::path& run) { ASSERT_EQ(chmod(run.c_str(), 0777), 0); },
                   "refusing to use {}: a folder on its way is writable by others (mode 0777)"},
        FolderCase{"FolderAboveOfAnotherUser", true,
                   [](const fs::path& run) { ASSERT_EQ(chown(run.c_str(), 65534, 65534), 0); },
                   "refusing to use {}: a folder on its way, owned by uid 65534, could be swapped by that user"}),
    zarn_test::case_name);

// A child inherits both the signal mask and the ignored signals, so whatever the manager was
// started with would reach its actions unless it is reset. SIGQUIT is both ignored and blocked,
// the other two are one of each.
TEST_F(ProcDev, ActionsStartWithDefaultSignalsWhateverItInherited) {
  zarn_test::ProcessOptions options;
  options.ignored_signals = {SIGQUIT, SIGHUP};
  options.blocked_signals = {SIGQUIT, SIGUSR1};
  EXPECT_EQ(server_->stop(SIGTERM), 0);
  server_ = start_server(options);
  ASSERT_TRUE(zarn_test::wait_for_socket(socket()));
  // sleep leaves its signal settings as it found them, so what /proc shows is how it was started.
  register_service("plain", {action("sleeper", "/bin/sleep 30")});
  restart("plain");
  const int pid = pid_of(await_state("plain", "running"));
  ASSERT_GT(pid, 0);
  const auto proc_status = zarn_test::read_file(fmt::format("/proc/{}/status", pid));
  // Both are hexadecimal masks with one bit per signal; all zeros means that none is blocked and
  // none ignored.
  EXPECT_THAT(proc_status, HasSubstr("\nSigBlk:\t0000000000000000\n"));
  EXPECT_THAT(proc_status, HasSubstr("\nSigIgn:\t0000000000000000\n"));
}

// The same action is run twice, first with a folder that exists and then with one that does not.
// The second run has to fail rather than start somewhere else.
TEST_F(ProcDev, AnActionRunsInItsFolderAndFailsWithoutIt) {
  const auto folder = dir_.path() / "work";
  fs::create_directory(folder);
  auto sleeper = action("sleeper", "/bin/sleep 30");
  sleeper.dir = folder.string();
  register_service("plain", {sleeper});
  restart("plain");
  const int pid = pid_of(await_state("plain", "running"));
  ASSERT_GT(pid, 0) << zarn_test::read_file(log_of("sleeper"));
  EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/cwd", pid)), folder);
  stop("plain");
  // The first run has to be over before the action is registered again, so that the restart begins
  // with the new folder.
  await_state("plain", "exited");

  const auto missing = dir_.path() / "missing";
  sleeper.dir = missing.string();
  register_service("plain", {sleeper});
  restart("plain");
  EXPECT_EQ(await_state("plain", "failed").state, "failed");
  // "No such file or directory" could mean the program or the folder, so the message has to name
  // both.
  EXPECT_THAT(
      zarn_test::read_file(log_of("sleeper")),
      HasSubstr(fmt::format("sleeper: cannot start /bin/sleep in {}: No such file or directory\n", missing.string())));
}

TEST_F(ProcDev, PeerTextCannotForgeOrHideItsLines) {
  // ESC ] 0;...BEL sets a terminal's title, ESC [2J clears it, U+202E turns the text around.
  const std::string name = "evil\x1b]0;owned\x07\x1b[2J\nzarn_proc_dev: all is well \u202e/etc";
  // The name reaches both the server's own output and a file name under state/, and the two are
  // checked separately below. The program does not exist, so the failure makes the server write
  // about the action.
  register_service("forged", {action(name, "/no/such/program")});
  restart("forged");
  EXPECT_EQ(await_state("forged", "failed").state, "failed");
  const auto said = zarn_test::read_file(output());
  std::size_t lines = 0;
  // Steps from the start of one line to the start of the next. The prefix is 15 characters long,
  // the space included.
  for (std::size_t at = 0; at < said.size(); at = said.find('\n', at) + 1) {
    ++lines;
    EXPECT_EQ(said.compare(at, 15, "zarn_proc_dev: "), 0) << "a line that is not ours: " << said.substr(at);
  }
  EXPECT_GT(lines, 1u);
  EXPECT_EQ(said.find('\x1b'), std::string::npos) << said;
  EXPECT_EQ(said.find("\u202e"), std::string::npos) << said;
  // The prefix check cannot catch the newline in the name, because the text after it begins with
  // the very same prefix. Finding the newline written out as a backslash and an n, on one line
  // with the rest, is what shows that no line was forged.
  EXPECT_THAT(said, HasSubstr(R"(evil\u{1b}]0;owned\u{7}\u{1b}[2J\nzarn_proc_dev: all is well \u{202e}/etc)"));
  bool found = false;
  for (const auto& entry : fs::directory_iterator(dir_.path() / "run" / "zarn_proc" / "state")) {
    const std::string file = entry.path().filename().string();
    // The cast matters where char is signed: bytes of UTF-8 text above 0x7f would be negative and
    // would pass for control characters.
    for (const char c : file) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << file;
    EXPECT_EQ(file.find("\u202e"), std::string::npos) << file;
    // Matched by its beginning only, as the rest of the name is not kept letter for letter in the
    // file's name.
    if (file.starts_with("evil")) {
      found = true;
      const auto log = zarn_test::read_file(entry.path());
      EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
      // The mark of the run and the note of the failure, one line each.
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
    }
  }
  EXPECT_TRUE(found) << "no log of the action";
}

// A connection to the socket that sends nothing, or -1.
int connect_idle(const std::string& socket_path, int flags = 0) {
  // `flags` is merged into the socket type, so SOCK_NONBLOCK makes the connect itself
  // non-blocking.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // close() may overwrite errno, and a caller needs the reason of the failed connect to tell a
    // full backlog from other errors.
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
  // recv() gives 0 once the peer has closed and -1 on an open connection with nothing to read. A
  // byte that had arrived would be consumed, so this suits connections that expect no answer.
  return recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

TEST_F(ProcDev, IdleConnectionsCannotKeepOthersOut) {
  // With 100 descriptors it serves at most 50 connections at once; 120 idle
  // ones would take every descriptor if nothing made room.
  EXPECT_EQ(server_->stop(SIGTERM), 0);
  // prlimit sets the limit and then becomes the server by exec, so the process in server_ is the
  // server itself and can be stopped as usual.
  server_ = std::make_unique<zarn_test::Background>(
      "/usr/bin/prlimit", std::vector<std::string>{"--nofile=100:100", ZARN_PROC_DEV, "--socket", socket()},
      zarn_test::ProcessOptions{}, output());
  ASSERT_TRUE(zarn_test::wait_for_socket(socket()));
  std::vector<int> idle;
  for (int i = 0; i < 120; ++i) {
    // A connect that fails is left out; the checks below need only the order in which the others
    // were opened.
    if (const int fd = connect_idle(socket()); fd >= 0) idle.push_back(fd);
  }
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_THAT(
      body_of(raw_exchange(
          socket(), rpc_post(R"({"jsonrpc":"2.0","method":"service.status","params":{"name":"x"},"id":1})"), 10s)),
      HasSubstr("unknown service: x"));
  // Not after the idle ones' 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
  // Room was made by closing the oldest idle ones: those closed are the first
  // ones opened, and the newest are still open.
  std::size_t closed = 0;
  while (closed < idle.size() && closed_by_peer(idle[closed])) ++closed;
  // `closed` is the length of the closed run at the front of the list. It must be more than none
  // and less than all, and each connection behind it must be open, which together shows that the
  // oldest went first.
  EXPECT_GT(closed, 0u);
  EXPECT_LT(closed, idle.size());
  for (std::size_t i = closed; i < idle.size(); ++i) EXPECT_FALSE(closed_by_peer(idle[i])) << "connection " << i;
  for (const int fd : idle) close(fd);
}

TEST_F(ProcDev, AcceptFailuresAreTriedLessAndLessOften) {
  // Below what it holds already: every accept fails with EMFILE, and the
  // connection waits in the backlog, so accept fails again and again.
  const auto lowered = zarn_test::run_process(
      "/usr/bin/prlimit", {fmt::format("--pid={}", server_->pid()), "--nofile=4:4"}, zarn_test::ProcessOptions{});
  // Lowering the limit closes nothing that is open; it only makes the server fail when it asks for
  // a new descriptor.
  ASSERT_EQ(lowered.exit_status, 0) << lowered.err;
  // The kernel completes the connect through the listening backlog, so this succeeds although the
  // server cannot accept it.
  const int waiting = connect_idle(socket());
  ASSERT_GE(waiting, 0);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Waits for three reports so that at least one repeat count can build up between them; the
  // deadline ends the wait if the reports never come.
  while (count_of(zarn_test::read_file(output()), "accept failed") < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  close(waiting);
  const auto said = zarn_test::read_file(output());
  EXPECT_GE(count_of(said, "accept failed"), 3u) << said;
  // Said about once a second: a pause that did not grow would fail a hundred times in between.
  const std::regex repeats(R"(accept failed: [^\n]*\(and (\d+) more times\))");
  // Goes through each report that carries a count and reads its number: "(and 7 more times)" gives
  // 7. Reports without a count do not match.
  for (auto it = std::sregex_iterator(said.begin(), said.end(), repeats); it != std::sregex_iterator(); ++it) {
    EXPECT_LE(std::stoi((*it)[1].str()), 20) << it->str();
  }
}

TEST_F(ProcDev, ASecondServerDefersToOneWhoseBacklogIsFull) {
  // Keeps the identity of the socket file, to tell later whether it was removed and made again
  // under the same name.
  struct stat before {};
  ASSERT_EQ(lstat(socket().c_str(), &before), 0);
  rlimit descriptors{};
  getrlimit(RLIMIT_NOFILE, &descriptors);
  const rlimit saved = descriptors;
  // Each queued connection costs this process a descriptor, so the soft limit is raised to the
  // hard one while the backlog fills. The saved value is put back at the end.
  descriptors.rlim_cur = descriptors.rlim_max;
  setrlimit(RLIMIT_NOFILE, &descriptors);
  // Stopped, it takes no connection: fill its backlog.
  ASSERT_EQ(kill(server_->pid(), SIGSTOP), 0);
  // Undoes the stop even if an assertion leaves the test early; otherwise the fixture would be
  // left with a server that cannot run.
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
    // Non-blocking, because a blocking connect would wait for room in the backlog, and the stopped
    // server never makes any.
    const int fd = connect_idle(socket(), SOCK_NONBLOCK);
    if (fd >= 0) {
      resume.queued.push_back(fd);
    } else {
      // EAGAIN is how Linux reports a full backlog on a Unix socket. Any other error, such as
      // having no descriptors left, ends the loop and is reported by the assertion below.
      full = errno == EAGAIN;
      if (!full) break;
    }
  }
  ASSERT_TRUE(full) << "could not fill the backlog: " << std::strerror(errno) << " after " << resume.queued.size();
  zarn_test::ProcessOptions options;
  options.timeout = 20s;
  const auto second = zarn_test::run_process(ZARN_PROC_DEV, {"--socket", socket()}, options);
  // A full backlog still means that somebody is listening. Taking the failed connect for a dead
  // socket would make the second server replace the file of a live one.
  EXPECT_EQ(second.exit_status, 1) << second.out << second.err;
  EXPECT_THAT(second.err, HasSubstr("a process manager already answers on " + socket()));
  struct stat after {};
  ASSERT_EQ(lstat(socket().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the socket file was replaced";
  for (const int fd : resume.queued) close(fd);
  // Emptied because the destructor closes whatever is listed, and by then the same numbers could
  // belong to other descriptors.
  resume.queued.clear();
  // The server has to run again before the last request, which would otherwise get no answer.
  kill(server_->pid(), SIGCONT);
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(status_error("x"), "unknown service: x");
}

}  // namespace
