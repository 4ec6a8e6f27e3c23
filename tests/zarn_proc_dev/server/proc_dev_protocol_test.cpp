#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/proc_dev_fixture.hpp"
#include "support/rpc_messages.hpp"

namespace {

using namespace std::chrono_literals;
using testing::StartsWith;
using zarn_test::body_of;
using zarn_test::ProcDev;
using zarn_test::read_file;
using zarn_test::rpc_post;

// zarn_proc_dev answers each method of the protocol's list: params without
// their required members are refused as invalid params, never as a method
// that it does not know.
TEST_F(ProcDev, AnswersEveryMethodOfTheList) {
  std::apply(
      [&](auto... method) {
        const auto refused = [&](auto listed) {
          SCOPED_TRACE(listed.name);
          const auto answer = call_json<typename decltype(listed)::Output>(std::string(listed.name), "{}");
          ASSERT_FALSE(answer);
          EXPECT_THAT(answer.error(), StartsWith("Invalid params: missing field `"));
        };
        (refused(method), ...);
      },
      zarn_proc_sdk::methods::all);
}

// Its refusals carry the code and their message; the standard text goes
// before a refused value, not before a service it does not hold.
TEST_F(ProcDev, RefusalsReadAsTheirKind) {
  const auto error_of = [](const auto& answer) { return answer ? std::string("(answered)") : answer.error(); };
  auto spec = action("a", "/bin/true");
  spec.stop_timeout_ms = -1;
  EXPECT_EQ(error_of(call(zarn_proc_sdk::methods::action_set, {.spec = spec})),
            "Invalid params: `stop_timeout_ms` must be 0 or more, not -1");
  EXPECT_EQ(error_of(call(zarn_proc_sdk::methods::service_stop, {.name = "ghost"})), "unknown service: ghost");
  EXPECT_EQ(error_of(call(zarn_proc_sdk::methods::service_restart, {.name = "ghost"})), "unknown service: ghost");
}

// A restart that reaches zarn_proc_dev once it has begun to shut down is
// refused, by its text alone: it would start what nobody is left to stop.
TEST_F(ProcDev, ARestartDuringShutdownIsRefused) {
  auto slow = placeholder_spec("slow", "--ignore-term");
  slow.stop_timeout_ms = 10000;  // the shutdown waits this long for it
  ASSERT_NO_FATAL_FAILURE(register_service("svc", {slow}));
  restart("svc");
  ASSERT_GT(await_serving("svc", "slow"), 0);

  // A connection taken before the signal, whose request is complete only after it.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket().c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const std::string request =
      rpc_post(zarn_test::rpc_request(zarn_proc_sdk::methods::service_restart, {.name = "svc"}, 1));
  const std::size_t head = request.find("\r\n\r\n") + 4;
  ASSERT_EQ(::write(fd, request.data(), head), static_cast<ssize_t>(head));
  ASSERT_EQ(::kill(server_->pid(), SIGTERM), 0);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (read_file(output()).find("got TERM;") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(read_file(output()).find("got TERM;"), std::string::npos) << read_file(output());
  ASSERT_EQ(::write(fd, request.data() + head, request.size() - head), static_cast<ssize_t>(request.size() - head));
  const timeval bound{.tv_sec = 20, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  std::string answer;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
    answer.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  EXPECT_EQ(body_of(answer),
            zarn_test::rpc_error_body(zarn_proc_sdk::RpcErrorCode::InvalidParams, "zarn_proc_dev is shutting down", 1));
}

}  // namespace
