#pragma once

#include <string>
#include <string_view>

// Text from a peer made safe to show on one line of a terminal.
namespace openrpc::text {

// `bytes` with bad UTF-8 shown as U+FFFD and every control character
// (C0, DEL, C1) escaped: \t \r \n \0, or \u{hex}. Everything else stays.
[[nodiscard]] std::string single_line(std::string_view bytes);

// A system error as system tools show it: "Connection refused (os error 111)".
[[nodiscard]] std::string os_error(int error_number);

// `bytes` between double quotes, escaped like single_line and also \" and \\,
// and \u{hex} for every other character that is not printable.
[[nodiscard]] std::string quoted(std::string_view bytes);

}  // namespace openrpc::text
