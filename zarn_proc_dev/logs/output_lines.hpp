#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace zarn_proc_dev {

// Output lines longer than this are written in pieces of at most this many bytes.
inline constexpr std::size_t longest_output_line = 4096;

// One line of a program's output, or one piece of a longer one.
struct OutputLine {
  std::string_view text;  // without its line feed
  bool continued;         // continues the piece before it
};

// Cuts what a program writes into lines, holding at most one unfinished line
// of at most longest_output_line bytes. A piece ends at a UTF-8 character's
// boundary where one lies within its last 3 bytes.
class OutputLines {
 public:
  using Emit = std::function<void(const OutputLine&)>;

  // Takes more bytes; emits every line they finish and every full piece.
  void feed(std::string_view bytes, const Emit& emit);
  // The output has ended: emits the unfinished line, if any.
  void finish(const Emit& emit);

 private:
  std::string unfinished_;
  bool continued_ = false;  // unfinished_ continues an emitted piece
};

}  // namespace zarn_proc_dev
