#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_process_manager.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;
using zarn_test::Background;
using zarn_test::body_of;
using zarn_test::raw_exchange;
using zarn_test::rpc_post;

// A zarn_proc_dev on a socket in a folder of its own.
class ProcDev : public testing::Test {
 protected:
  void SetUp() override {
    server_ = start_server();
    ASSERT_TRUE(zarn_test::wait_for_socket(socket(), 10s)) << zarn_test::read_file(output());
  }

  std::unique_ptr<Background> start_server(std::vector<int> blocked_signals = {}) {
    zarn_test::ProcessOptions options;
    options.env["PLACEHOLDER_RECORD_DIR"] = dir_.path().string();
    options.blocked_signals = std::move(blocked_signals);
    return std::make_unique<Background>(ZARN_PROC_DEV, std::vector<std::string>{"--socket", socket()}, options,
                                        output());
  }

  std::string socket() const { return (dir_.path() / "run" / "zarn_proc" / "rpc.sock").string(); }
  fs::path output() const { return dir_.path() / "zarn_proc_dev.out"; }
  fs::path log_of(const std::string& action) const {
    return dir_.path() / "run" / "zarn_proc" / "state" / (action + ".log");
  }

  // The response body of one JSON-RPC call.
  std::string rpc(const std::string& method, const std::string& params) {
    return body_of(raw_exchange(
        socket(),
        rpc_post(fmt::format(R"({{"jsonrpc":"2.0","method":"{}","params":{},"id":{}}})", method, params, ++id_))));
  }

  std::string result(const std::string& body) const {
    const std::string prefix = R"({"jsonrpc":"2.0","result":)";
    if (!body.starts_with(prefix)) return "not a result: " + body;
    return body.substr(prefix.size(), body.rfind(",\"id\":") - prefix.size());
  }

  std::string status(const std::string& service) {
    return result(rpc("service.status", fmt::format(R"({{"name":"{}"}})", service)));
  }

  // Polls until the service reports `state`; returns the last status seen.
  std::string await_state(const std::string& service, const std::string& state, std::chrono::seconds within = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    std::string seen;
    while (std::chrono::steady_clock::now() < deadline) {
      seen = status(service);
      if (seen.find(fmt::format(R"("state":"{}")", state)) != std::string::npos) return seen;
      std::this_thread::sleep_for(20ms);
    }
    return seen;
  }

  void register_service(const std::string& name, const std::vector<std::string>& action_specs) {
    std::string names;
    for (const auto& spec : action_specs) {
      ASSERT_EQ(result(rpc("action.set", fmt::format(R"({{"spec":{}}})", spec))), R"({"ok":true})");
      const auto at = spec.find(R"("name":")") + 8;
      if (!names.empty()) names += ',';
      names += fmt::format(R"("{}")", spec.substr(at, spec.find('"', at) - at));
    }
    ASSERT_EQ(
        result(rpc("service.set",
                   fmt::format(R"({{"config":{{"context_name":"core","service":{{"actions":[{}],"name":"{}"}}}}}})",
                               names, name))),
        R"({"ok":true})");
  }

  // A placeholder program under the action's own name, so that it records itself as such.
  std::string placeholder(const std::string& name) const {
    const auto bin = dir_.path() / "bin";
    fs::create_directories(bin);
    std::error_code ignored;
    fs::create_symlink(PLACEHOLDER, bin / name, ignored);
    return (bin / name).string();
  }

  std::string placeholder_spec(const std::string& name) const {
    return fmt::format(R"({{"env":{{"ZARN_LOG":"{}=debug"}},"interpreter":"exec","name":"{}","script":"{} serve"}})",
                       name, name, placeholder(name));
  }

  static int pid_in(const std::string& status_text) {
    const auto at = status_text.find(R"("pid":)");
    return at == std::string::npos ? -1 : std::stoi(status_text.substr(at + 6));
  }

  zarn_test::TempDir dir_;
  std::unique_ptr<Background> server_;
  int id_ = 0;
};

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

void PrintTo(const HttpCase& c, std::ostream* out) { *out << c.name; }

class HttpRules : public ProcDev, public testing::WithParamInterface<HttpCase> {};

TEST_P(HttpRules, AnswerWithTheirStatus) {
  const auto response = raw_exchange(socket(), GetParam().request);
  EXPECT_THAT(response, StartsWith(GetParam().status_line + "\r\n"));
  // Still serving afterwards.
  EXPECT_THAT(status("none"), HasSubstr("unknown service"));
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
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProcDev, ProbeConnectionsAreFine) {
  EXPECT_EQ(raw_exchange(socket(), ""), "");
  EXPECT_THAT(raw_exchange(socket(), "GET /rpc HTTP/1.1\r\n\r\n"), HasSubstr("\r\nAllow: POST\r\n"));
}

struct RpcCase {
  const char* name;
  std::string body;
  std::string response;
};

void PrintTo(const RpcCase& c, std::ostream* out) { *out << c.name; }

class RpcErrors : public ProcDev, public testing::WithParamInterface<RpcCase> {};

TEST_P(RpcErrors, UseTheStandardCodes) {
  EXPECT_EQ(body_of(raw_exchange(socket(), rpc_post(GetParam().body))), GetParam().response);
}

std::string error_response(int code, const std::string& message, const std::string& id) {
  return fmt::format(R"({{"jsonrpc":"2.0","error":{{"code":{},"message":"{}"}},"id":{}}})", code, message, id);
}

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
                error_response(-32602, "unknown service: ghost", "5")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProcDev, NotificationsGetNoBody) {
  const auto response =
      raw_exchange(socket(), rpc_post(R"({"jsonrpc":"2.0","method":"service.status","params":{"name":"x"}})"));
  EXPECT_THAT(response, StartsWith("HTTP/1.1 204 No Content\r\n"));
  EXPECT_EQ(body_of(response), "");
}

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

TEST_F(ProcDev, RefusesOtherUsers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  // Open the socket file to everyone: only the credential check stands in the way.
  ASSERT_EQ(chmod(socket().c_str(), 0666), 0);
  ASSERT_EQ(chmod((dir_.path() / "run").c_str(), 0755), 0);
  ASSERT_EQ(chmod((dir_.path() / "run" / "zarn_proc").c_str(), 0755), 0);
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    const auto answer = raw_exchange(
        socket(), rpc_post(R"({"jsonrpc":"2.0","method":"service.status","params":{"name":"x"},"id":1})"), 5s);
    _exit(answer.empty() ? 0 : answer == "<connect failed>" ? 3 : 1);
  }
  int wait_status = 0;
  waitpid(child, &wait_status, 0);
  EXPECT_TRUE(WIFEXITED(wait_status));
  EXPECT_EQ(WEXITSTATUS(wait_status), 0) << "another user was answered (1) or could not connect (3)";
  EXPECT_THAT(zarn_test::read_file(output()), HasSubstr("refused a connection from uid 65534"));
  // Its own user is still served.
  EXPECT_THAT(status("x"), HasSubstr("unknown service"));
}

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

  // A socket file left behind by a server that was killed is replaced.
  server_ = start_server();
  ASSERT_TRUE(zarn_test::wait_for_socket(socket()));
  EXPECT_EQ(server_->stop(SIGKILL), SIGKILL);
  ASSERT_TRUE(fs::exists(socket()));
  // Its launcher left SIGTERM blocked: it still ends on it.
  server_ = start_server({SIGTERM});
  ASSERT_TRUE(zarn_test::wait_for_socket(socket()));
  EXPECT_EQ(server_->stop(SIGTERM), 0) << stuck();
  EXPECT_FALSE(fs::exists(socket()));
}

TEST_F(ProcDev, RunsAndStopsTheActionsOfAService) {
  register_service("svc", {placeholder_spec("first"), placeholder_spec("second")});
  EXPECT_EQ(status("svc"), R"({"name":"svc","restarts":0,"state":"created"})");
  EXPECT_EQ(result(rpc("service.restart", R"({"name":"svc"})")), R"({"job_id":1,"ok":true})");
  const auto running = await_state("svc", "running");
  const int pid = pid_in(running);
  EXPECT_EQ(running,
            fmt::format(R"({{"current_run_id":1,"name":"svc","pid":{},"restarts":0,"state":"running"}})", pid));
  EXPECT_TRUE(zarn_test::process_alive(pid));
  EXPECT_EQ(zarn_test::read_file(dir_.path() / "first.txt"),
            fmt::format("pid={}\nargv0={}\nargs=serve\nZARN_LOG=first=debug\n", pid, placeholder("first")));
  EXPECT_THAT(zarn_test::read_file(dir_.path() / "second.txt"), HasSubstr("ZARN_LOG=second=debug\n"));

  EXPECT_EQ(result(rpc("service.stop", R"({"name":"svc"})")), R"({"cancelled":2,"ok":true})");
  EXPECT_EQ(await_state("svc", "exited"), R"({"current_run_id":1,"name":"svc","restarts":0,"state":"exited"})");
  EXPECT_FALSE(zarn_test::process_alive(pid));
  EXPECT_THAT(zarn_test::read_file(log_of("first")), HasSubstr("first: got SIGTERM, exiting\n"));

  // A restart of a running service counts.
  rpc("service.restart", R"({"name":"svc"})");
  await_state("svc", "running");
  rpc("service.restart", R"({"name":"svc"})");
  EXPECT_THAT(await_state("svc", "running"), HasSubstr(R"("current_run_id":3,)"));
  EXPECT_THAT(status("svc"), HasSubstr(R"("restarts":2,)"));
}

TEST_F(ProcDev, KillsWhatIgnoresItsStopSignal) {
  register_service(
      "stubborn",
      {fmt::format(R"({{"name":"stubborn","script":"{} --ignore-term","stop_timeout_ms":300}})", PLACEHOLDER)});
  rpc("service.restart", R"({"name":"stubborn"})");
  const int pid = pid_in(await_state("stubborn", "running"));
  const auto begin = std::chrono::steady_clock::now();
  rpc("service.stop", R"({"name":"stubborn"})");
  await_state("stubborn", "exited");
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 300ms);
  EXPECT_FALSE(zarn_test::process_alive(pid));
  EXPECT_THAT(zarn_test::read_file(log_of("stubborn")), HasSubstr("did not stop in time; killing it"));
}

TEST_F(ProcDev, ReportsFailuresInStateAndLog) {
  register_service("dies", {R"({"name":"quitter","script":"/bin/false"})"});
  rpc("service.restart", R"({"name":"dies"})");
  EXPECT_THAT(await_state("dies", "failed"), HasSubstr(R"("state":"failed")"));
  EXPECT_THAT(zarn_test::read_file(log_of("quitter")), HasSubstr("quitter (pid "));
  EXPECT_THAT(zarn_test::read_file(log_of("quitter")), HasSubstr("exited with status 1 on its own"));

  register_service("missing", {R"({"name":"ghost","script":"/no/such/program serve"})"});
  rpc("service.restart", R"({"name":"missing"})");
  await_state("missing", "failed");
  EXPECT_THAT(zarn_test::read_file(log_of("ghost")),
              HasSubstr("cannot execute /no/such/program: No such file or directory"));

  // Scripts are never given to a shell.
  register_service("shell", {R"({"name":"sh_action","interpreter":"bash","script":"echo hi; rm -rf /tmp/x"})"});
  rpc("service.restart", R"({"name":"shell"})");
  await_state("shell", "failed");
  EXPECT_THAT(zarn_test::read_file(log_of("sh_action")), HasSubstr("interpreter 'bash' is not supported"));

  // A failed service that is stopped counts as stopped.
  rpc("service.stop", R"({"name":"dies"})");
  EXPECT_THAT(status("dies"), HasSubstr(R"("state":"exited")"));
}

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

TEST_F(ProcDev, LeavesNoProcessBehindWhenStopped) {
  register_service("svc", {placeholder_spec("one"), placeholder_spec("two")});
  rpc("service.restart", R"({"name":"svc"})");
  const int pid = pid_in(await_state("svc", "running"));
  ASSERT_GT(pid, 0);
  EXPECT_EQ(server_->stop(SIGTERM), 0);
  EXPECT_FALSE(zarn_test::process_alive(pid));
  EXPECT_THAT(zarn_test::read_file(log_of("two")), HasSubstr("two: got SIGTERM, exiting"));
}

}  // namespace
