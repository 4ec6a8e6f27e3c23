#include "zarn_proc_sdk/error.hpp"

#include "openrpc/text.hpp"

namespace zarn_proc_sdk {

Error::Error(std::string_view text) : text_(openrpc::text::single_line(text)) {}

}  // namespace zarn_proc_sdk
