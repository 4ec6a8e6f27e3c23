#pragma once

#include <string>

namespace zarn_proc_sdk::text {

// A system error as system tools show it: "Connection refused (os error 111)".
[[nodiscard]] std::string os_error(int error_number);

}  // namespace zarn_proc_sdk::text

// Its symbols lie in the client library's namespace, since the library
// ships them; this project's code calls it by the short name.
namespace zarn_text = zarn_proc_sdk::text;
