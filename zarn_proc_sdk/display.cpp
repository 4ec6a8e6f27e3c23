#include "zarn_proc_sdk/display.hpp"

#include <locale.h>
#include <wctype.h>

#include <fmt/format.h>

#include "openrpc/utf8.hpp"

namespace zarn_proc_sdk::display {
namespace {

// glibc's classification for all of Unicode, independent of the user's locale.
bool is_printable(char32_t code_point) {
  if (code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F)) return false;
  if (code_point < 0x7F) return true;
  static const locale_t utf8_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  if (utf8_locale == locale_t{}) return true;
  return iswprint_l(static_cast<wint_t>(code_point), utf8_locale) != 0;
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto step = openrpc::utf8::decode_at(text, pos);
    const char32_t c = step.valid ? step.code_point : U'\uFFFD';
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (is_printable(c)) {
          openrpc::utf8::append_code_point(out, c);
        } else {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        }
    }
    pos += step.length;
  }
  out += '"';
  return out;
}

std::string optional_text(const std::optional<std::string>& value) {
  return value ? fmt::format("Some({})", quoted(*value)) : "None";
}

std::string optional_integer(const std::optional<std::int64_t>& value) {
  return value ? fmt::format("Some({})", *value) : "None";
}

}  // namespace zarn_proc_sdk::display
