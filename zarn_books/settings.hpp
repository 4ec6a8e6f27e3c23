#pragma once

#include <chrono>
#include <string_view>

#include "zarn_proc_sdk/client_settings.hpp"

namespace zarn_books {

// The fixed limits of the commands, gathered so that they are set in one place.
struct Settings {
  zarn_proc_sdk::ClientSettings client;
  std::chrono::seconds start_timeout{60};
  std::chrono::seconds stop_timeout{15};
};

// The one service that this program manages.
inline constexpr std::string_view SERVICE_NAME = "zarn_books";

}  // namespace zarn_books
