#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zarn_proc_sdk/version.hpp"

namespace {

// The library, its headers and the project tell one version.
TEST(SdkVersion, IsTheProjects) {
  EXPECT_EQ(zarn_proc_sdk::version(), ZARN_VERSION);
  EXPECT_EQ(
      fmt::format("{}.{}.{}", ZARN_PROC_SDK_VERSION_MAJOR, ZARN_PROC_SDK_VERSION_MINOR, ZARN_PROC_SDK_VERSION_PATCH),
      ZARN_VERSION);
}

}  // namespace
