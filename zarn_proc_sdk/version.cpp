#include "zarn_proc_sdk/version.hpp"

#include <string_view>

#define ZARN_PROC_SDK_TEXT(value) #value
// The extra macro level expands the arguments before # quotes them.
#define ZARN_PROC_SDK_JOINED(major, minor, patch) \
  ZARN_PROC_SDK_TEXT(major) "." ZARN_PROC_SDK_TEXT(minor) "." ZARN_PROC_SDK_TEXT(patch)

namespace zarn_proc_sdk {

std::string_view version() {
  return ZARN_PROC_SDK_JOINED(ZARN_PROC_SDK_VERSION_MAJOR, ZARN_PROC_SDK_VERSION_MINOR, ZARN_PROC_SDK_VERSION_PATCH);
}

}  // namespace zarn_proc_sdk
