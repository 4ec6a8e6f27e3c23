#pragma once

#include <string>

namespace zarn_text {

// A system error as system tools show it: "Connection refused (os error 111)".
[[nodiscard]] std::string os_error(int error_number);

}  // namespace zarn_text
