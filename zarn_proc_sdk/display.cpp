/*
 * Writes an optional value as Some(...) or None; the quotes keep an absent text apart from the
 * text "None", which shows as Some("None").
 */
#include "zarn_proc_sdk/display.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "zarn_text/escape.hpp"

namespace zarn_proc_sdk::display {

std::string optional_text(const std::optional<std::string>& value) {
  return value ? fmt::format("Some({})", zarn_text::quoted(*value)) : "None";
}

std::string optional_integer(const std::optional<std::int64_t>& value) {
  return value ? fmt::format("Some({})", *value) : "None";
}

}  // namespace zarn_proc_sdk::display
