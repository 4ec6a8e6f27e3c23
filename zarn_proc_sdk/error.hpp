#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zarn_proc_sdk {

// How a call of the client failed.
enum class RpcClientError {
  Connection,       // the socket could not be connected
  Serialization,    // the request could not be written
  Deserialization,  // the answer is not a JSON-RPC response of the method
  Transport,        // the HTTP exchange failed, or its status is not 2xx
  Rpc,              // the process manager answered with an error object
  InvalidResponse,  // the answer holds neither a result nor an error
};

// The error of everything in this library (calls, connecting, the
// operations that start and stop services): one line of text, shown as it
// is. Wrapping an error means formatting its text into a new message. Line
// breaks and other characters that are not printable (from a peer's texts)
// are escaped.
class Error {
 public:
  // An error of an operation, told by `text`.
  explicit Error(std::string_view text);
  // A failed call: "Connection error: <detail>", "Transport error: <detail>"...
  Error(RpcClientError kind, std::string_view detail);
  // An error object from the process manager: "RPC error <code>: <message>",
  // followed by " (data: <data>)" when it carries data (compact JSON).
  static Error rpc(std::int64_t code, std::string_view message, const std::optional<std::string>& data);

  [[nodiscard]] const std::string& text() const { return text_; }
  // How a call failed; empty for the errors of operations.
  [[nodiscard]] std::optional<RpcClientError> kind() const { return kind_; }

 private:
  Error(std::optional<RpcClientError> kind, std::string_view text);

  std::optional<RpcClientError> kind_;
  std::string text_;
};

}  // namespace zarn_proc_sdk
