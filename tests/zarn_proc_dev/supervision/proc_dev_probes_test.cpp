// Health probes end with the process they probe, and read little.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/cases.hpp"
#include "support/eventually.hpp"
#include "support/fake_process_manager.hpp"
#include "support/proc_dev_fixture.hpp"
#include "support/rpc_messages.hpp"
#include "support/unix_listener.hpp"

namespace {

using zarn_test::PrintTo;

using namespace std::chrono_literals;
using testing::HasSubstr;
using Clock = std::chrono::steady_clock;
namespace sdk = zarn_proc_sdk;

// A TCP server on 127.0.0.1 that accepts every connection and never says a
// word; it counts the connections that its peers still hold open.
class StallingServer {
 public:
  StallingServer() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 64) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    port_ = ntohs(address.sin_port);
    if (pipe2(stop_, O_CLOEXEC) != 0) ADD_FAILURE() << "no pipe";
    thread_ = std::thread([this] { serve(); });
  }
  ~StallingServer() {
    [[maybe_unused]] auto written = write(stop_[1], "x", 1);
    thread_.join();
    close(listener_);
    close(stop_[0]);
    close(stop_[1]);
  }
  StallingServer(const StallingServer&) = delete;
  StallingServer& operator=(const StallingServer&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] int accepted() const { return accepted_; }
  [[nodiscard]] int open() const { return open_; }

  // Polls until no connection is open any more; whether that happened.
  [[nodiscard]] bool all_closed_within(std::chrono::milliseconds within) const {
    const auto deadline = Clock::now() + within;
    while (open_ > 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return open_ == 0;
  }

 private:
  void serve() {
    std::vector<pollfd> fds{{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    for (;;) {
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) break;
      if ((fds[1].revents & POLLIN) != 0) {
        const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) {
          fds.push_back({connection, POLLIN, 0});
          ++accepted_;
          ++open_;
        }
      }
      for (std::size_t i = 2; i < fds.size();) {
        char buffer[4096];
        if (fds[i].revents != 0 && read(fds[i].fd, buffer, sizeof buffer) <= 0) {
          close(fds[i].fd);
          fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
          --open_;
        } else {
          fds[i].revents = 0;
          ++i;
        }
      }
    }
    for (std::size_t i = 2; i < fds.size(); ++i) close(fds[i].fd);
  }

  int listener_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::atomic<int> accepted_{0};
  std::atomic<int> open_{0};
  std::thread thread_;
};

class Probes : public zarn_test::ProcDev {
 protected:
  std::vector<std::string> server_arguments() const override { return {"--startup-grace", "50"}; }
};

// How a run whose probe hangs comes to its end.
struct EndCase {
  const char* name;
  std::optional<zarn_proc_sdk::RetryPolicy> retry_policy;
  bool stop;  // ended by service.stop, else it fails by itself
};

class HangingProbes : public Probes, public testing::WithParamInterface<EndCase> {};

TEST_P(HangingProbes, CloseTheirConnectionsWhenTheirProcessEnds) {
  StallingServer stalling;
  // A timeout of about a hundred years: only the end of the process ends the probe.
  auto stalled = action("stalled", "/bin/sleep 30");
  stalled.health_checks = {
      {sdk::HealthCheck{.health_check_policy = sdk::HealthCheckPolicy{.interval_ms = 50, .timeout_ms = INT64_MAX},
                        .http_url = fmt::format("http://127.0.0.1:{}/", stalling.port())}}};
  stalled.retry_policy = GetParam().retry_policy;
  register_service("svc", {stalled});
  restart("svc");
  if (GetParam().stop) {
    const auto deadline = Clock::now() + 20s;
    while (stalling.accepted() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(stalling.accepted(), 1);
    stop("svc");
    EXPECT_EQ(await_state("svc", "exited").state, "exited");
  } else {
    EXPECT_EQ(await_state("svc", "failed", 60s).state, "failed");
    EXPECT_GE(stalling.accepted(), 2) << zarn_test::read_file(log_of("stalled"));
  }
  EXPECT_TRUE(stalling.all_closed_within(10s))
      << stalling.open() << " of " << stalling.accepted() << " connections still open";
}

INSTANTIATE_TEST_SUITE_P(Cases, HangingProbes,
                         testing::Values(EndCase{"StartTimeoutsUntilItGivesUp",
                                                 zarn_proc_sdk::RetryPolicy{
                                                     .delay_ms = 50, .max_attempts = 3, .start_timeout_ms = 400},
                                                 false},
                                         EndCase{"ServiceStop", std::nullopt, true}),
                         zarn_test::case_name);

// The descriptors of a process that would reach a program it executes: those
// without close-on-exec, numbered from 3, with what they lead to.
std::map<int, std::string> inheritable_descriptors(int pid) {
  std::map<int, std::string> found;
  const auto folder = std::filesystem::path("/proc") / std::to_string(pid);
  for (const auto& entry : std::filesystem::directory_iterator(folder / "fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    std::ifstream info(folder / "fdinfo" / entry.path().filename());
    for (std::string line; std::getline(info, line);) {
      if (!line.starts_with("flags:")) continue;
      const auto flags = std::stoul(line.substr(line.find_first_not_of(" \t", 6)), nullptr, 8);
      std::error_code ec;
      if (fd > 2 && (flags & O_CLOEXEC) == 0)
        found.emplace(fd, std::filesystem::read_symlink(entry.path(), ec).string());
    }
  }
  return found;
}

// Every descriptor of the manager is close-on-exec: the connections it
// accepted and those of its probes, under way, as much as its own files.
TEST_F(Probes, EveryDescriptorOfTheManagerIsCloseOnExec) {
  StallingServer stalling;
  zarn_test::FakeProcessManager silent(sock("silent"),
                                       [](const auto&) { return zarn_test::Reply{.never_answer = true}; });
  const sdk::HealthCheckPolicy slow{.interval_ms = 50, .timeout_ms = INT64_MAX};
  auto probed = action("probed", "/bin/sleep 30");
  probed.health_checks = {
      {sdk::HealthCheck{.health_check_policy = slow, .http_url = fmt::format("http://127.0.0.1:{}/", stalling.port())},
       sdk::HealthCheck{.health_check_policy = slow, .openrpc_socket = sock("silent")}}};
  register_service("svc", {probed});
  restart("svc");
  // A connection that the manager holds, reading a request that does not end.
  const int idle = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const auto address = zarn_test::unix_address(socket());
  ASSERT_EQ(connect(idle, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  ASSERT_EQ(write(idle, "POST", 4), 4);
  EXPECT_TRUE(zarn_test::eventually([&] { return stalling.accepted() > 0 && !silent.requests().empty(); }))
      << zarn_test::read_file(log_of("probed"));
  // The manager's sockets: its listener, its probes' and the idle connection.
  const auto sockets = [&] {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", server_->pid()))) {
      std::error_code ec;
      count += std::filesystem::read_symlink(entry.path(), ec).string().starts_with("socket:") ? 1 : 0;
    }
    return count;
  };
  EXPECT_TRUE(zarn_test::eventually([&] { return sockets() >= 4; })) << sockets();
  // Those that the test was started with reach the manager too; they are not its own.
  auto own = inheritable_descriptors(server_->pid());
  for (const auto& inherited : inheritable_descriptors(getpid())) {
    if (own.contains(inherited.first) && own[inherited.first] == inherited.second) own.erase(inherited.first);
  }
  EXPECT_THAT(own, testing::IsEmpty());
  close(idle);
  stop("svc");
}

// Answers to the openrpc_socket probe: JSON-RPC results of different sizes,
// other statuses and other bodies.
struct AnswerCase {
  const char* name;
  std::size_t body_size;  // of a JSON-RPC result; 0: nothing listens
  bool healthy;
  const char* failure = "";  // what the log says of a failed probe
  unsigned status = 200;
  const char* body = nullptr;  // in place of the result
  bool long_path = false;      // a socket path too long for a socket address
};

// The bytes of the request that a JSON-RPC probe POSTs, kept here as they
// go on the wire on purpose: a probed program sees exactly these.
TEST_F(Probes, TheSocketProbePostsTheDiscoverRequest) {
  const auto path = dir_.path() / "probed.sock";
  const zarn_test::FakeProcessManager answering(path, [](const zarn_test::Exchange&) {
    return zarn_test::http_reply(200, "OK", R"({"jsonrpc":"2.0","result":{},"id":1})");
  });
  auto probed = action("probed", "/bin/sleep 30");
  probed.health_checks = {{sdk::HealthCheck{.openrpc_socket = path.string()}}};
  register_service("svc", {probed});
  restart("svc");
  EXPECT_EQ(await_state("svc", "running").state, "running");
  const auto requests = answering.requests(1);
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().method, "POST");
  EXPECT_EQ(requests.front().target, "/rpc");
  EXPECT_EQ(requests.front().body, R"({"jsonrpc":"2.0","method":"rpc.discover","id":1})");
}

class SocketProbeAnswers : public Probes, public testing::WithParamInterface<AnswerCase> {};

TEST_P(SocketProbeAnswers, AreReadUpTo64KiBAndMustBeJsonRpc) {
  const auto path = dir_.path() / (GetParam().long_path ? std::string(110, 'p') : "probed.sock");
  std::unique_ptr<zarn_test::FakeProcessManager> answering;
  if (GetParam().body_size > 0) {
    // A result of x's as long as makes the answer body_size bytes.
    const std::size_t around = zarn_test::rpc_result_body(R"("")", 1).size();
    std::string body = zarn_test::rpc_result_body('"' + std::string(GetParam().body_size - around, 'x') + '"', 1);
    ASSERT_EQ(body.size(), GetParam().body_size);
    if (GetParam().body != nullptr) body = GetParam().body;
    const unsigned status = GetParam().status;
    answering = std::make_unique<zarn_test::FakeProcessManager>(
        path, [body, status](const zarn_test::Exchange&) { return zarn_test::http_reply(status, "Status", body); });
  }
  auto probed = action("probed", "/bin/sleep 30");
  probed.health_checks = {{sdk::HealthCheck{
      .health_check_policy = sdk::HealthCheckPolicy{.interval_ms = 100, .retries = 1, .timeout_ms = 5000},
      .openrpc_socket = path.string()}}};
  register_service("svc", {probed});
  restart("svc");
  const std::string expected = GetParam().healthy ? "running" : "failed";
  EXPECT_EQ(await_state("svc", expected).state, expected);
  if (!GetParam().healthy) {
    EXPECT_THAT(zarn_test::read_file(log_of("probed")),
                HasSubstr(fmt::format("health check openrpc_socket {} failed (1 of 1 in a row): {}", path.string(),
                                      GetParam().failure)));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SocketProbeAnswers,
    testing::Values(AnswerCase{"OneKiB", 1024, true}, AnswerCase{"Exactly64KiB", 65536, true},
                    AnswerCase{"OneByteMore", 65537, false, "no answer: body limit exceeded"},
                    AnswerCase{"OneMiB", 1024 * 1024, false, "no answer: body limit exceeded"},
                    AnswerCase{"NothingListens", 0, false, "cannot connect: No such file or directory"},
                    AnswerCase{"AnErrorStatus", 1024, false, "HTTP status 500", 500},
                    AnswerCase{"NotJsonRpc", 1024, false, "the answer is not JSON-RPC: ", 200, "up"},
                    AnswerCase{"PathTooLong", 0, false, "the socket path is too long", 200, nullptr, true}),
    zarn_test::case_name);

}  // namespace
