/*
 * Prefixes a line and hands it to standard error in a single write, whose result is ignored.
 */
#include "zarn_proc_dev/say.hpp"

#include <unistd.h>

#include <string>

namespace zarn_proc_dev {

void say(std::string_view line) {
  std::string text = "zarn_proc_dev: ";
  text += line;
  text += '\n';
  [[maybe_unused]] const auto written = ::write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace zarn_proc_dev
