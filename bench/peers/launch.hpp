#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zarn_bench {

// How a manager is started: a program by its absolute path, with this
// environment alone, in `cwd`, with standard input from /dev/null and both
// outputs into `output`.
struct Launch {
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::filesystem::path cwd;
  std::filesystem::path output;
};

}  // namespace zarn_bench
