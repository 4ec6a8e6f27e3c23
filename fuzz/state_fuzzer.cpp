// The rendering of any state is one line, and reading its escapes back
// gives the state (with bad UTF-8 as U+FFFD).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "zarn_proc_sdk/display.hpp"
#include "zarn_text/utf8.hpp"

namespace {

// Stops the run with the property that failed.
#define require(condition) \
  ((condition) ? void() : (std::fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #condition), std::abort()))

// Undoes the escapes of a quoted text, without its quotes.
std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      require(text[i] != '"');
      out += text[i];
      continue;
    }
    require(++i < text.size());
    switch (text[i]) {
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      case '0': out += '\0'; break;
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'u': {
        require(i + 1 < text.size() && text[i + 1] == '{');
        const auto close = text.find('}', i);
        require(close != std::string_view::npos);
        const std::string digits(text.substr(i + 2, close - i - 2));
        require(!digits.empty() && digits.size() <= 6 &&
                digits.find_first_not_of("0123456789abcdef") == std::string::npos);
        require(digits.size() == 1 || digits[0] != '0');
        zarn_text::utf8::append_code_point(out, static_cast<char32_t>(std::stoul(digits, nullptr, 16)));
        i = close;
        break;
      }
      default: require(false);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string state(reinterpret_cast<const char*>(data), size);
  const std::string shown = zarn_proc_sdk::display::optional_text(state);
  for (const char c : shown) require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
  require(zarn_text::utf8::is_valid(shown));
  require(shown.starts_with("Some(\"") && shown.ends_with("\")"));
  require(unescape(std::string_view(shown).substr(6, shown.size() - 8)) == zarn_text::utf8::to_lossy(state));
  return 0;
}
