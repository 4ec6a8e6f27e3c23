#include "zarn_proc_dev/logs/output_lines.hpp"

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace zarn_proc_dev {
namespace {

// Where to cut `text` (longer than the bound) so that no character is split:
// back over continuation bytes (10xxxxxx) to the first byte of a character.
std::size_t cut_at(std::string_view text) {
  for (std::size_t back = 0; back <= 3; ++back) {
    const std::size_t cut = longest_output_line - back;
    if ((static_cast<unsigned char>(text[cut]) & 0xC0) != 0x80) return cut;
  }
  return longest_output_line;  // not UTF-8 there anyway
}

}  // namespace

void OutputLines::feed(std::string_view bytes, const Emit& emit) {
  while (!bytes.empty()) {
    // Looked for only as far as one turn can take, so that no byte is looked at twice.
    const std::string_view window = bytes.substr(0, longest_output_line + 4);
    const std::size_t end = window.find('\n');
    const std::size_t length = end == std::string_view::npos ? window.size() : end;
    if (unfinished_.empty() && end != std::string_view::npos && length <= longest_output_line) {
      emit({bytes.substr(0, length), continued_});  // a whole line, as it came
      continued_ = false;
      bytes.remove_prefix(length + 1);
      continue;
    }
    // Never more than the bound and the 3 bytes that a cut may leave over.
    const std::size_t take = std::min(length, longest_output_line + 3 - unfinished_.size());
    unfinished_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    while (unfinished_.size() > longest_output_line) {
      const std::size_t cut = cut_at(unfinished_);
      emit({std::string_view(unfinished_).substr(0, cut), continued_});
      continued_ = true;
      unfinished_.erase(0, cut);
    }
    if (take == length && end != std::string_view::npos) {
      emit({unfinished_, continued_});
      unfinished_.clear();
      continued_ = false;
      bytes.remove_prefix(1);
    }
  }
}

void OutputLines::finish(const Emit& emit) {
  if (!unfinished_.empty()) emit({unfinished_, continued_});
  unfinished_.clear();
  continued_ = false;
}

}  // namespace zarn_proc_dev
