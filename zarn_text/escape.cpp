#include "zarn_text/escape.hpp"

#include <utf8proc.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "zarn_text/utf8.hpp"

namespace zarn_proc_sdk::text {
namespace {

// Characters that could hide, reorder or break what a terminal shows.
bool is_printable(char32_t c) {
  if (c < 0x7F) return c >= 0x20;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_CC:  // controls: DEL and C1
    case UTF8PROC_CATEGORY_CF:  // format: bidi controls, zero-width characters, U+00AD, U+FEFF
    case UTF8PROC_CATEGORY_CS:  // surrogates (never decoded from valid UTF-8)
    case UTF8PROC_CATEGORY_CO:  // private use
    case UTF8PROC_CATEGORY_CN:  // unassigned
    case UTF8PROC_CATEGORY_ZL:  // U+2028
    case UTF8PROC_CATEGORY_ZP:  // U+2029
      return false;
    default: return true;
  }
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
    if (is_printable(c)) {
      utf8::append_code_point(out, c);
    } else {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    }
  }
}

}  // namespace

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

}  // namespace zarn_proc_sdk::text
