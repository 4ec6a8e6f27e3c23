#pragma once

// The descriptors a test process holds open.
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <system_error>

namespace zarn_test {

// The open descriptors of this process, but for the one that lists them.
inline std::set<int> open_descriptors() {
  namespace fs = std::filesystem;
  const auto listing = fs::path("/proc") / std::to_string(getpid()) / "fd";
  std::set<int> open;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) == listing) continue;
    open.insert(std::stoi(entry.path().filename()));
  }
  return open;
}

}  // namespace zarn_test
