#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zarn_proc_dev {

// Its includers need not see the whole supervisor.
class Supervisor;

// Answers JSON-RPC 2.0 requests for every method of sdk::methods::all.
class RpcHandler {
 public:
  explicit RpcHandler(Supervisor& supervisor) : supervisor_(supervisor) {}

  // The response text for a request body; nothing for a notification.
  [[nodiscard]] std::optional<std::string> handle(std::string_view body);

 private:
  Supervisor& supervisor_;
};

}  // namespace zarn_proc_dev
