#include "zarn_proc_dev/logs/say.hpp"

#include <unistd.h>

#include <exception>
#include <string>
#include <string_view>

#include "zarn_text/escape.hpp"

namespace zarn_proc_dev {

void say(std::string_view line) {
  // Lines carry names and texts from peers: never more than one line, and
  // nothing a terminal would act on.
  std::string text = "zarn_proc_dev: " + zarn_text::single_line(line) + "\n";
  [[maybe_unused]] const auto written = ::write(STDERR_FILENO, text.data(), text.size());
}

void say_exception(std::string_view what, const std::exception_ptr& error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& exception) {
    say(std::string(what) + " ended by an exception: " + exception.what());
  } catch (...) {
    say(std::string(what) + " ended by an exception");
  }
}

}  // namespace zarn_proc_dev
