#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/system_error.hpp>

#include "support/cases.hpp"
#include "zarn_books/runtime.hpp"

namespace {

using zarn_test::PrintTo;

namespace asio = boost::asio;
using zarn_books::Command;
using zarn_books::CommandOutcome;

// The signal mask of one thread of this process, from /proc.
unsigned long long blocked_signals(const std::filesystem::path& task) {
  std::ifstream status(task / "status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigBlk:")) return std::stoull(line.substr(7), nullptr, 16);
  }
  ADD_FAILURE() << "no SigBlk in " << task;
  return 0;
}

bool blocks_stop_signals(unsigned long long mask) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    if ((mask & (1ULL << (signal - 1))) == 0) return false;
  }
  return true;
}

// What a command sees of the runtime as it starts.
struct Start {
  std::thread::id thread;
  unsigned long long own_mask = 0;
  std::size_t threads_blocking_stop_signals = 0;
};

Command observe(Start& start) {
  start.thread = std::this_thread::get_id();
  start.own_mask = blocked_signals("/proc/thread-self");
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (blocks_stop_signals(blocked_signals(task.path()))) ++start.threads_blocking_stop_signals;
  }
  co_return CommandOutcome{};
}

// The command's steps never wait for another thread: it runs where
// run_command was called, beside one parked worker per CPU, all started
// before it and deaf to the signals that the command itself handles.
TEST(Runtime, RunsTheCommandOnTheCallingThreadBesideAWorkerPerCpuStartedBeforeIt) {
  Start start;
  ASSERT_TRUE(zarn_books::run_command(observe(start)).has_value());
  EXPECT_EQ(start.thread, std::this_thread::get_id());
  EXPECT_GE(start.threads_blocking_stop_signals, zarn_books::available_cpus());
  EXPECT_FALSE(blocks_stop_signals(start.own_mask));
  EXPECT_FALSE(blocks_stop_signals(blocked_signals("/proc/thread-self")));

  // A second command in the same process finds the same pool.
  Start again;
  ASSERT_TRUE(zarn_books::run_command(observe(again)).has_value());
  EXPECT_EQ(again.threads_blocking_stop_signals, start.threads_blocking_stop_signals);
}

std::size_t address_space() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmSize:")) return std::stoul(line.substr(7)) * 1024;
  }
  return 0;
}

// Runs a command with room for itself but none for a worker's stack; exits
// with 0 when it failed with the system's reason and left the calling
// thread's signals as they were.
[[noreturn]] void run_without_room_for_a_worker() {
  rlimit limit{};
  getrlimit(RLIMIT_AS, &limit);
  const rlimit no_stack{address_space() + 1024 * 1024, limit.rlim_max};
  setrlimit(RLIMIT_AS, &no_stack);
  Start start;
  const auto outcome = zarn_books::run_command(observe(start));
  setrlimit(RLIMIT_AS, &limit);
  if (outcome) std::_Exit(2);
  if (outcome.error().text() != "Resource temporarily unavailable (os error 11)") std::_Exit(3);
  if (blocks_stop_signals(blocked_signals("/proc/thread-self"))) std::_Exit(4);
  std::_Exit(0);
}

TEST(RuntimeDeathTest, AWorkerThatCannotStartFailsTheCommandAndLeavesTheSignalsAlone) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than any limit here allows";
#endif
  // In a process of its own, since the pool starts once per process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_without_room_for_a_worker(), testing::ExitedWithCode(0), "");
}

Command waiting_beside_a_throwing_handler() {
  const auto executor = co_await asio::this_coro::executor;
  asio::post(executor, [] { throw std::runtime_error("a handler broke"); });
  // Far longer than the test may take; the handler's exception must end it first.
  asio::steady_timer bound(executor, std::chrono::seconds(60));
  co_await bound.async_wait(asio::use_awaitable);
  co_return CommandOutcome{};
}

TEST(Runtime, AHandlerThatThrowsFailsTheCommand) {
  const auto outcome = zarn_books::run_command(waiting_beside_a_throwing_handler());
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().text(), "a handler broke");
}

Command throwing(std::function<void()> fault) {
  fault();
  co_return CommandOutcome{};
}

struct ExceptionCase {
  const char* name;
  std::function<void()> fault;
  std::string text;
};

class CommandExceptions : public testing::TestWithParam<ExceptionCase> {};

// Nothing a command throws aborts the program: it ends the command as its failure.
TEST_P(CommandExceptions, EndTheCommandAsItsFailure) {
  const auto outcome = zarn_books::run_command(throwing(GetParam().fault));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().text(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CommandExceptions,
    testing::Values(
        ExceptionCase{"OutOfMemory", [] { throw std::bad_alloc(); }, "out of memory"},
        ExceptionCase{"SystemError", [] { throw std::system_error(EAGAIN, std::system_category(), "thread"); },
                      "Resource temporarily unavailable (os error 11)"},
        ExceptionCase{"BoostSystemError",
                      [] { throw boost::system::system_error(EMFILE, boost::system::system_category(), "accept"); },
                      "Too many open files (os error 24)"},
        // Its what() would add the category and the source location.
        ExceptionCase{"BoostSystemErrorOfAnotherCategory",
                      [] {
                        static constexpr boost::source_location here = BOOST_CURRENT_LOCATION;
                        const boost::system::error_code beast = boost::beast::http::error::end_of_stream;
                        throw boost::system::system_error(
                            boost::system::error_code(beast.value(), beast.category(), &here));
                      },
                      "end of stream"},
        ExceptionCase{"AnyException", [] { throw std::runtime_error("broken\nin two"); }, "broken\\nin two"},
        ExceptionCase{"NotAnException", [] { throw 42; }, "unknown exception"}),
    zarn_test::case_name);

}  // namespace
