// zarn_proc_dev's retry policies: a crash healed, a crash loop given up on,
// a backoff that grows up to its limit, crashes far apart each counted as a
// first, and a start timeout counted as a failed try.
#include <signal.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/cases.hpp"
#include "support/proc_dev_fixture.hpp"
#include "support/proc_dev_policies.hpp"

namespace {

using zarn_test::PrintTo;

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using Clock = std::chrono::steady_clock;
namespace sdk = zarn_proc_sdk;
using zarn_test::count_of;
using zarn_test::numbers;
using zarn_test::Policies;

TEST_F(Policies, ACrashIsHealed) {
  auto server = placeholder_spec("server");
  server.retry_policy = sdk::RetryPolicy{.delay_ms = 100, .max_attempts = 3};
  register_service("svc", {server, placeholder_spec("helper")});
  restart("svc");
  const auto before = await_state("svc", "running");
  const int pid = pid_of(before);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(before.restarts, 0);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  const auto after = await_restarts("svc", 1);
  EXPECT_EQ(after.current_run_id, 1);
  const int new_pid = pid_of(after);
  EXPECT_GT(new_pid, 0);
  EXPECT_NE(new_pid, pid);
  EXPECT_TRUE(zarn_test::process_alive(new_pid));
  const auto log = zarn_test::read_file(log_of("server"));
  EXPECT_THAT(log, HasSubstr(fmt::format("server (pid {}) killed by signal 9 (Killed) on its own", pid)));
  EXPECT_THAT(log, HasSubstr("starting server again in 100 ms (restart 1 of at most 3 in a row)"));
}

TEST_F(Policies, ACrashLoopEndsInFailure) {
  auto quitter = placeholder_spec("quitter", "--exit-after 0");
  quitter.retry_policy = sdk::RetryPolicy{.delay_ms = 20, .max_attempts = 3};
  register_service("svc", {quitter});
  restart("svc");
  const auto failed = await_state("svc", "failed");
  EXPECT_EQ(failed.restarts, 3);
  EXPECT_EQ(failed.state, "failed");
  const auto log = zarn_test::read_file(log_of("quitter"));
  EXPECT_EQ(count_of(log, "zarn_proc_dev: started quitter"), 4u) << log;
  EXPECT_THAT(log, HasSubstr("giving up on quitter after 3 restarts in a row"));
  EXPECT_THAT(zarn_test::read_file(output()), HasSubstr("gave up after 3 restarts in a row"));
}

struct BackoffCase {
  const char* name;
  std::int64_t delay_ms;
  std::int64_t max_delay_ms;
  std::vector<int> announced;  // one wait for each restart, the last one before giving up
  int last_wait_below;         // what the last wait stays under, well below its uncapped value
};

class Backoff : public Policies, public testing::WithParamInterface<BackoffCase> {};

TEST_P(Backoff, GrowsUpToItsLimit) {
  const auto& row = GetParam();
  const auto attempts = static_cast<std::int64_t>(row.announced.size());
  auto quitter = placeholder_spec("quitter", "--exit-after 0");
  quitter.retry_policy = sdk::RetryPolicy{
      .backoff = true, .delay_ms = row.delay_ms, .max_attempts = attempts, .max_delay_ms = row.max_delay_ms};
  register_service("svc", {quitter});
  restart("svc");
  ASSERT_EQ(await_state("svc", "failed").state, "failed");
  const auto log = zarn_test::read_file(log_of("quitter"));
  std::size_t at = 0;
  for (std::size_t i = 0; i < row.announced.size(); ++i) {
    const auto line = fmt::format("starting quitter again in {} ms (restart {} of at most {} in a row)",
                                  row.announced[i], i + 1, attempts);
    at = log.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << " not found in order in\n" << log;
  }
  const auto starts = numbers(zarn_test::read_file(record_of("quitter", ".starts")), '\n');
  ASSERT_EQ(starts.size(), row.announced.size() + 1);
  for (std::size_t i = 0; i < row.announced.size(); ++i) {
    const auto gap = starts[i + 1] - starts[i];
    EXPECT_GE(gap, row.announced[i]) << "restart " << i + 1;
  }
  EXPECT_LT(starts.back() - starts[starts.size() - 2], row.last_wait_below);
}

INSTANTIATE_TEST_SUITE_P(Cases, Backoff,
                         testing::Values(
                             // Doubling lands on the limit (uncapped, the last wait would be 1600 ms).
                             BackoffCase{"DoublingReachesTheLimit", 100, 400, {100, 200, 400, 400, 400}, 1200},
                             // Doubling steps over it: 600 ms is cut to 400 (uncapped, the last wait would be 2400 ms).
                             BackoffCase{"DoublingStepsOverTheLimit", 300, 400, {300, 400, 400, 400}, 2000}),
                         zarn_test::case_name);

// A process that stayed up for the stability period starts a new row of
// restarts: crashes far apart never use up max_attempts.
TEST_F(Policies, CrashesFarApartAreEachTheFirstRestart) {
  auto server = placeholder_spec("server", "--exit-after 600");
  server.retry_policy = sdk::RetryPolicy{.delay_ms = 20, .max_attempts = 1, .stability_period_ms = 300};
  register_service("svc", {server});
  restart("svc");
  // Three crashes, each after 600 ms up: with one restart allowed in a row, a
  // count that never started again would give up at the second.
  const auto third =
      await_status("svc", [](const Status& seen) { return seen.restarts >= 3 || seen.state == "failed"; });
  EXPECT_GE(third.restarts, 3);
  EXPECT_NE(third.state, "failed");
  const auto log = zarn_test::read_file(log_of("server"));
  EXPECT_GE(count_of(log, "starting server again in 20 ms (restart 1 of at most 1 in a row)"), 3u) << log;
  EXPECT_THAT(log, Not(HasSubstr("restart 2 of")));
  EXPECT_THAT(log, Not(HasSubstr("giving up")));
}

TEST_F(Policies, AStartTimeoutIsAFailedTry) {
  auto mute = placeholder_spec("mute");
  mute.health_checks = {{sdk::HealthCheck{.openrpc_socket = sock("nowhere")}}};
  mute.retry_policy = sdk::RetryPolicy{.max_attempts = 0, .start_timeout_ms = 300};
  register_service("svc", {mute});
  const auto begin = Clock::now();
  restart("svc");
  EXPECT_EQ(await_state("svc", "failed").state, "failed");
  EXPECT_GE(Clock::now() - begin, 300ms);
  EXPECT_THAT(zarn_test::read_file(log_of("mute")), HasSubstr("was not healthy within its start_timeout_ms (300 ms)"));
}

}  // namespace
