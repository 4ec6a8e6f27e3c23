/*
 * Builds the library's errors, each made of one printable line and the values a program branches
 * on. Every constructor here ends in the private one, which escapes the text; the others and the
 * named factories compose that text first and then fill in the fields that apply. Wrapping copies
 * an error and replaces only its text, so the cause survives any number of contexts.
 */
#include "zarn_proc_sdk/error.hpp"

#include <cerrno>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "zarn_text/escape.hpp"

namespace zarn_proc_sdk {
namespace {

std::string_view prefix_of(RpcClientError kind) {
  switch (kind) {
    case RpcClientError::Connection: return "Connection error";
    case RpcClientError::Serialization: return "Serialization error";
    case RpcClientError::Deserialization: return "Deserialization error";
    case RpcClientError::Transport: return "Transport error";
    case RpcClientError::Rpc: return "RPC error";
    case RpcClientError::InvalidResponse: return "Invalid response";
  }
  // Reached only by a value that is none of the enumerators, such as one cast from an integer.
  return "Error";
}

}  // namespace

std::string_view to_string(RpcClientError kind) {
  switch (kind) {
    case RpcClientError::Connection: return "Connection";
    case RpcClientError::Serialization: return "Serialization";
    case RpcClientError::Deserialization: return "Deserialization";
    case RpcClientError::Transport: return "Transport";
    case RpcClientError::Rpc: return "Rpc";
    case RpcClientError::InvalidResponse: return "InvalidResponse";
  }
  return "unknown";
}

std::string_view to_string(OperationFailure failure) {
  switch (failure) {
    case OperationFailure::Timeout: return "Timeout";
    case OperationFailure::FailedState: return "FailedState";
    case OperationFailure::Cancelled: return "Cancelled";
    case OperationFailure::ReporterFailed: return "ReporterFailed";
    case OperationFailure::InvalidArgument: return "InvalidArgument";
  }
  return "unknown";
}

std::ostream& operator<<(std::ostream& out, RpcClientError kind) { return out << to_string(kind); }

std::ostream& operator<<(std::ostream& out, OperationFailure failure) { return out << to_string(failure); }

Error::Error(std::optional<RpcClientError> kind, std::string_view text)
    : kind_(kind), text_(zarn_text::single_line(text)) {}

Error::Error(std::string_view text) : Error(std::nullopt, text) {}

Error::Error(RpcClientError kind, std::string_view detail)
    : Error(std::optional{kind}, fmt::format("{}: {}", prefix_of(kind), detail)) {}

Error::Error(RpcClientError kind, std::string_view detail, std::error_code os_error, std::optional<int> http_status,
             std::optional<OperationFailure> failure)
    : Error(kind, detail) {
  // Assigned in the body because a constructor that delegates to another cannot also initialize
  // members.
  os_error_ = os_error;
  http_status_ = http_status;
  operation_failure_ = failure;
}

Error Error::rpc(std::int64_t code, std::string_view message, const std::optional<std::string>& data) {
  std::string text = fmt::format("{} {}: {}", prefix_of(RpcClientError::Rpc), code, message);
  if (data) text += fmt::format(" (data: {})", *data);
  // The text already starts with "RPC error", so this takes the constructor with the optional
  // kind, which adds no prefix; passing the plain kind would give "RPC error: RPC error -32602:
  // ...".
  Error error(std::optional{RpcClientError::Rpc}, text);
  error.rpc_code_ = code;
  // Kept as received, while the same message inside the text was escaped on construction.
  error.rpc_message_ = message;
  error.rpc_data_ = data;
  return error;
}

Error Error::operation(OperationFailure failure, std::string_view text, std::optional<std::string> failed_state) {
  Error error(text);
  error.operation_failure_ = failure;
  error.failed_state_ = std::move(failed_state);
  return error;
}

Error Error::cancelled() {
  Error error = operation(OperationFailure::Cancelled, "cancelled");
  // As the system reports it, like every other OS error of the library.
  error.os_error_ = std::error_code(ECANCELED, std::system_category());
  return error;
}

// For example, Error::cancelled().within("stop") reads "stop: cancelled" and still carries
// OperationFailure::Cancelled and its OS error. The new line is escaped as a whole, so a context
// with a line break in it cannot split the text.
Error Error::within(std::string_view context) const {
  Error wrapped = *this;
  wrapped.text_ = zarn_text::single_line(fmt::format("{}: {}", context, text_));
  return wrapped;
}

std::ostream& operator<<(std::ostream& out, const Error& error) { return out << error.text(); }

}  // namespace zarn_proc_sdk
