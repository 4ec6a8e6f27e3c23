#pragma once

#include <string>
#include <string_view>

// Text from a peer made safe to show on one line of a terminal or a log.
namespace zarn_proc_sdk::text {

// `bytes` with bad UTF-8 shown as U+FFFD and every character that is not
// printable escaped: \t \r \n \0, or \u{hex}. Not printable are the control
// characters, the format characters (bidi controls, zero-width characters,
// soft hyphen, BOM), the line and paragraph separators, private-use and
// unassigned code points. Everything else stays.
[[nodiscard]] std::string single_line(std::string_view bytes);

// `bytes` between double quotes, escaped like single_line, and also \" and \\.
[[nodiscard]] std::string quoted(std::string_view bytes);

}  // namespace zarn_proc_sdk::text

// Its symbols lie in the client library's namespace, since the library
// ships them; this project's code calls it by the short name.
namespace zarn_text = zarn_proc_sdk::text;
