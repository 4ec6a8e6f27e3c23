#include "zarn_text/os_error.hpp"

#include <string.h>

#include <string>

#include <fmt/format.h>

namespace zarn_proc_sdk::text {

std::string os_error(int error_number) {
  char buffer[256];
  // GNU strerror_r returns the message, which may not be in buffer.
  return fmt::format("{} (os error {})", strerror_r(error_number, buffer, sizeof buffer), error_number);
}

}  // namespace zarn_proc_sdk::text
