#include "zarn_proc_sdk/error.hpp"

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
  return "Error";
}

}  // namespace

Error::Error(std::optional<RpcClientError> kind, std::string_view text)
    : kind_(kind), text_(zarn_text::single_line(text)) {}

Error::Error(std::string_view text) : Error(std::nullopt, text) {}

Error::Error(RpcClientError kind, std::string_view detail)
    : Error(std::optional{kind}, fmt::format("{}: {}", prefix_of(kind), detail)) {}

Error Error::rpc(std::int64_t code, std::string_view message, const std::optional<std::string>& data) {
  std::string text = fmt::format("{} {}: {}", prefix_of(RpcClientError::Rpc), code, message);
  if (data) text += fmt::format(" (data: {})", *data);
  return Error(std::optional{RpcClientError::Rpc}, text);
}

Error Error::within(std::string_view context) const { return Error(kind_, fmt::format("{}: {}", context, text_)); }

}  // namespace zarn_proc_sdk
