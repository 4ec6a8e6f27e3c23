#pragma once

#include <string_view>

namespace zarn_proc_sdk::openrpc {

// The reason phrase that the HTTP status code registry gives `code`, such as
// "Not Found" for 404; "<unknown status code>" for a code it does not
// register (vendor codes such as 444, 499 or 520 included).
[[nodiscard]] std::string_view reason_phrase(unsigned code);

}  // namespace zarn_proc_sdk::openrpc
