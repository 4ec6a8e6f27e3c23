/*
 * Runs each connect test twice, once through BlockingClient and once through the coroutine
 * functions, with the sockets in a directory of the fixture's own. SetUp points ZARN_PROC_SOCKET
 * at one path while tests pass the other explicitly, so a client that takes the wrong route meets
 * no listener. ask() picks the client and brings both down to an Asked, which lets one set of
 * expectations cover both.
 */
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/error_values.hpp"
#include "support/fake_process_manager.hpp"
#include "support/run_sync.hpp"
#include "zarn_proc_sdk/blocking_client.hpp"
#include "zarn_proc_sdk/factory.hpp"

namespace {

using zarn_proc_sdk::Result;
using zarn_proc_sdk::RpcClientError;
using zarn_test::FakeProcessManager;

enum class Api { blocking, coroutine };

// What connecting and then asking for a service's state gave: the state, or
// the error that connecting ended with.
using Asked = Result<std::string>;

// One co_await per statement: g++ 12 miscompiles co_await inside ?:.
boost::asio::awaitable<Result<zarn_proc_sdk::ProcessManagerClient>> connect_by(std::optional<std::string> socket_path) {
  if (socket_path) co_return co_await zarn_proc_sdk::connect(std::move(*socket_path));
  co_return co_await zarn_proc_sdk::connect_default();
}

boost::asio::awaitable<Asked> ask_coroutine(std::optional<std::string> socket_path) {
  auto client = co_await connect_by(std::move(socket_path));
  // The error has to be wrapped again because the two Results hold different value types.
  if (!client) co_return std::unexpected(std::move(client.error()));
  zarn_proc_sdk::ServiceStatusInput query{.name = "svc"};
  auto status = co_await client->service_status(std::move(query));
  // A failed query comes back as a value holding its text, so an error in Asked can only come from
  // connecting.
  co_return status ? status->state.value_or("none") : status.error().text();
}

Asked ask_blocking(const std::optional<std::string>& socket_path) {
  auto client = socket_path ? zarn_proc_sdk::BlockingClient::connect(*socket_path)
                            : zarn_proc_sdk::BlockingClient::connect_default();
  if (!client) return std::unexpected(std::move(client.error()));
  auto status = client->service_status({.name = "svc"});
  return status ? status->state.value_or("none") : status.error().text();
}

// Both clients connect by path or by discovery with the same probe, and
// fail with the same texts, of kind Connection.
class Connect : public testing::TestWithParam<Api> {
 protected:
  // dir_ already exists when SetUp runs. The last argument replaces the value an earlier test
  // left, whose path lay in that test's own directory.
  void SetUp() override { setenv("ZARN_PROC_SOCKET", discovered().c_str(), 1); }

  Asked ask(std::optional<std::string> socket_path) const {
    return GetParam() == Api::blocking ? ask_blocking(socket_path)
                                       : zarn_test::run_sync(ask_coroutine(std::move(socket_path)));
  }
  std::string given() const { return (dir_.path() / "given.sock").string(); }
  std::string discovered() const { return (dir_.path() / "discovered.sock").string(); }

  zarn_test::TempDir dir_;
};

TEST_P(Connect, ByPathUsesThatSocketAfterAProbe) {
  FakeProcessManager fake(
      given(), zarn_test::by_method({{"service.status", {zarn_test::rpc_result(R"({"state":"running"})")}}}));
  const Asked asked = ask(given());
  ASSERT_TRUE(asked) << asked.error().text();
  EXPECT_EQ(*asked, "running");
  const auto exchanges = fake.exchanges(2);
  ASSERT_EQ(exchanges.size(), 2u);
  EXPECT_TRUE(exchanges[0].probe);
  EXPECT_EQ(exchanges[1].body, zarn_test::rpc_request("service.status", R"({"name":"svc"})", 1));
}

TEST_P(Connect, ByDiscoveryUsesTheDiscoveredSocket) {
  // ask() succeeds whatever the status query gives, so this shows only that the connection reached
  // the variable's path.
  FakeProcessManager fake(discovered());
  ASSERT_TRUE(ask(std::nullopt));
  EXPECT_TRUE(fake.exchanges(2)[0].probe);
}

TEST_P(Connect, FailuresAreConnectionErrorsNamingTheSocket) {
  const std::string missing = ": No such file or directory (os error 2)";
  // A slash and 120 letters pass the 108 bytes Linux has for a socket path, whatever the
  // directory's length.
  const std::string too_long = dir_.path().string() + "/" + std::string(120, 's');
  struct Case {
    const char* name;
    std::optional<std::string> path;
    std::string text;
    // Empty means that the error must carry no system code, as with a path refused for its length.
    std::optional<std::errc> os_error;
  };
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
    // Stops the test on a success, since error() may be read only on a failed result.
    ASSERT_FALSE(asked);
    EXPECT_EQ(asked.error().text(), c.text);
    EXPECT_EQ(zarn_test::values_of(asked.error()),
              (zarn_test::ErrorValues{.kind = RpcClientError::Connection, .os_error = c.os_error}));
  }
}

// The suffix gives names such as Clients/Connect.ByDiscoveryUsesTheDiscoveredSocket/Blocking.
INSTANTIATE_TEST_SUITE_P(Clients, Connect, testing::Values(Api::blocking, Api::coroutine),
                         [](const auto& info) { return info.param == Api::blocking ? "Blocking" : "Coroutine"; });

}  // namespace
