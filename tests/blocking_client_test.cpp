/*
 * Runs the blocking client against a scripted process manager on a socket in a temporary folder.
 * Each test sets up a fake with its replies, connects through the environment variable that the
 * fixture sets, makes calls, and then compares both the results and the exact requests that the
 * fake recorded. Request ids count up over the life of a client, so the expected bodies also fix
 * the order of the calls.
 */
#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_process_manager.hpp"
#include "zarn_proc_sdk/blocking_client.hpp"

namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using zarn_proc_sdk::BlockingClient;
using zarn_proc_sdk::RpcClientError;
using zarn_test::by_method;
using zarn_test::FakeProcessManager;
using zarn_test::rpc_error;
using zarn_test::rpc_result;

// Keeps each line with the thread that reported it, at the same index in both vectors. It takes no
// lock, which suits a client that reports on the calling thread, as the stop test checks.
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
  // connect_default finds the socket through this variable, so it must be set before a test
  // connects. The last argument replaces a value left by an earlier test, whose folder was a
  // different one.
  void SetUp() override { setenv("ZARN_PROC_SOCKET", socket().c_str(), 1); }
  std::string socket() const { return (dir_.path() / "pm.sock").string(); }

  zarn_test::TempDir dir_;
};

// No event loop anywhere: the calls run to their end on the calling thread.
TEST_F(Blocking, CallsReturnTheirRecordsAndErrors) {
  // The two replies are given in turn: the first status call gets the running service, the second
  // the RPC error.
  FakeProcessManager fake(
      socket(), by_method({{"service.status",
                            {rpc_result(R"({"state":"running","pid":42})"), rpc_error(-32602, "unknown service")}}}));
  auto client = BlockingClient::connect_default();
  ASSERT_TRUE(client) << client.error().text();

  auto status = client->service_status({.name = "svc"});
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status->state, "running");
  EXPECT_EQ(status->pid, 42);

  auto refused = client->service_status({.name = "svc"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "RPC error -32602: unknown service");
  EXPECT_EQ(refused.error().kind(), RpcClientError::Rpc);

  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, zarn_test::rpc_request("service.status", R"({"name":"svc"})", 1));
  // An error reply does not disturb the numbering: the refused call has id 2.
  EXPECT_EQ(requests[1].body, zarn_test::rpc_request("service.status", R"({"name":"svc"})", 2));
}

TEST_F(Blocking, ConnectingWithoutAProcessManagerFails) {
  auto client = BlockingClient::connect_default();
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().text(), "failed to connect to default socket " + socket() +
                                       ": Connection error: Failed to connect to " + socket() +
                                       ": No such file or directory (os error 2)");
}

// Each call has a loop of its own, so threads may share one client.
TEST_F(Blocking, ThreadsShareAClient) {
  FakeProcessManager fake(socket(), by_method({{"service.status", {rpc_result(R"({"state":"running"})")}}}));
  auto client = BlockingClient::connect_default();
  ASSERT_TRUE(client) << client.error().text();
  std::vector<std::string> states(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < states.size(); ++i) {
    // Each thread writes only its own element of a vector that no longer grows, so no lock is
    // needed; the joins below come before the reading.
    threads.emplace_back([&, i] {
      auto status = client->service_status({.name = "svc"});
      states[i] = status ? status->state.value_or("none") : status.error().text();
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_THAT(states, testing::Each("running"));
  EXPECT_EQ(fake.requests(4).size(), 4u);
}

// The fake runs until it is asked to stop: a wait without the stop would time out.
TEST_F(Blocking, StopAndWaitStopsAndReportsOnTheCallingThread) {
  // An atomic cannot be copied, so the script holds it by shared pointer, and copies of the script
  // still see the same flag.
  auto stopped_asked = std::make_shared<std::atomic<bool>>(false);
  FakeProcessManager fake(socket(), [stopped_asked](const zarn_test::Exchange& exchange) {
    const auto method = zarn_test::method_of(exchange);
    if (method == "service.stop") {
      stopped_asked->store(true);
      return rpc_result(R"({"cancelled":1,"ok":true})");
    }
    return rpc_result(stopped_asked->load() ? R"({"state":"exited"})" : R"({"state":"running"})");
  });
  auto client = BlockingClient::connect_default();
  ASSERT_TRUE(client) << client.error().text();
  LineRecorder reporter;
  auto stopped = client->stop_and_wait("svc", 5s, reporter);
  ASSERT_TRUE(stopped) << stopped.error().text();
  EXPECT_EQ(stopped->state, "exited");
  EXPECT_THAT(reporter.lines, ElementsAre("svc stopped"));
  EXPECT_THAT(reporter.threads, ElementsAre(std::this_thread::get_id()));
  const auto requests = fake.requests();
  // At least three: the first status says running, the stop follows, and one or more further
  // statuses are needed to see the exit.
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[0].body, zarn_test::rpc_request("service.status", R"({"name":"svc"})", 1));
  EXPECT_EQ(requests[1].body, zarn_test::rpc_request("service.stop", R"({"name":"svc"})", 2));
  EXPECT_EQ(zarn_test::method_of(requests.back()), "service.status");

  // Without a reporter, with a timeout in milliseconds: already stopped.
  const auto again = client->stop_and_wait("svc", 1500ms);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->state, "exited");
  // The first status already says exited, so this call adds that one request and sends no
  // service.stop.
  EXPECT_EQ(fake.requests().size(), requests.size() + 1);
}

TEST_F(Blocking, StartAndWaitTakesARegistration) {
  // Only service.status has a scripted reply; its state "ok" is what ends the wait here.
  FakeProcessManager fake(socket(), by_method({{"service.status", {rpc_result(R"({"state":"ok","pid":7})")}}}));
  auto client = BlockingClient::connect_default();
  ASSERT_TRUE(client) << client.error().text();
  zarn_proc_sdk::ServiceDefinition definition("core", "svc", "", "", "");
  definition.add_action(zarn_proc_sdk::ActionSpec::create("a1", "x"));
  const auto started = client->start_and_wait(zarn_proc_sdk::to_config(std::move(definition)), 5s);
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_EQ(started->pid, 7);
  const auto requests = fake.requests();
  // The restart comes third, with id 3, and the request after it brings the total to four.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[2].body, zarn_test::rpc_request("service.restart", R"({"name":"svc"})", 3));
}

// What a call throws inside its loop (a reporter that throws, no memory)
// ends the call with an error of that text, not with a crash.
TEST_F(Blocking, AnExceptionInsideACallEndsItWithItsText) {
  // Breaks only in waiting(), so the exception comes from the middle of the wait and not from a
  // finished call.
  class ThrowingReporter final : public zarn_proc_sdk::Reporter {
   public:
    void line(std::string_view /*text*/) override {}
    void waiting(std::string_view /*goal*/, zarn_proc_sdk::Clock::duration /*elapsed*/) override {
      throw std::runtime_error("the reporter broke");
    }
  };
  // Goes on saying running after the stop, so the wait cannot succeed before the reporter throws.
  FakeProcessManager fake(socket(), [](const zarn_test::Exchange& exchange) {
    return rpc_result(zarn_test::method_of(exchange) == "service.stop" ? R"({"cancelled":1,"ok":true})"
                                                                       : R"({"state":"running"})");
  });
  auto client = BlockingClient::connect_default();
  ASSERT_TRUE(client) << client.error().text();
  ThrowingReporter reporter;
  const auto stopped = client->stop_and_wait("svc", 5s, reporter);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "the reporter broke");
  // Such an error has a text but no kind, since none of the client's own kinds of failure fits it.
  EXPECT_EQ(stopped.error().kind(), std::nullopt);
}

}  // namespace
