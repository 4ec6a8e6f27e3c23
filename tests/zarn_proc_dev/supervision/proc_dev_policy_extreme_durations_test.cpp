// Durations at their extremes in the records zarn_proc_dev is given: each is
// taken as a very long wait, and the server goes on (the asan suite runs it
// under UndefinedBehaviorSanitizer).
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/cases.hpp"
#include "support/proc_dev_policies.hpp"

namespace {

using zarn_test::PrintTo;

using namespace std::chrono_literals;
using testing::HasSubstr;
using Clock = std::chrono::steady_clock;
namespace sdk = zarn_proc_sdk;
using zarn_test::Policies;

// What the service must be seen doing while the extreme wait is pending. Each value picks one
// branch of the switch in the test below.
enum class Then { stop_leaves_it_running, stays_starting, waits_to_restart, runs };

// Signed 64-bit arithmetic has no room above this value: adding it to a clock reading, or scaling
// it to a finer unit, overflows unless the server limits it first.
constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();

struct ExtremeCase {
  const char* name;
  std::string startup_grace;
  std::string arguments;  // "@SOCK@" is a socket path of the test's own
  // Changes the spec before it is registered. It gets the same path that replaces "@SOCK@", so a
  // probe and the program's listener meet at one socket.
  std::function<void(sdk::ActionSpec&, const std::string& socket)> arrange;
  Then then;
};

class ExtremeDurations : public Policies, public testing::WithParamInterface<ExtremeCase> {
 protected:
  // The grace is an option of the server, not a field of the action's spec, so `arrange` cannot
  // set it.
  std::vector<std::string> server_arguments() const override { return {"--startup-grace", GetParam().startup_grace}; }
};

TEST_P(ExtremeDurations, AreTakenAsVeryLongWaits) {
  std::string arguments = GetParam().arguments;
  // The 6 is the length of "@SOCK@". Only the first occurrence is replaced, and arguments without
  // one stay as they are.
  if (const auto at = arguments.find("@SOCK@"); at != std::string::npos) arguments.replace(at, 6, sock("patient"));
  auto patient = placeholder_spec("patient", arguments);
  GetParam().arrange(patient, sock("patient"));
  register_service("svc", {patient});
  restart("svc");
  switch (GetParam().then) {
    case Then::stop_leaves_it_running: {
      const int pid = await_serving("svc", "patient");
      ASSERT_GT(pid, 0);
      stop("svc");
      // A timeout that wrapped to a negative or tiny value would run out within this pause, and
      // the process would be gone.
      std::this_thread::sleep_for(500ms);
      EXPECT_TRUE(zarn_test::process_alive(pid)) << "killed at once";
      EXPECT_EQ(status("svc").state, "stopping");
      break;
    }
    case Then::stays_starting: {
      // Waits for a pid, not for "running", which this case must not reach.
      const int pid = pid_of(await_status("svc", [](const Status& seen) { return seen.pid.has_value(); }));
      ASSERT_GT(pid, 0);
      std::this_thread::sleep_for(500ms);
      EXPECT_TRUE(zarn_test::process_alive(pid));
      EXPECT_EQ(status("svc").state, "starting");
      break;
    }
    case Then::waits_to_restart: {
      // Running out of time is no failure here: the loop just ends, and the expectation after it
      // fails with the log's text.
      const auto deadline = Clock::now() + 20s;
      while (Clock::now() < deadline &&
             zarn_test::read_file(log_of("patient")).find("again in 3155760000000 ms") == std::string::npos) {
        std::this_thread::sleep_for(20ms);
      }
      EXPECT_THAT(zarn_test::read_file(log_of("patient")), HasSubstr("starting patient again in 3155760000000 ms"));
      const auto seen = status("svc");
      // The restart is only scheduled, so it is not counted yet.
      EXPECT_EQ(seen.restarts, 0);
      EXPECT_EQ(seen.state, "starting");
      break;
    }
    // An interval of `most` must not put off the first probe, or this state would not come.
    case Then::runs: EXPECT_EQ(await_state("svc", "running").state, "running"); break;
  }
  EXPECT_TRUE(zarn_test::process_alive(server_->pid()));
}

// Ten trillion ms fits in 64 bits, but as nanoseconds it is 10^19, above the limit of about 9.22 *
// 10^18, so it overflows only when converted.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExtremeDurations,
    testing::Values(
        ExtremeCase{"LargestStopTimeout", "50", "--ignore-term",
                    [](sdk::ActionSpec& spec, const std::string&) { spec.stop_timeout_ms = most; },
                    Then::stop_leaves_it_running},
        ExtremeCase{"StopTimeoutOfTenTrillion", "50", "--ignore-term",
                    [](sdk::ActionSpec& spec, const std::string&) { spec.stop_timeout_ms = 10000000000000; },
                    Then::stop_leaves_it_running},
        ExtremeCase{"LargestStartupGrace", "9223372036854775807", "", [](sdk::ActionSpec&, const std::string&) {},
                    Then::stays_starting},
        ExtremeCase{"LargestRetryDelays", "50", "--exit-after 0",
                    [](sdk::ActionSpec& spec, const std::string&) {
                      // With `max_delay_ms` just as large, the policy's own ceiling does not
                      // shorten the delay; the smaller figure awaited in the log has to come from
                      // the server.
                      spec.retry_policy = sdk::RetryPolicy{.backoff = true,
                                                           .delay_ms = most,
                                                           .max_attempts = most,
                                                           .max_delay_ms = most,
                                                           .stability_period_ms = most,
                                                           .start_timeout_ms = most};
                    },
                    Then::waits_to_restart},
        ExtremeCase{"LargestProbePolicy", "50", "--listen @SOCK@",
                    [](sdk::ActionSpec& spec, const std::string& socket) {
                      spec.health_checks = {{sdk::HealthCheck{
                          .health_check_policy =
                              sdk::HealthCheckPolicy{
                                  .interval_ms = most, .retries = most, .start_period_ms = most, .timeout_ms = most},
                          .openrpc_socket = socket}}};
                    },
                    Then::runs}),
    zarn_test::case_name);

}  // namespace
