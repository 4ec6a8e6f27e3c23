#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zarn_proc_dev/supervision/supervisor.hpp"

namespace zarn_proc_dev {

// Standard JSON-RPC 2.0 error codes.
enum class RpcCode : std::int64_t {
  parse_error = -32700,
  invalid_request = -32600,
  method_not_found = -32601,
  invalid_params = -32602,
};

// Answers JSON-RPC 2.0 requests for the methods of the process manager.
class RpcHandler {
 public:
  explicit RpcHandler(Supervisor& supervisor) : supervisor_(supervisor) {}

  // The response text for a request body; nothing for a notification.
  [[nodiscard]] std::optional<std::string> handle(std::string_view body);

 private:
  Supervisor& supervisor_;
};

}  // namespace zarn_proc_dev
