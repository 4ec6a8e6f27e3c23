#pragma once

#include <string_view>

#include "zarn_proc_sdk/timeout.hpp"

/// @file
/// Where the operations of lifecycle.hpp report what they do.

namespace zarn_proc_sdk {

/// Where the operations report to: result lines, and how long they have
/// been waiting so far. Called on the operation's own coroutine. What one
/// throws ends the operation with an Error of `OperationFailure::ReporterFailed`
/// whose text is the exception's, but for `std::bad_alloc`, which passes.
class Reporter {
 public:
  virtual ~Reporter() = default;
  /// A result line, such as "svc started (pid: Some(42))", without its line feed.
  virtual void line(std::string_view text) = 0;
  /// Called before each status query of a wait; `goal` ("start" or "stop")
  /// says what is awaited, `elapsed` how long the wait has lasted. Does
  /// nothing unless overridden.
  virtual void waiting(std::string_view /*goal*/, Clock::duration /*elapsed*/) {}
};

/// The Reporter that reports nothing, which the operations use when given
/// none; shared, and safe to use from any thread. Never fails.
[[nodiscard]] Reporter& silent_reporter();

/// The Reporter that an operation is given: one that the caller keeps, or a
/// temporary, which lives until the end of the statement that makes it
/// (`client.stop_and_wait("svc", 15s, LineCounter{})`). It refers to the
/// Reporter, which must outlive the operation. Never fails.
class ReporterRef {
 public:
  /// Refers to `reporter`.
  ReporterRef(Reporter& reporter) noexcept : reporter_(&reporter) {}  // NOLINT(google-explicit-constructor)
  /// Refers to the temporary `reporter`.
  ReporterRef(Reporter&& reporter) noexcept : reporter_(&reporter) {}  // NOLINT(google-explicit-constructor)

  /// The Reporter referred to.
  [[nodiscard]] Reporter& get() const noexcept { return *reporter_; }

 private:
  Reporter* reporter_;
};

}  // namespace zarn_proc_sdk
