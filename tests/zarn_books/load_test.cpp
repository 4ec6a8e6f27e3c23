// zarn_proc_dev under many clients at once: every request is answered and
// nothing leaks.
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
#include "support/rpc_messages.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Counts the entries of /proc/<pid>/fd, one for each open descriptor, so it needs Linux. The
// iterator throws if the process no longer exists.
std::size_t open_descriptors(int pid) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(fmt::format("/proc/{}/fd", pid))) ++count;
  return count;
}

// The server's open descriptors once they are back to `at_most`, or when
// they still are not after a generous wait.
std::size_t descriptors_settled(int pid, std::size_t at_most) {
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  std::size_t open = open_descriptors(pid);
  // On a timeout the last count is returned although it is too high, so the caller's check fails
  // and shows the number.
  while (open > at_most && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(20ms);
    open = open_descriptors(pid);
  }
  return open;
}

// Gives each test its own manager on a private socket, with the service zarn_books registered but
// not started.
class Load : public testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<zarn_test::Background>(ZARN_PROC_DEV, std::vector<std::string>{"--socket", socket()},
                                                      zarn_test::ProcessOptions{},
                                                      (dir_.path() / "zarn_proc_dev.out").string());
    ASSERT_TRUE(zarn_test::wait_for_socket(socket()));
    // Registers the service over the raw protocol. A failed assertion in SetUp keeps the test body
    // from running against a half-prepared manager.
    const auto answer = zarn_test::raw_exchange(
        socket(), zarn_test::rpc_post(zarn_test::rpc_request(
                      zarn_proc_sdk::methods::service_set,
                      {.config = {.context_name = "core", .service = {.name = "zarn_books"}}}, 1)));
    ASSERT_EQ(zarn_test::body_of(answer), zarn_test::rpc_result_body(zarn_proc_sdk::ServiceSetOutput{.ok = true}, 1));
  }

  std::string socket() const { return (dir_.path() / "pm.sock").string(); }

  // Declared before server_ and therefore destroyed after it, so the directory with the socket and
  // output file outlives the manager object.
  zarn_test::TempDir dir_;
  std::unique_ptr<zarn_test::Background> server_;
};

TEST_F(Load, TwoHundredClientsAtOnce) {
  // Taken before the first client starts, as the level the manager has to return to.
  const std::size_t before = open_descriptors(server_->pid());
  zarn_test::ProcessOptions options;
  options.env = {{"ZARN_PROC_SOCKET", socket()}};
  std::vector<std::unique_ptr<zarn_test::Background>> clients;
  // All clients are launched before the first wait, which lets them overlap. Each writes to its
  // own file so that its output can be checked separately.
  for (int i = 0; i < 200; ++i) {
    clients.push_back(std::make_unique<zarn_test::Background>(ZARN_BOOKS_BINARY, std::vector<std::string>{"--status"},
                                                              options,
                                                              (dir_.path() / fmt::format("client{}.out", i)).string()));
  }
  int failed = 0;
  for (int i = 0; i < 200; ++i) {
    const int status = clients[i]->wait(60s);
    const auto output = zarn_test::read_file(dir_.path() / fmt::format("client{}.out", i));
    // The state is "created" because the fixture sets the service and nothing starts it.
    if (status != 0 || output != "Service: zarn_books\nStatus:  Some(\"created\")\n") {
      ++failed;
      ADD_FAILURE() << "client " << i << " ended with " << status << ": " << output;
    }
  }
  EXPECT_EQ(failed, 0);
  EXPECT_LE(descriptors_settled(server_->pid(), before), before);  // the last connections close
}

TEST_F(Load, TenThousandRequestsAllAnswered) {
  const std::size_t before = open_descriptors(server_->pid());
  constexpr int threads = 16;
  // 16 threads with 625 requests each make the 10,000.
  constexpr int per_thread = 625;
  // Request and expected answer are built once and only read by the workers. All requests can
  // share id 5 because each worker compares the answer to its own exchange.
  const std::string request =
      zarn_test::rpc_post(zarn_test::rpc_request(zarn_proc_sdk::methods::service_status, {.name = "zarn_books"}, 5));
  const std::string expected = zarn_test::rpc_result_body(
      zarn_proc_sdk::ServiceStatusOutput{.name = "zarn_books", .restarts = 0, .state = "created"}, 5);
  // Atomic because all 16 workers increment these counters at the same time.
  std::atomic<int> answered{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    // Captures by reference, so the workers must be joined before the locals go out of scope.
    workers.emplace_back([&] {
      for (int i = 0; i < per_thread; ++i) {
        if (zarn_test::body_of(zarn_test::raw_exchange(socket(), request)) == expected) {
          ++answered;
        } else {
          ++wrong;
        }
      }
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(answered.load(), threads * per_thread);
  EXPECT_EQ(wrong.load(), 0);
  // One more request after the load shows that the manager still answers.
  EXPECT_EQ(zarn_test::body_of(zarn_test::raw_exchange(socket(), request)), expected);
  // Connections may close slightly after their answers arrive, hence the settling wait instead of
  // a single count.
  EXPECT_LE(descriptors_settled(server_->pid(), before), before);
}

}  // namespace
