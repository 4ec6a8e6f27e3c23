#pragma once

#include <string>
#include <string_view>

namespace zarn_proc_sdk {

// The error of an operation or command: one line of text, shown as it is.
// Wrapping an error means formatting its text into a new message. Line
// breaks and other control characters (from a peer's texts) are escaped.
class Error {
 public:
  explicit Error(std::string_view text);

  [[nodiscard]] const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace zarn_proc_sdk
