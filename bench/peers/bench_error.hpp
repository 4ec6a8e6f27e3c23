#pragma once

#include <stdexcept>
#include <string>

// A benchmark run that cannot go on: a manager that does not start, an
// answer that is not what was asked for, a wait past its bound. Thrown up to
// the run of one manager, which ends everything it started and notes why.
namespace zarn_bench {

struct BenchError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A BenchError naming the failed call and errno's text.
[[noreturn]] void fail_with_errno(const std::string& what);

}  // namespace zarn_bench
