/*
 * Drives BlockingClient over Unix sockets, mostly against a fake process manager that records what
 * it was sent, and checks the records, errors and reporter lines that come back to the calling
 * thread. A usual test starts the fake at the path the fixture puts into ZARN_PROC_SOCKET,
 * connects, makes its calls and then compares the requests, whose ids count up from 1 for each
 * client. The fake has to be there before the client, since connecting already probes the socket.
 * The later tests stop calls from a second thread, and look at what a program started during a
 * call inherits.
 */
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <system_error>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/error_values.hpp"
#include "support/eventually.hpp"
#include "support/fake_process_manager.hpp"
#include "support/rpc_messages.hpp"
#include "support/unix_listener.hpp"
#include "zarn_proc_sdk/blocking_client.hpp"

namespace {

using Status = zarn_proc_sdk::ServiceStatusOutput;
using Stopped = zarn_proc_sdk::ServiceStopOutput;
using Restarted = zarn_proc_sdk::ServiceRestartOutput;
using zarn_proc_sdk::RpcErrorCode;
using zarn_test::on;
namespace methods = zarn_proc_sdk::methods;

using namespace std::chrono_literals;
using testing::ElementsAre;
using zarn_proc_sdk::BlockingClient;
using zarn_proc_sdk::RpcClientError;
using zarn_test::by_method;
using zarn_test::FakeProcessManager;
using zarn_test::rpc_error;
using zarn_test::rpc_result;

// Keeps each line with the thread that delivered it, at the same index in both vectors. The text
// is copied, since a string_view does not own what it shows. There is no lock, so it suits a
// reporter called from one thread at a time.
class LineRecorder final : public zarn_proc_sdk::Reporter {
 public:
  void line(std::string_view text) override {
    lines.emplace_back(text);
    threads.push_back(std::this_thread::get_id());
  }
  std::vector<std::string> lines;
  std::vector<std::thread::id> threads;
};

class Blocking : public testing::Test {
 protected:
  // The last argument overwrites a value from the surroundings, so the tests never reach a real
  // process manager through it. It is set anew for each test because each has a fixture, and so a
  // directory, of its own.
  void SetUp() override { setenv("ZARN_PROC_SOCKET", socket().c_str(), 1); }
  std::string socket() const { return (dir_.path() / "pm.sock").string(); }

  zarn_test::TempDir dir_;
};

// No event loop anywhere: the calls run to their end on the calling thread.
TEST_F(Blocking, CallsReturnTheirRecordsAndErrors) {
  // The replies for a method are given in turn: the first status call gets the record, the second
  // the error.
  FakeProcessManager fake(
      socket(), by_method({on(methods::service_status, {rpc_result(Status{.pid = 42, .state = "running"}),
                                                        rpc_error(RpcErrorCode::InvalidParams, "unknown service")})}));
  auto client = BlockingClient::connect_default();
  ASSERT_TRUE(client) << client.error().text();

  auto status = client->service_status({.name = "svc"});
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status->state, "running");
  EXPECT_EQ(status->pid, 42);

  auto refused = client->service_status({.name = "svc"});
  ASSERT_FALSE(refused);
  // InvalidParams is -32602 in JSON-RPC, and the text puts that number before the message of the
  // reply.
  EXPECT_EQ(refused.error().text(), "RPC error -32602: unknown service");
  EXPECT_EQ(refused.error().kind(), RpcClientError::Rpc);

  const auto requests = fake.requests();
  // Two requests, not three: the probe made on connecting is not among them, and it takes no id,
  // as the first call carries id 1.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, zarn_test::rpc_request(methods::service_status.name, R"({"name":"svc"})", 1));
  EXPECT_EQ(requests[1].body, zarn_test::rpc_request(methods::service_status.name, R"({"name":"svc"})", 2));
}

TEST_F(Blocking, ConnectingWithoutAProcessManagerFails) {
  auto client = BlockingClient::connect_default();
  ASSERT_FALSE(client);
  // The text is nested: which default socket was tried, then the kind of error, then the system's
  // reason. Nothing was ever created at that path, hence error 2.
  EXPECT_EQ(client.error().text(), "failed to connect to default socket " + socket() +
                                       ": Connection error: Failed to connect to " + socket() +
                                       ": No such file or directory (os error 2)");
}

// Each call has a loop of its own, so threads may share one client.
TEST_F(Blocking, ThreadsShareAClient) {
  FakeProcessManager fake(socket(), by_method({on(methods::service_status, {rpc_result(Status{.state = "running"})})}));
  auto client = BlockingClient::connect_default();
  ASSERT_TRUE(client) << client.error().text();
  // Sized before the threads start, so that each one writes to its own element and the vector
  // never reallocates; no lock is needed.
  std::vector<std::string> states(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < states.size(); ++i) {
    // The index is captured by value, since the loop changes it while the threads run; everything
    // else outlives the joins below.
    threads.emplace_back([&, i] {
      auto status = client->service_status({.name = "svc"});
      // An error's text takes the place of the state, so a failed call shows its reason in the
      // comparison below.
      states[i] = status ? status->state.value_or("none") : status.error().text();
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_THAT(states, testing::Each("running"));
  EXPECT_EQ(fake.requests(4).size(), 4u);
}

// The fake runs until it is asked to stop: a wait without the stop would time out.
TEST_F(Blocking, StopAndWaitStopsAndReportsOnTheCallingThread) {
  // Atomic because the fake answers while the calling thread is blocked inside the client, so its
  // handler runs on another thread. The handler shares ownership of the flag.
  auto stopped_asked = std::make_shared<std::atomic<bool>>(false);
  FakeProcessManager fake(socket(), [stopped_asked](const zarn_test::Exchange& exchange) {
    const auto method = zarn_test::method_of(exchange);
    if (method == methods::service_stop.name) {
      stopped_asked->store(true);
      return rpc_result(Stopped{.cancelled = 1, .ok = true});
    }
    return rpc_result(Status{.state = stopped_asked->load() ? "exited" : "running"});
  });
  auto client = BlockingClient::connect_default();
  ASSERT_TRUE(client) << client.error().text();
  LineRecorder reporter;
  // The client asks for the status, sends the stop, and then asks for the status again until the
  // state is a stopped one.
  auto stopped = client->stop_and_wait("svc", 5s, reporter);
  ASSERT_TRUE(stopped) << stopped.error().text();
  EXPECT_EQ(stopped->state, "exited");
  EXPECT_THAT(reporter.lines, ElementsAre("svc stopped"));
  // The reporter was called on the thread that made the call, so a caller's reporter needs no
  // locking for it.
  EXPECT_THAT(reporter.threads, ElementsAre(std::this_thread::get_id()));
  const auto requests = fake.requests();
  // At least three, not exactly: how often the status is asked for after the stop depends on
  // timing.
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[0].body, zarn_test::rpc_request(methods::service_status.name, R"({"name":"svc"})", 1));
  EXPECT_EQ(requests[1].body, zarn_test::rpc_request(methods::service_stop.name, R"({"name":"svc"})", 2));
  EXPECT_EQ(zarn_test::method_of(requests.back()), methods::service_status.name);

  // Without a reporter, with a timeout in milliseconds: already stopped.
  const auto again = client->stop_and_wait("svc", 1500ms);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->state, "exited");
  // One request more than before: the first status already says "exited", so neither a stop nor a
  // second status follows.
  EXPECT_EQ(fake.requests().size(), requests.size() + 1);
}

TEST_F(Blocking, StartAndWaitTakesARegistration) {
  // Only the status has a reply here; the fake answers the other methods of a start by itself.
  FakeProcessManager fake(socket(),
                          by_method({on(methods::service_status, {rpc_result(Status{.pid = 7, .state = "ok"})})}));
  auto client = BlockingClient::connect_default();
  ASSERT_TRUE(client) << client.error().text();
  zarn_proc_sdk::ServiceDefinition definition("core", "svc", "", "", "");
  definition.add_action(zarn_proc_sdk::ActionSpec::create("a1", "x"));
  const auto started = client->start_and_wait(zarn_proc_sdk::to_config(std::move(definition)), 5s);
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_EQ(started->pid, 7);
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 4u);
  // The third of the four requests is the restart, by the name taken from the definition, and the
  // ids count on across the whole operation.
  EXPECT_EQ(requests[2].body, zarn_test::rpc_request(methods::service_restart.name, R"({"name":"svc"})", 3));
}

// What a call throws inside its loop (a reporter that throws, no memory)
// ends the call with an error of that text, not with a crash.
TEST_F(Blocking, AnExceptionInsideACallEndsItWithItsText) {
  // Throws from waiting() and not from line(), so the exception comes in the middle of a wait,
  // while the call's loop is running.
  class ThrowingReporter final : public zarn_proc_sdk::Reporter {
   public:
    void line(std::string_view /*text*/) override {}
    void waiting(std::string_view /*goal*/, zarn_proc_sdk::Clock::duration /*elapsed*/) override {
      throw std::runtime_error("the reporter broke");
    }
  };
  FakeProcessManager fake(socket(), [](const zarn_test::Exchange& exchange) {
    if (zarn_test::method_of(exchange) == methods::service_stop.name)
      return rpc_result(Stopped{.cancelled = 1, .ok = true});
    // The state never changes after the stop, which keeps the client waiting until the reporter is
    // told of it.
    return rpc_result(Status{.state = "running"});
  });
  auto client = BlockingClient::connect_default();
  ASSERT_TRUE(client) << client.error().text();
  ThrowingReporter reporter;
  const auto stopped = client->stop_and_wait("svc", 5s, reporter);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "the reporter broke");
  // The error has no RPC kind, as neither the connection nor the process manager failed;
  // operation_failure() is what tells a caller that the reporter did.
  EXPECT_EQ(stopped.error().kind(), std::nullopt);
  EXPECT_EQ(stopped.error().operation_failure(), zarn_proc_sdk::OperationFailure::ReporterFailed);
  // A temporary serves as well, and fails the same way.
  const auto again = client->stop_and_wait("svc", 5s, ThrowingReporter{});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().operation_failure(), zarn_proc_sdk::OperationFailure::ReporterFailed);
}

// A reporter made for the call takes its lines.
TEST_F(Blocking, ATemporaryReporterTakesTheLines) {
  // Refers to a vector of the caller, because the reporter itself is gone at the end of the
  // statement that makes it, and its lines are read after that.
  struct Counter final : zarn_proc_sdk::Reporter {
    explicit Counter(std::vector<std::string>& lines) : lines(lines) {}
    void line(std::string_view text) override { lines.emplace_back(text); }
    std::vector<std::string>& lines;
  };
  FakeProcessManager fake(socket(), by_method({on(methods::service_status, {rpc_result(Status{.state = "exited"})})}));
  auto client = BlockingClient::connect_default();
  ASSERT_TRUE(client) << client.error().text();
  std::vector<std::string> lines;
  ASSERT_TRUE(client->stop_and_wait("svc", 5s, Counter(lines)));
  EXPECT_THAT(lines, ElementsAre("svc is already stopped"));
}

// A client moved into another keeps its socket and its count of requests.
TEST_F(Blocking, MoveAssignmentTakesTheSocketAndTheIds) {
  FakeProcessManager fake(socket(), by_method({on(methods::service_status, {rpc_result(Status{.state = "running"})})}));
  zarn_test::TempDir elsewhere;
  // Needed only so that the second client can connect to a socket of its own, which the move must
  // then replace.
  FakeProcessManager other((elsewhere.path() / "other.sock").string());
  auto first = BlockingClient::connect_default();
  auto second = BlockingClient::connect((elsewhere.path() / "other.sock").string());
  ASSERT_TRUE(first && second);
  // Uses up id 1 on the first client, so the request after the move shows whether the count came
  // along: it must be 2, not 1.
  ASSERT_TRUE(first->service_status("svc"));
  *second = std::move(*first);
  const auto status = second->service_status("svc");
  ASSERT_TRUE(status) << status.error().text();
  const auto requests = fake.requests(2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].body, zarn_test::rpc_request(methods::service_status.name, R"({"name":"svc"})", 2));
  // The second client's old socket got its probe on connecting, which is not a request, and
  // nothing after the move.
  EXPECT_TRUE(other.requests().empty());
}

// A stop asked for ends a call at once, whatever it waits for; one asked for
// before a call sends nothing, not even the probe of connecting.
TEST_F(Blocking, AStopEndsACallAtOnce) {
  FakeProcessManager fake(socket(), [](const zarn_test::Exchange& exchange) {
    // Only a status for the service named "silent" is left without an answer. Every other status
    // says "running", so waiting for a stop does not end by itself.
    if (zarn_test::method_of(exchange) == methods::service_status.name &&
        exchange.body.find("silent") != std::string::npos) {
      return zarn_test::Reply{.never_answer = true};
    }
    if (zarn_test::method_of(exchange) == methods::service_stop.name)
      return rpc_result(Stopped{.cancelled = 0, .ok = true});
    return rpc_result(Status{.state = "running"});
  });
  auto client = BlockingClient::connect_default();
  ASSERT_TRUE(client) << client.error().text();
  const zarn_test::ErrorValues cancelled{.os_error = std::errc::operation_canceled,
                                         .failure = zarn_proc_sdk::OperationFailure::Cancelled};
  struct Case {
    const char* name;
    std::function<zarn_proc_sdk::Result<zarn_proc_sdk::ServiceStatusOutput>(std::stop_token)> call;
    std::size_t requests_before_stop;  // the stop comes once the fake has them
  };
  // The first case is stopped inside a single exchange. The second has its first status and its
  // stop behind it after two exchanges, so by the fourth it is asking for the status again, in its
  // wait.
  const Case cases[] = {
      {"CallWithoutAnswer", [&](std::stop_token stop) { return client->service_status("silent", stop); }, 1},
      {"OperationWaiting",
       [&](std::stop_token stop) { return client->stop_and_wait("svc", 60s, zarn_proc_sdk::silent_reporter(), stop); },
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake counts from its start, so the probe and the exchanges of the case before have to be
    // left out.
    const std::size_t earlier = fake.exchanges().size();
    std::stop_source stop;
    std::optional<zarn_proc_sdk::Result<zarn_proc_sdk::ServiceStatusOutput>> outcome;
    // The call blocks, so it needs a thread of its own. That thread writes the outcome, and the
    // test reads it only after join().
    std::thread caller([&] { outcome = c.call(stop.get_token()); });
    // Not an ASSERT: returning here would destroy a thread that is still joinable, which ends the
    // whole program.
    EXPECT_TRUE(zarn_test::eventually([&] { return fake.exchanges().size() >= earlier + c.requests_before_stop; }));
    const auto asked = std::chrono::steady_clock::now();
    stop.request_stop();
    caller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);  // not the 60 s of the wait, nor the 30 s of an exchange
    ASSERT_TRUE(outcome && !*outcome);
    // Only the end is compared, because an operation may put words of its own before it; the
    // values below must be equal in both cases.
    EXPECT_THAT((*outcome).error().text(), testing::EndsWith("cancelled"));
    EXPECT_EQ(zarn_test::values_of((*outcome).error()), cancelled);
  }

  std::stop_source stopped;
  stopped.request_stop();
  // Counts probes too, so an equal count at the end shows that neither the call nor the connecting
  // opened a connection.
  const std::size_t connections = fake.exchanges().size();
  const auto status = client->service_status("svc", stopped.get_token());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "cancelled");
  EXPECT_EQ(zarn_test::values_of(status.error()), cancelled);
  const auto connected = BlockingClient::connect_default({}, stopped.get_token());
  ASSERT_FALSE(connected);
  EXPECT_EQ(zarn_test::values_of(connected.error()), cancelled);
  EXPECT_EQ(fake.exchanges().size(), connections);
}

// The client's descriptors are close-on-exec: a program started while a call
// is under way holds none of them, so that the connection ends with the call.
TEST_F(Blocking, AProgramStartedDuringACallHoldsNoneOfItsDescriptors) {
  // Served here with close-on-exec descriptors of the test's own, so that
  // whatever else a program inherits is the client's.
  const int listener = zarn_test::listen_unix(socket());
  ASSERT_GE(listener, 0) << std::strerror(errno);
  // Set on the server's thread and read on the test's, to tell when the call is truly under way.
  std::atomic<bool> request_in{false};
  std::thread server([&] {
    for (int connection = 0; connection < 2; ++connection) {  // the probe, then the request
      // Without SOCK_CLOEXEC the started program would inherit this end of the connection as well,
      // and the test would take it for the client's.
      const int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) return;
      char byte = 0;
      // The first byte shows that the request has come. No answer is ever sent, so the call stays
      // open until it is stopped, and read() then returns 0.
      if (connection == 1 && read(peer, &byte, 1) == 1) {
        request_in = true;
        while (read(peer, &byte, 1) > 0) {  // until the client goes
        }
      }
      close(peer);
    }
  });
  auto client = BlockingClient::connect(socket());
  ASSERT_TRUE(client) << client.error().text();
  const auto inherited = [] {  // what a program started now holds, by number and by what it is
    char program[] = "/bin/sleep";
    char seconds[] = "60";
    char* argv[] = {program, seconds, nullptr};
    pid_t pid = 0;
    // With no file actions and no attributes the program inherits every descriptor that is not
    // close-on-exec.
    EXPECT_EQ(posix_spawn(&pid, program, nullptr, nullptr, argv, environ), 0);
    std::map<int, std::string> held;
    // Only what it shares with this process: while it loads, the program holds
    // files of its own too.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
      std::error_code ec;
      const std::string fd = entry.path().filename().string();
      const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
      // A descriptor counts as shared when the same number leads to the same target in both
      // processes.
      if (target == std::filesystem::read_symlink("/proc/self/fd/" + fd, ec).string())
        held.emplace(std::stoi(fd), target);
    }
    // The program would sleep for a minute; it is killed, and then waited for so that no zombie
    // stays behind.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return held;
  };
  // Taken while no call is running: whatever the test's own surroundings hand down is in both maps
  // and cancels out.
  const auto before = inherited();
  std::stop_source stop;
  std::thread caller([&] { (void)client->service_status("svc", stop.get_token()); });
  // The connection is certain to be open from here until the stop, which is when the second
  // program has to be started.
  EXPECT_TRUE(zarn_test::eventually([&] { return request_in.load(); }));
  const auto during = inherited();
  // The order matters: the stop ends the call, its closed connection ends the server's reading,
  // and only then is the listener closed.
  stop.request_stop();
  caller.join();
  server.join();
  close(listener);
  EXPECT_EQ(during, before) << "a program started during the call holds its descriptors";
}

}  // namespace
