#include "zarn_proc_dev/logs/log_name.hpp"

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace zarn_proc_dev {
namespace {

constexpr std::string_view suffix = ".log";
constexpr std::string_view rotated_suffix = ".log.1";

// `%` is not kept: it becomes %25, so a name holding a literal "%2F" cannot collide with one
// holding a slash.
bool kept(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

std::string encoded(std::string_view action) {
  constexpr std::string_view hex = "0123456789ABCDEF";
  std::string file;
  file.reserve(action.size());
  for (const char c : action) {
    const auto byte = static_cast<unsigned char>(c);
    if (kept(byte)) {
      file += c;
    } else {
      file += '%';
      file += hex[byte >> 4];
      file += hex[byte & 0xF];
    }
  }
  return file;
}

}  // namespace

std::string log_file_name(std::string_view action) { return encoded(action) += suffix; }

std::string rotated_log_file_name(std::string_view action) { return encoded(action) += rotated_suffix; }

std::expected<void, std::string> check_log_name(std::string_view action) {
  const std::size_t length = encoded(action).size();
  // The longer suffix decides: 255 - 6 leaves 249 bytes, so 83 slashes (249 once encoded) pass and
  // 84 do not.
  const std::size_t most = longest_file_name - rotated_suffix.size();
  if (length > most) {
    return std::unexpected(
        fmt::format("`name` is too long for its log file: {} bytes once encoded, at most {}", length, most));
  }
  return {};
}

}  // namespace zarn_proc_dev
