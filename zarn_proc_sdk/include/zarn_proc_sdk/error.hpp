#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "zarn_proc_sdk/protocol/rpc_error_code.hpp"  // IWYU pragma: export

/// @file
/// The one error type of the library, with what a program branches on.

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

/// Why a call or an operation of lifecycle.hpp ended without reaching its
/// end: a bound, a state, a stop asked for, or what it was given.
enum class OperationFailure {
  /// A bound passed: an operation's deadline, before the service got where
  /// it was going, or the exchange limit of a call (then with kind
  /// `Transport` and Error::os_error() `std::errc::timed_out`).
  Timeout,
  /// The process manager reported a state that fails the operation (Error::failed_state() tells which).
  FailedState,
  /// The call or operation was cancelled: by its `std::stop_token`
  /// (BlockingClient) or by Asio's cancellation; Error::os_error() is
  /// `std::errc::operation_canceled`.
  Cancelled,
  /// The operation's Reporter threw (but `std::bad_alloc`); the text is what the exception said.
  ReporterFailed,
  /// An argument was refused before anything was sent, such as a negative duration.
  InvalidArgument,
};

/// The enumerator's name, such as "Connection" or "Rpc". Never fails.
[[nodiscard]] std::string_view to_string(RpcClientError kind);

/// The enumerator's name, such as "Timeout" or "Cancelled". Never fails.
[[nodiscard]] std::string_view to_string(OperationFailure failure);

/// Writes to_string() of `kind`. Fails as the stream does.
std::ostream& operator<<(std::ostream& out, RpcClientError kind);

/// Writes to_string() of `failure`. Fails as the stream does.
std::ostream& operator<<(std::ostream& out, OperationFailure failure);

/// The error of everything in this library (calls, connecting, the
/// operations that start and stop services): one line of text, shown as it
/// is, and what a program branches on: the kind of the call that failed,
/// the error object's code, message and data, the HTTP status, the OS error,
/// or why a call or an operation ended on its own. Each accessor is empty
/// where it does not apply.
///
/// It prints as its text: with `<<` on a stream, and with `{}` in fmt
/// (this header specializes `fmt::formatter<zarn_proc_sdk::Error>`, with the
/// options of a string: "{:>40}"). RpcClientError and OperationFailure print
/// as their names, in both.
///
/// Wrapping an error (within()) formats its text into a new message and
/// keeps all the rest. Line breaks and other characters that are not
/// printable (from a peer's texts) are escaped in the text; the accessors
/// give the peer's values as they came.
class Error {
 public:
  /// An error of an operation, told by `text`, without a kind.
  explicit Error(std::string_view text);
  /// A failed call of kind `kind`: "Connection error: <detail>",
  /// "Transport error: <detail>" and so on.
  Error(RpcClientError kind, std::string_view detail);
  /// A failed call of kind `kind`, as above, whose cause the operating
  /// system reported (`os_error`, false for none), whose answer was refused
  /// for its HTTP status (`http_status`), or that ended on its own
  /// (`failure`, such as `OperationFailure::Timeout` for an exchange that
  /// went over its limit).
  Error(RpcClientError kind, std::string_view detail, std::error_code os_error,
        std::optional<int> http_status = std::nullopt, std::optional<OperationFailure> failure = std::nullopt);
  /// An error object from the process manager, of kind `Rpc`:
  /// "RPC error <code>: <message>", followed by " (data: <data>)" when it
  /// carries data (compact JSON).
  static Error rpc(std::int64_t code, std::string_view message, const std::optional<std::string>& data);
  /// An operation's own failure, told by `text`, without a kind; with the
  /// state that failed it for `OperationFailure::FailedState`.
  static Error operation(OperationFailure failure, std::string_view text,
                         std::optional<std::string> failed_state = std::nullopt);
  /// A call or an operation that was cancelled: "cancelled", without a kind,
  /// `OperationFailure::Cancelled`, with the OS error
  /// `std::errc::operation_canceled`.
  static Error cancelled();

  /// This error told inside an operation: "<context>: <text>", with the same
  /// kind and the same values behind every other accessor.
  [[nodiscard]] Error within(std::string_view context) const;

  /// The one line that tells what failed.
  [[nodiscard]] const std::string& text() const { return text_; }
  /// How the call behind this error failed; empty when no call failed (a
  /// deadline or a state of an operation, for example).
  [[nodiscard]] std::optional<RpcClientError> kind() const { return kind_; }
  /// The error object's code (RpcErrorCode, or one of the process
  /// manager's own), for kind `Rpc`; empty otherwise.
  [[nodiscard]] std::optional<std::int64_t> rpc_code() const { return rpc_code_; }
  /// The error object's message exactly as the process manager sent it
  /// (nothing escaped, no prefix), for kind `Rpc`; empty otherwise. zarn_proc
  /// and zarn_proc_dev refuse a service they do not hold with
  /// `RpcErrorCode::InvalidParams` and "unknown service: <name>".
  [[nodiscard]] std::string_view rpc_message() const { return rpc_message_; }
  /// The error object's `data` as compact JSON, for kind `Rpc` when it
  /// carries data; empty otherwise.
  [[nodiscard]] const std::optional<std::string>& rpc_data() const { return rpc_data_; }
  /// The status of an answer refused for its status (kind `Transport`,
  /// "Transport error: HTTP 404 Not Found from /rpc: ..."); empty otherwise.
  [[nodiscard]] std::optional<int> http_status() const { return http_status_; }
  /// The operating system's error behind a failed connect, or a failed read
  /// or write on the socket; `std::errc::timed_out` for an exchange that went
  /// over its limit and `std::errc::operation_canceled` for a cancelled one;
  /// false when there is none. It compares equal to its `std::errc`:
  /// `std::errc::no_such_file_or_directory` for a missing socket,
  /// `std::errc::connection_refused` for one nobody listens on.
  [[nodiscard]] std::error_code os_error() const { return os_error_; }
  /// Why a call or an operation ended on its own; empty when it did not (a
  /// call failed otherwise, or the error is not a call's or an operation's).
  [[nodiscard]] std::optional<OperationFailure> operation_failure() const { return operation_failure_; }
  /// The state that failed an operation (`OperationFailure::FailedState`),
  /// as the process manager sent it; empty otherwise.
  [[nodiscard]] const std::optional<std::string>& failed_state() const { return failed_state_; }

 private:
  Error(std::optional<RpcClientError> kind, std::string_view text);

  std::optional<RpcClientError> kind_;
  std::string text_;
  std::optional<std::int64_t> rpc_code_;
  std::string rpc_message_;
  std::optional<std::string> rpc_data_;
  std::optional<int> http_status_;
  std::error_code os_error_;
  std::optional<OperationFailure> operation_failure_;
  std::optional<std::string> failed_state_;
};

/// Writes the error's text(). Fails as the stream does.
std::ostream& operator<<(std::ostream& out, const Error& error);

/// What a fallible call of this library returns: a `T` or the Error.
template <class T>
using Result = std::expected<T, Error>;

}  // namespace zarn_proc_sdk

/// @cond
// fmt::format("{}", error) writes the error's text(), and an enumerator its
// name, with the options of a string ("{:>40}").
template <>
struct fmt::formatter<zarn_proc_sdk::Error> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const zarn_proc_sdk::Error& error, FormatContext& context) const {
    return fmt::formatter<std::string_view>::format(error.text(), context);
  }
};
template <>
struct fmt::formatter<zarn_proc_sdk::RpcClientError> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(zarn_proc_sdk::RpcClientError kind, FormatContext& context) const {
    return fmt::formatter<std::string_view>::format(zarn_proc_sdk::to_string(kind), context);
  }
};
template <>
struct fmt::formatter<zarn_proc_sdk::OperationFailure> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(zarn_proc_sdk::OperationFailure failure, FormatContext& context) const {
    return fmt::formatter<std::string_view>::format(zarn_proc_sdk::to_string(failure), context);
  }
};
/// @endcond
