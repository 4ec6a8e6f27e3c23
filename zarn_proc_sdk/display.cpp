#include "zarn_proc_sdk/display.hpp"

#include <fmt/format.h>

#include "openrpc/text.hpp"

namespace zarn_proc_sdk::display {

std::string quoted(std::string_view text) { return openrpc::text::quoted(text); }

std::string optional_text(const std::optional<std::string>& value) {
  return value ? fmt::format("Some({})", quoted(*value)) : "None";
}

std::string optional_integer(const std::optional<std::int64_t>& value) {
  return value ? fmt::format("Some({})", *value) : "None";
}

}  // namespace zarn_proc_sdk::display
