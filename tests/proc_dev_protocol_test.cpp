#include <string>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/proc_dev_fixture.hpp"

namespace {

using testing::StartsWith;
using zarn_test::ProcDev;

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

}  // namespace
