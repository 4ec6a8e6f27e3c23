/*
 * Flattens an SDK error into a plain struct, so that a test can compare everything but the text
 * with a single `==`. `values_of` reads the error's accessors into the struct. When a comparison
 * fails, gtest calls `PrintTo`, which writes the fields that are set and leaves out the rest.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>

#include "zarn_proc_sdk/error.hpp"

namespace zarn_test {

// All that an Error tells besides its text, to compare in one go; the OS
// error as the std::errc it compares equal to.
struct ErrorValues {
  std::optional<zarn_proc_sdk::RpcClientError> kind{};
  std::optional<std::int64_t> rpc_code{};
  std::string rpc_message{};
  std::optional<std::string> rpc_data{};
  std::optional<int> http_status{};
  std::optional<std::errc> os_error{};
  std::optional<zarn_proc_sdk::OperationFailure> failure{};
  std::optional<std::string> failed_state{};

  friend bool operator==(const ErrorValues&, const ErrorValues&) = default;
};

inline ErrorValues values_of(const zarn_proc_sdk::Error& error) {
  std::optional<std::errc> os_error;
  if (error.os_error()) {
    // The raw number is tried as a `std::errc`: EAGAIN in the system category becomes
    // `resource_unavailable_try_again`. A code that does not compare equal to it leaves the field
    // empty.
    os_error = static_cast<std::errc>(error.os_error().value());
    // What callers rely on: the code compares equal to its std::errc.
    if (error.os_error() != *os_error) os_error.reset();
  }
  // The struct owns its strings, so the values can outlive the error they were read from.
  return {.kind = error.kind(),
          .rpc_code = error.rpc_code(),
          .rpc_message = std::string(error.rpc_message()),
          .rpc_data = error.rpc_data(),
          .http_status = error.http_status(),
          .os_error = os_error,
          .failure = error.operation_failure(),
          .failed_state = error.failed_state()};
}

inline void PrintTo(const ErrorValues& values, std::ostream* out) {
  // Skips an unset field; `text` turns the value into a string, since the fields differ in type.
  const auto show = [out](const char* name, const auto& value, auto text) {
    if (value) *out << ' ' << name << '=' << text(*value);
  };
  *out << '{';
  show("kind", values.kind, [](auto kind) { return std::string(zarn_proc_sdk::to_string(kind)); });
  show("rpc_code", values.rpc_code, [](auto code) { return std::to_string(code); });
  // This field is not optional, so an empty message counts as absent.
  if (!values.rpc_message.empty()) *out << " rpc_message=" << values.rpc_message;
  show("rpc_data", values.rpc_data, [](const auto& data) { return data; });
  show("http_status", values.http_status, [](auto status) { return std::to_string(status); });
  show("os_error", values.os_error, [](auto code) { return std::make_error_code(code).message(); });
  show("failure", values.failure, [](auto failure) { return std::string(zarn_proc_sdk::to_string(failure)); });
  show("failed_state", values.failed_state, [](const auto& state) { return state; });
  *out << " }";
}

}  // namespace zarn_test
