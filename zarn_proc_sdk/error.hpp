#pragma once

#include <string>
#include <utility>

namespace zarn_proc_sdk {

// The error of an operation or command: one line of text, shown as it is.
// Wrapping an error means formatting its text into a new message.
class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}

  [[nodiscard]] const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace zarn_proc_sdk
