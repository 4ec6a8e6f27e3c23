/*
 * Connects the blocking and the coroutine client to a fake process manager, by a given path or
 * through ZARN_PROC_SOCKET, and expects the same outcome from both. Helper functions bring each
 * client's results down to plain strings, and the Connect fixture chooses between them by its
 * parameter, running the coroutines to their end with run_sync. The tests then compare those
 * strings, the recorded exchanges and the values inside the errors.
 */
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/error_values.hpp"
#include "support/fake_process_manager.hpp"
#include "support/rpc_messages.hpp"
#include "support/run_sync.hpp"
#include "zarn_proc_sdk/blocking_client.hpp"
#include "zarn_proc_sdk/factory.hpp"

namespace {

using Status = zarn_proc_sdk::ServiceStatusOutput;
using Stopped = zarn_proc_sdk::ServiceStopOutput;
using Restarted = zarn_proc_sdk::ServiceRestartOutput;
using zarn_proc_sdk::RpcErrorCode;
using zarn_test::on;
namespace methods = zarn_proc_sdk::methods;

using zarn_proc_sdk::Result;
using zarn_proc_sdk::RpcClientError;
using zarn_test::FakeProcessManager;

enum class Api { blocking, coroutine };

// What connecting and then asking for a service's state gave: the state, or
// the error that connecting ended with.
using Asked = Result<std::string>;

// One co_await per statement: g++ 12 miscompiles co_await inside ?:.
boost::asio::awaitable<Result<zarn_proc_sdk::ProcessManagerClient>> connect_by(std::optional<std::string> socket_path) {
  // No path means discovery, here and in the helpers below.
  if (socket_path) co_return co_await zarn_proc_sdk::connect(std::move(*socket_path));
  co_return co_await zarn_proc_sdk::connect_default();
}

// Takes the path by value, so that the coroutine's frame owns it across its suspensions.
boost::asio::awaitable<Asked> ask_coroutine(std::optional<std::string> socket_path) {
  auto client = co_await connect_by(std::move(socket_path));
  if (!client) co_return std::unexpected(std::move(client.error()));
  // A variable of its own rather than a temporary, so the co_await expression below has no input
  // record to destroy.
  zarn_proc_sdk::ServiceStatusInput query{.name = "svc"};
  auto status = co_await client->service_status(std::move(query));
  // Only a failed connection makes the result an error. A failed call becomes text in the value,
  // so it shows up where a test compares the state.
  co_return status ? status->state.value_or("none") : status.error().text();
}

Asked ask_blocking(const std::optional<std::string>& socket_path) {
  auto client = socket_path ? zarn_proc_sdk::BlockingClient::connect(*socket_path)
                            : zarn_proc_sdk::BlockingClient::connect_default();
  if (!client) return std::unexpected(std::move(client.error()));
  auto status = client->service_status({.name = "svc"});
  return status ? status->state.value_or("none") : status.error().text();
}

// The calls that take a service's name, by the name alone: the state, the
// count of the stop and the job of the restart, or an error's text. The
// coroutine form as programs write it, with nothing in the co_await
// expressions to destroy, which g++ 12 would miscompile.
using Outcomes = std::vector<std::string>;

// GCC 12 with -O2 reports -Wmismatched-new-delete for this coroutine's frame,
// which Asio allocates and frees itself (a false positive, GCC bug 109224).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// Each outcome is one string, so three calls give three. A failed connection gives its text alone,
// and the tests tell the two apart by the count.
boost::asio::awaitable<Outcomes> by_name_coroutine(std::string socket_path, zarn_proc_sdk::ClientSettings settings) {
  auto client = co_await zarn_proc_sdk::connect(std::move(socket_path), settings);
  if (!client) co_return Outcomes{client.error().text()};
  const std::string name = "svc";
  Outcomes outcomes;
  // The three calls pass the name as a std::string, a literal and a string_view, so that each way
  // of writing it has to compile and to send the same name.
  auto status = co_await client->service_status(name);
  outcomes.push_back(status ? status->state.value_or("none") : status.error().text());
  auto stopped = co_await client->service_stop("svc");
  outcomes.push_back(stopped ? std::to_string(stopped->cancelled) : stopped.error().text());
  auto restarted = co_await client->service_restart(std::string_view(name));
  outcomes.push_back(restarted ? std::to_string(restarted->job_id) : restarted.error().text());
  co_return outcomes;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

Outcomes by_name_blocking(const std::string& socket_path, zarn_proc_sdk::ClientSettings settings) {
  auto client = zarn_proc_sdk::BlockingClient::connect(socket_path, settings);
  if (!client) return {client.error().text()};
  const std::string name = "svc";
  Outcomes outcomes;
  // The same three ways of passing the name as in the coroutine form.
  auto status = client->service_status(name);
  outcomes.push_back(status ? status->state.value_or("none") : status.error().text());
  auto stopped = client->service_stop("svc");
  outcomes.push_back(stopped ? std::to_string(stopped->cancelled) : stopped.error().text());
  auto restarted = client->service_restart(std::string_view(name));
  outcomes.push_back(restarted ? std::to_string(restarted->job_id) : restarted.error().text());
  return outcomes;
}

// A program may have closed its standard input: then the socket of a probe
// or an exchange may be descriptor 0, which is no failure.
boost::asio::awaitable<Asked> ask_with_standard_input_closed(std::string socket_path) {
  auto client = co_await zarn_proc_sdk::connect(std::move(socket_path));
  if (!client) co_return std::unexpected(std::move(client.error()));
  // The system hands out the lowest free descriptor, so the next socket opened gets the 0 freed
  // here. This closes it for the whole process, and the test that calls this puts it back.
  close(STDIN_FILENO);  // the loop holds its descriptors by now: the exchange's socket is 0
  auto status = co_await client->service_status("svc");
  co_return status ? status->state.value_or("none") : status.error().text();
}

TEST(ConnectWithoutStandardInput, SucceedsOnDescriptorZero) {
  zarn_test::TempDir dir;
  const std::string socket = (dir.path() / "pm.sock").string();
  FakeProcessManager fake(
      socket, zarn_test::by_method({on(methods::service_status, {zarn_test::rpc_result(Status{.state = "running"})})}));
  // Keeps the real standard input under another number, since the coroutine closes descriptor 0.
  const int saved = dup(STDIN_FILENO);
  ASSERT_GE(saved, 0);
  const Asked asked = zarn_test::run_sync(ask_with_standard_input_closed(socket));
  // Put back before the first check of the result: an ASSERT that fails returns at once, and the
  // tests after it would run without a standard input.
  dup2(saved, STDIN_FILENO);
  close(saved);
  ASSERT_TRUE(asked) << asked.error().text();
  EXPECT_EQ(*asked, "running");
}

// Both clients connect by path or by discovery with the same probe, and
// fail with the same texts, of kind Connection.
class Connect : public testing::TestWithParam<Api> {
 protected:
  // Set for the tests by path as well. Nothing listens there in those, so a client that preferred
  // the variable to its path would fail to connect.
  void SetUp() override { setenv("ZARN_PROC_SOCKET", discovered().c_str(), 1); }

  Asked ask(std::optional<std::string> socket_path) const {
    return GetParam() == Api::blocking ? ask_blocking(socket_path)
                                       : zarn_test::run_sync(ask_coroutine(std::move(socket_path)));
  }
  // Always goes by path, never by discovery. The default settings leave the exchange limit as the
  // client has it.
  Outcomes by_name(zarn_proc_sdk::ClientSettings settings = {}) const {
    return GetParam() == Api::blocking ? by_name_blocking(given(), settings)
                                       : zarn_test::run_sync(by_name_coroutine(given(), settings));
  }
  std::string given() const { return (dir_.path() / "given.sock").string(); }
  std::string discovered() const { return (dir_.path() / "discovered.sock").string(); }

  zarn_test::TempDir dir_;
};

TEST_P(Connect, ByPathUsesThatSocketAfterAProbe) {
  FakeProcessManager fake(
      given(),
      zarn_test::by_method({on(methods::service_status, {zarn_test::rpc_result(Status{.state = "running"})})}));
  const Asked asked = ask(given());
  ASSERT_TRUE(asked) << asked.error().text();
  EXPECT_EQ(*asked, "running");
  const auto exchanges = fake.exchanges(2);
  ASSERT_EQ(exchanges.size(), 2u);
  // The probe is a connection of its own before the request, and takes no id: the first call still
  // has id 1.
  EXPECT_TRUE(exchanges[0].probe);
  EXPECT_EQ(exchanges[1].body, zarn_test::rpc_request(methods::service_status.name, R"({"name":"svc"})", 1));
}

TEST_P(Connect, ByDiscoveryUsesTheDiscoveredSocket) {
  // Nothing listens at the given path here, so an answer can only have come through the variable.
  FakeProcessManager fake(discovered());
  ASSERT_TRUE(ask(std::nullopt));
  EXPECT_TRUE(fake.exchanges(2)[0].probe);
}

TEST_P(Connect, FailuresAreConnectionErrorsNamingTheSocket) {
  const std::string missing = ": No such file or directory (os error 2)";
  // With 120 characters after the directory, the path cannot fit the 108 bytes that Linux gives a
  // socket address.
  const std::string too_long = dir_.path().string() + "/" + std::string(120, 's');
  struct Case {
    const char* name;
    std::optional<std::string> path;
    std::string text;
    std::optional<std::errc> os_error;
  };
  // The path that is too long has no system error to carry: it is refused for its length, whereas
  // the other two come back from the system as a missing file.
  const Case cases[] = {
      {"ByPath", given(), "Connection error: Failed to connect to " + given() + missing,
       std::errc::no_such_file_or_directory},
      {"ByDiscovery", std::nullopt,
       "failed to connect to default socket " + discovered() + ": Connection error: Failed to connect to " +
           discovered() + missing,
       std::errc::no_such_file_or_directory},
      {"PathTooLong", too_long,
       "Connection error: Failed to connect to " + too_long + ": path must be shorter than SUN_LEN", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Asked asked = ask(c.path);
    ASSERT_FALSE(asked);
    EXPECT_EQ(asked.error().text(), c.text);
    // All three are of kind Connection, also the one by discovery, whose text begins with other
    // words.
    EXPECT_EQ(zarn_test::values_of(asked.error()),
              (zarn_test::ErrorValues{.kind = RpcClientError::Connection, .os_error = c.os_error}));
  }
}

TEST_P(Connect, CallsByNameSendTheNameAlone) {
  // The replies hold different numbers, 2 and 7, so the outcomes show that each call read the
  // field of its own record.
  FakeProcessManager fake(
      given(), zarn_test::by_method(
                   {on(methods::service_status, {zarn_test::rpc_result(Status{.state = "running"})}),
                    on(methods::service_stop, {zarn_test::rpc_result(Stopped{.cancelled = 2, .ok = true})}),
                    on(methods::service_restart, {zarn_test::rpc_result(Restarted{.job_id = 7, .ok = true})})}));
  EXPECT_THAT(by_name(), testing::ElementsAre("running", "2", "7"));
  const auto requests = fake.requests(3);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].body, zarn_test::rpc_request(methods::service_status.name, R"({"name":"svc"})", 1));
  EXPECT_EQ(requests[1].body, zarn_test::rpc_request(methods::service_stop.name, R"({"name":"svc"})", 2));
  EXPECT_EQ(requests[2].body, zarn_test::rpc_request(methods::service_restart.name, R"({"name":"svc"})", 3));
}

// An exchange over its limit fails as a Transport error, told as before, and
// as the timeout it is.
TEST_P(Connect, AnExchangeOverItsLimitIsATimeout) {
  // The fake takes the connections and never answers, so connecting succeeds by its probe and each
  // call then runs into the limit.
  FakeProcessManager fake(given(), [](const auto&) { return zarn_test::Reply{.never_answer = true}; });
  const Outcomes outcomes = by_name({.exchange_limit = std::chrono::milliseconds(200)});
  // Three outcomes mean that the client did connect, as a failed connection would have given one.
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(outcomes[0], "Transport error: Request failed: timed out after 200ms");
  // The helpers keep only texts, so the values inside the error need a client made here. It is the
  // blocking one for both parameters.
  const auto client =
      zarn_proc_sdk::BlockingClient::connect(given(), {.exchange_limit = std::chrono::milliseconds(200)});
  ASSERT_TRUE(client) << client.error().text();
  const auto status = client->service_status("svc");
  ASSERT_FALSE(status);
  EXPECT_EQ(zarn_test::values_of(status.error()),
            (zarn_test::ErrorValues{.kind = RpcClientError::Transport,
                                    .os_error = std::errc::timed_out,
                                    .failure = zarn_proc_sdk::OperationFailure::Timeout}));
}

// The longest exchange limit is none; a negative one is refused before
// anything is sent, the probe included.
TEST_P(Connect, ExchangeLimitsSaturateAndAreNeverNegative) {
  FakeProcessManager fake(
      given(),
      zarn_test::by_method({on(methods::service_status, {zarn_test::rpc_result(Status{.state = "running"})})}));
  // A limit this long does not fit a count of nanoseconds: multiplied by 1,000,000 it overflows 64
  // bits. Were it simply added to the time now, the deadline could lie in the past and the call
  // would fail at once.
  EXPECT_EQ(by_name({.exchange_limit = std::chrono::milliseconds::max()}).front(), "running");
  const std::size_t connections = fake.exchanges().size();
  const Outcomes refused = by_name({.exchange_limit = std::chrono::milliseconds(-5)});
  // A single outcome: connecting itself is refused, so none of the three calls is made.
  EXPECT_THAT(refused, testing::ElementsAre("negative exchange limit (-5ms)"));
  const auto client =
      zarn_proc_sdk::BlockingClient::connect(given(), {.exchange_limit = std::chrono::milliseconds(-1)});
  ASSERT_FALSE(client);
  EXPECT_EQ(zarn_test::values_of(client.error()),
            zarn_test::ErrorValues{.failure = zarn_proc_sdk::OperationFailure::InvalidArgument});
  // Probes count as exchanges, so an unchanged number shows that neither refused client touched
  // the socket.
  EXPECT_EQ(fake.exchanges().size(), connections);
}

// Runs each test above once for each client, with the client's name in the test's name instead of
// an index.
INSTANTIATE_TEST_SUITE_P(Clients, Connect, testing::Values(Api::blocking, Api::coroutine),
                         [](const auto& info) { return info.param == Api::blocking ? "Blocking" : "Coroutine"; });

}  // namespace
