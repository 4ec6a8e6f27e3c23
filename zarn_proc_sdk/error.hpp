#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

/// @file
/// The one error type of the library.

/// The client library of the zarn_proc process manager.
namespace zarn_proc_sdk {

/// How a call of the client failed.
enum class RpcClientError {
  Connection,       ///< The socket could not be connected: "Connection error: ...".
  Serialization,    ///< The request could not be written: "Serialization error: ...".
  Deserialization,  ///< The answer is not a JSON-RPC response of the method: "Deserialization error: ...".
  Transport,        ///< The HTTP exchange failed, or its status is not 2xx: "Transport error: ...".
  Rpc,              ///< The process manager answered with an error object: "RPC error <code>: ...".
  InvalidResponse,  ///< The answer holds neither a result nor an error: "Invalid response: ...".
};

/// The error of everything in this library (calls, connecting, the
/// operations that start and stop services): one line of text, shown as it
/// is, and the kind of the call that failed, if one did.
///
/// Wrapping an error formats its text into a new message and keeps its
/// kind. Line breaks and other characters that are not printable (from a
/// peer's texts) are escaped.
class Error {
 public:
  /// An error of an operation, told by `text`, without a kind.
  explicit Error(std::string_view text);
  /// A failed call of kind `kind`: "Connection error: <detail>",
  /// "Transport error: <detail>" and so on.
  Error(RpcClientError kind, std::string_view detail);
  /// An error object from the process manager, of kind `Rpc`:
  /// "RPC error <code>: <message>", followed by " (data: <data>)" when it
  /// carries data (compact JSON).
  static Error rpc(std::int64_t code, std::string_view message, const std::optional<std::string>& data);

  /// This error told inside an operation: "<context>: <text>", of the same kind.
  [[nodiscard]] Error within(std::string_view context) const;

  /// The one line that tells what failed.
  [[nodiscard]] const std::string& text() const { return text_; }
  /// How the call behind this error failed, kept through wrapping; empty
  /// when no call failed (a timeout or a state of an operation, for example).
  [[nodiscard]] std::optional<RpcClientError> kind() const { return kind_; }

 private:
  Error(std::optional<RpcClientError> kind, std::string_view text);

  std::optional<RpcClientError> kind_;
  std::string text_;
};

/// What a fallible call of this library returns: a `T` or the Error.
template <class T>
using Result = std::expected<T, Error>;

}  // namespace zarn_proc_sdk
