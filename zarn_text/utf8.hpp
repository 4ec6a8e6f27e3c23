#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// UTF-8 checks shared by every layer: the response body must be strict UTF-8,
// while paths and error bodies are shown with bad sequences replaced.
namespace zarn_proc_sdk::text::utf8 {

// Where and how a byte string stops being UTF-8.
struct DecodeError {
  std::size_t valid_up_to = 0;
  // Length of the bad sequence; empty when the input ends inside a sequence.
  std::optional<std::size_t> error_len;

  // "invalid utf-8 sequence of N bytes from index I" or
  // "incomplete utf-8 byte sequence from index I".
  [[nodiscard]] std::string describe() const;
};

// One step of decoding: a code point, or a bad sequence of `length` bytes
// (`truncated` when the input ended inside it).
struct Step {
  char32_t code_point = 0;
  std::size_t length = 0;
  bool valid = false;
  bool truncated = false;
};

// Decodes the sequence starting at `bytes[pos]`; `pos` must be in range.
// A bad sequence spans its longest valid prefix, at least one byte.
[[nodiscard]] Step decode_at(std::string_view bytes, std::size_t pos);

// The first fault of `bytes`, or nothing when all of it is UTF-8.
[[nodiscard]] std::optional<DecodeError> find_error(std::string_view bytes);

[[nodiscard]] inline bool is_valid(std::string_view bytes) { return !find_error(bytes).has_value(); }

// `bytes` with every bad sequence replaced by U+FFFD.
[[nodiscard]] std::string to_lossy(std::string_view bytes);

// Appends the UTF-8 form of a code point.
void append_code_point(std::string& out, char32_t code_point);

}  // namespace zarn_proc_sdk::text::utf8

// Its symbols lie in the client library's namespace, since the library
// ships them; this project's code calls it by the short name.
namespace zarn_text = zarn_proc_sdk::text;
