#pragma once

#include <string_view>

namespace zarn_proc_dev {

// One line about what the process manager does, on standard error, in one write.
void say(std::string_view line);

}  // namespace zarn_proc_dev
