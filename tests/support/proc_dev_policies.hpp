#pragma once

// What the tests of zarn_proc_dev's policies share: a zarn_proc_dev that
// counts a program as started after 50 ms, what the placeholders record of
// their starts, and the services the tests register.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/proc_dev_fixture.hpp"

namespace zarn_test {

// The numbers of a placeholder's record (pids, or start times in milliseconds
// of a monotonic clock, which pass 2^31 after 25 days up).
inline std::vector<std::int64_t> numbers(const std::string& text, char separator) {
  std::vector<std::int64_t> values;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, separator);) {
    if (!item.empty()) values.push_back(std::stoll(item));
  }
  return values;
}

class Policies : public ProcDev {
 protected:
  std::vector<std::string> server_arguments() const override { return {"--startup-grace", "50"}; }
  // The start times the placeholder `name` recorded, once there are `count`
  // of them: a status may say running before a loaded machine let the
  // program write its record.
  std::vector<std::int64_t> await_starts(const std::string& name, std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto starts = numbers(read_file(record_of(name, ".starts")), '\n');
    while (starts.size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      starts = numbers(read_file(record_of(name, ".starts")), '\n');
    }
    return starts;
  }
  static zarn_proc_sdk::ServiceSpec depending(zarn_proc_sdk::ServiceDependencies dependencies) {
    zarn_proc_sdk::ServiceSpec spec;
    spec.dependencies = std::move(dependencies);
    return spec;
  }
  static zarn_proc_sdk::ServiceSpec requiring(std::vector<std::string> services) {
    return depending({.requires_ = std::move(services)});
  }
  // Starts service "svc" of one action "owner" that clears `path` first, and
  // checks that it fails, leaving the holder of uid 65534 and its socket alone.
  void expect_owner_leaves_the_holder_of_another_user(const std::string& path) {
    auto owner = placeholder_spec("owner");
    owner.kill_other = zarn_proc_sdk::KillOther{.socket = {{path}}};
    register_service("svc", {owner});
    restart("svc");
    const auto settled =
        await_status("svc", [](const Status& seen) { return seen.state == "failed" || seen.state == "running"; });
    EXPECT_EQ(settled.state, std::string("failed"));
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_THAT(read_file(log_of("owner")), testing::HasSubstr("uid 65534, another user; leaving it alone"));
    EXPECT_FALSE(std::filesystem::exists(record_of("owner"))) << "the action was started anyway";
  }
};

}  // namespace zarn_test
