#pragma once

#include <cstdint>
#include <optional>
#include <string>

/// @file
/// How values are shown to users in one-line messages.

/// How values are shown to users in one-line messages.
namespace zarn_proc_sdk::display {

/// `Some("text")` or `None`: the text between double quotes, its quotes,
/// backslashes and characters that are not printable escaped, so that it
/// stays on one line. Never fails.
[[nodiscard]] std::string optional_text(const std::optional<std::string>& value);

/// `Some(12)` or `None`. Never fails.
[[nodiscard]] std::string optional_integer(const std::optional<std::int64_t>& value);

}  // namespace zarn_proc_sdk::display
