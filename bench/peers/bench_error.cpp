/*
 * Turns errno's current value into the text of a thrown BenchError.
 */
#include "bench/peers/bench_error.hpp"

#include <cerrno>
#include <cstring>

namespace zarn_bench {

void fail_with_errno(const std::string& what) { throw BenchError(what + ": " + std::strerror(errno)); }

}  // namespace zarn_bench
