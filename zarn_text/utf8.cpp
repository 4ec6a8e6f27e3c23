#include "zarn_text/utf8.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace zarn_proc_sdk::text::utf8 {
namespace {

bool in_range(unsigned char byte, unsigned char low, unsigned char high) { return byte >= low && byte <= high; }

// Allowed range of the second byte for a given lead byte (Unicode table 3-7).
std::pair<unsigned char, unsigned char> second_byte_range(unsigned char lead) {
  // E0 and F0 shut out overlong forms, ED shuts out the surrogates U+D800 to U+DFFF, and F4 stops
  // at U+10FFFF.
  switch (lead) {
    case 0xE0: return {0xA0, 0xBF};
    case 0xED: return {0x80, 0x9F};
    case 0xF0: return {0x90, 0xBF};
    case 0xF4: return {0x80, 0x8F};
    default: return {0x80, 0xBF};
  }
}

}  // namespace

std::string DecodeError::describe() const {
  if (error_len) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

Step decode_at(std::string_view bytes, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(bytes[pos]);
  if (lead < 0x80) return {.code_point = lead, .length = 1, .valid = true};

  std::size_t width = 0;
  char32_t code_point = 0;
  // C0 and C1 could only start overlong forms, so two-byte leads begin at C2.
  if (in_range(lead, 0xC2, 0xDF)) {
    width = 2;
    code_point = lead & 0x1Fu;
  } else if (in_range(lead, 0xE0, 0xEF)) {
    width = 3;
    code_point = lead & 0x0Fu;
  } else if (in_range(lead, 0xF0, 0xF4)) {
    width = 4;
    code_point = lead & 0x07u;
  } else {
    // A stray continuation byte or an impossible lead is a bad sequence of its own.
    return {.length = 1};
  }

  for (std::size_t i = 1; i < width; ++i) {
    // The length covers just the bytes present: E2 82 at the end of input gives length 2.
    if (pos + i >= bytes.size()) return {.length = i, .truncated = true};
    const auto byte = static_cast<unsigned char>(bytes[pos + i]);
    const auto [low, high] = i == 1 ? second_byte_range(lead) : std::pair<unsigned char, unsigned char>{0x80, 0xBF};
    // The offending byte is left out because it may start the next sequence: E2 41 gives length 1,
    // then 41 decodes as "A".
    if (!in_range(byte, low, high)) return {.length = i};
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    code_point = (code_point << 6) | (byte & 0x3Fu);
  }
  return {.code_point = code_point, .length = width, .valid = true};
}

std::optional<DecodeError> find_error(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const Step step = decode_at(bytes, pos);
    if (!step.valid) {
      if (step.truncated) return DecodeError{.valid_up_to = pos, .error_len = std::nullopt};
      return DecodeError{.valid_up_to = pos, .error_len = step.length};
    }
    pos += step.length;
  }
  return std::nullopt;
}

std::string to_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const Step step = decode_at(bytes, pos);
    if (step.valid) {
      out.append(bytes.substr(pos, step.length));
    } else {
      // One U+FFFD stands for the whole bad sequence and takes three bytes, so out can outgrow its
      // reserve.
      append_code_point(out, U'\uFFFD');
    }
    pos += step.length;
  }
  return out;
}

void append_code_point(std::string& out, char32_t code_point) {
  // The thresholds pick the shortest form: U+FFFD takes the three-byte branch and gives EF BF BD.
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

}  // namespace zarn_proc_sdk::text::utf8
