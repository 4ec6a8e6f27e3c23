#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// How values are shown to users in one-line messages.
namespace zarn_proc_sdk::display {

// `text` between double quotes, escaped so that the result is one line of
// printable characters: \" \\ \t \r \n \0, and \u{hex} for anything else that
// is not printable. Bad UTF-8 is shown as U+FFFD.
[[nodiscard]] std::string quoted(std::string_view text);

// Some("text") or None.
[[nodiscard]] std::string optional_text(const std::optional<std::string>& value);

// Some(12) or None.
[[nodiscard]] std::string optional_integer(const std::optional<std::int64_t>& value);

}  // namespace zarn_proc_sdk::display
