/*
 * Escapes bytes so that control characters cannot act on a terminal. One loop decodes them a code
 * point at a time and serves both renderings: the mode decides whether quotes and backslashes get
 * a backslash and whether the test for showing a character is "not a control" or "printable".
 */
#include "openrpc/text.hpp"

#include <locale.h>
#include <string.h>
#include <wctype.h>

#include <fmt/format.h>

#include "openrpc/utf8.hpp"

namespace openrpc::text {
namespace {

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// glibc's classification for all of Unicode, independent of the user's locale.
bool is_printable(char32_t c) {
  if (is_control(c)) return false;
  if (c < 0x7F) return true;
  // Created once, on first use, and kept for the life of the process. If it cannot be made, every
  // character above ASCII that is not a control counts as printable.
  static const locale_t utf8_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  if (utf8_locale == locale_t{}) return true;
  return iswprint_l(static_cast<wint_t>(c), utf8_locale) != 0;
}

enum class Mode { line, quoted };

void append_escaped(std::string& out, std::string_view bytes, Mode mode) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const auto step = utf8::decode_at(bytes, pos);
    pos += step.length;
    const char32_t c = step.valid ? step.code_point : U'\uFFFD';
    switch (c) {
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\0': out += "\\0"; continue;
      case U'"':
      case U'\\':
        if (mode == Mode::quoted) out += '\\';
        out += static_cast<char>(c);
        continue;
      default: break;
    }
    const bool shown = mode == Mode::quoted ? is_printable(c) : !is_control(c);
    if (shown) {
      utf8::append_code_point(out, c);
    } else {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    }
  }
}

}  // namespace

std::string os_error(int error_number) {
  char buffer[256];
  // The returned pointer is used, not the buffer, since glibc's strerror_r may return a fixed
  // string and leave the buffer untouched.
  return fmt::format("{} (os error {})", strerror_r(error_number, buffer, sizeof buffer), error_number);
}

std::string single_line(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_escaped(out, bytes, Mode::line);
  return out;
}

std::string quoted(std::string_view bytes) {
  std::string out = "\"";
  append_escaped(out, bytes, Mode::quoted);
  out += '"';
  return out;
}

}  // namespace openrpc::text
