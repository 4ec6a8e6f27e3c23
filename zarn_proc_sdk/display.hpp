#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// How values are shown to users in one-line messages.
namespace zarn_proc_sdk::display {

// Some("text") or None, the text quoted and escaped to one line of printable
// characters (zarn_text::quoted).
[[nodiscard]] std::string optional_text(const std::optional<std::string>& value);

// Some(12) or None.
[[nodiscard]] std::string optional_integer(const std::optional<std::int64_t>& value);

}  // namespace zarn_proc_sdk::display
