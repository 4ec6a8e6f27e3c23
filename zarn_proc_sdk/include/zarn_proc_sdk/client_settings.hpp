#pragma once

#include <chrono>

/// @file
/// How a client talks to the process manager.

namespace zarn_proc_sdk {

/// How a client talks to the process manager.
struct ClientSettings {
  /// Bound of each exchange with the process manager (connect, request,
  /// answer): 30 seconds unless set. `std::chrono::milliseconds::max()`, or
  /// any bound longer than the clock can count, means none; connecting with
  /// a negative one fails (`OperationFailure::InvalidArgument`).
  std::chrono::milliseconds exchange_limit{std::chrono::seconds{30}};
};

}  // namespace zarn_proc_sdk
