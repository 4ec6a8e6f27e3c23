#include "zarn_proc_sdk/protocol/json_read.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/json/basic_parser_impl.hpp>

#include "zarn_proc_sdk/protocol/json_write.hpp"
#include "zarn_text/escape.hpp"

namespace zarn_proc_sdk::json {
namespace {

using boost::json::error_code;
using boost::json::string_view;

std::string format_floating(double value) {
  // Fixed notation: "1e300" is shown with all its digits, "12" as "12.0".
  std::string text(400, '\0');
  // A finite double needs at most about 330 characters here (values near 1e-308; the largest take
  // 309 digits), so the buffer of 400 holds it and the conversion's error code is not looked at.
  const auto end = std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed).ptr;
  text.resize(static_cast<std::size_t>(end - text.data()));
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

std::string describe_found(const Scalar& value) {
  using Kind = Scalar::Kind;
  switch (value.kind) {
    case Kind::null: return "null";
    case Kind::boolean: return fmt::format("boolean `{}`", value.boolean);
    case Kind::integer: return fmt::format("integer `{}`", value.integer);
    case Kind::unsigned_integer: return fmt::format("integer `{}`", value.unsigned_integer);
    // A number past the double range is shown as it was written ("1e400"):
    // no double holds it.
    case Kind::floating:
      return fmt::format("floating point `{}`",
                         std::isfinite(value.floating) ? format_floating(value.floating) : std::string(value.text));
    case Kind::string: return "string " + zarn_text::quoted(value.text);
  }
  return {};
}

// Nested values get a frame although nothing is kept, because Handler pushes and pops one frame
// for each container. Keys are not compared, so a skipped object may repeat a key.
class SkipFrame final : public Frame {
 public:
  std::expected<Sink*, std::string> member(std::string_view) override { return &skip_sink(); }
  Sink* element() override { return &skip_sink(); }
};

class SkipSink final : public Sink {
 public:
  Objection scalar(const Scalar&) override { return std::nullopt; }
  Opened open_object() override { return std::make_unique<SkipFrame>(); }
  Opened open_array() override { return std::make_unique<SkipFrame>(); }
};

class CaptureSink final : public Sink {
 public:
  explicit CaptureSink(std::string& out) : out_(out) {}
  Objection scalar(const Scalar& value) override;
  Opened open_object() override;
  Opened open_array() override;

 private:
  std::string& out_;
};

class CaptureFrame final : public Frame {
 public:
  CaptureFrame(std::string& out, char closing) : out_(out), closing_(closing), sink_(out) {}

  std::expected<Sink*, std::string> member(std::string_view key) override {
    separate();
    write_string(out_, key);
    out_ += ':';
    return &sink_;
  }

  Sink* element() override {
    separate();
    return &sink_;
  }

  Objection close() override {
    out_ += closing_;
    return std::nullopt;
  }

 private:
  void separate() {
    // The comma goes before each entry but the first, so no trailing comma has to be removed when
    // the container closes.
    if (!empty_) out_ += ',';
    empty_ = false;
  }

  std::string& out_;
  char closing_;
  bool empty_ = true;
  CaptureSink sink_;
};

Objection CaptureSink::scalar(const Scalar& value) {
  using Kind = Scalar::Kind;
  switch (value.kind) {
    case Kind::null: out_ += "null"; break;
    case Kind::boolean: out_ += value.boolean ? "true" : "false"; break;
    case Kind::string: write_string(out_, value.text); break;
    default: out_ += value.text;  // numbers keep the text they were written with
  }
  return std::nullopt;
}

Opened CaptureSink::open_object() {
  out_ += '{';
  return std::make_unique<CaptureFrame>(out_, '}');
}

Opened CaptureSink::open_array() {
  out_ += '[';
  return std::make_unique<CaptureFrame>(out_, ']');
}

// Feeds parser events to the sinks and frames, and remembers enough about
// where it stopped to report the failure.
class Handler {
 public:
  // basic_parser takes these four limits from its handler; the largest size_t means that no key,
  // string, array or object is refused for its length.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  explicit Handler(Sink& root) : root_(&root) {}

  // Kept so that, after a failure, object_fault and open_construct can tell which token was due
  // next.
  enum class Event { none, object_begin, array_begin, key, value_end };

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code& ec) { return open(ec, true); }
  bool on_array_begin(error_code& ec) { return open(ec, false); }
  bool on_object_end(std::size_t, error_code& ec) { return close(ec); }
  bool on_array_end(std::size_t, error_code& ec) { return close(ec); }

  // Boost.JSON may hand over a key, string or number in pieces. The part events collect them in
  // text_; the final event adds the last piece, uses the whole and clears the buffer for the next
  // token.
  bool on_key_part(string_view part, std::size_t, error_code&) {
    text_.append(part.data(), part.size());
    in_string_ = true;
    return true;
  }

  bool on_key(string_view part, std::size_t, error_code& ec) {
    text_.append(part.data(), part.size());
    in_string_ = false;
    last_ = Event::key;
    // The frame picks the sink before the value is read, so a duplicate field is refused at its
    // key. The sink waits in pending_ until next_sink hands it to the value that follows.
    auto sink = frames_.back().first->member(text_);
    text_.clear();
    if (!sink) return stop(ec, std::move(sink.error()), 1);
    pending_ = *sink;
    return true;
  }

  bool on_string_part(string_view part, std::size_t, error_code&) {
    text_.append(part.data(), part.size());
    in_string_ = true;
    return true;
  }

  bool on_string(string_view part, std::size_t, error_code& ec) {
    text_.append(part.data(), part.size());
    in_string_ = false;
    // `text` is a view of text_, so the buffer is cleared only after deliver returns, and a sink
    // must copy whatever it wants to keep.
    Scalar value{.kind = Scalar::Kind::string, .text = text_};
    const bool ok = deliver(ec, value, 1);
    text_.clear();
    return ok;
  }

  bool on_number_part(string_view part, error_code&) {
    text_.append(part.data(), part.size());
    return true;
  }

  bool on_int64(std::int64_t number, string_view part, error_code& ec) {
    text_.append(part.data(), part.size());
    // The number's text goes along with its value so that CaptureSink can repeat it as it was
    // written.
    Scalar value{.kind = Scalar::Kind::integer, .integer = number, .text = text_};
    const bool ok = deliver(ec, value, 0);
    text_.clear();
    return ok;
  }

  bool on_uint64(std::uint64_t number, string_view part, error_code& ec) {
    text_.append(part.data(), part.size());
    Scalar value{.kind = Scalar::Kind::unsigned_integer, .unsigned_integer = number, .text = text_};
    const bool ok = deliver(ec, value, 0);
    text_.clear();
    return ok;
  }

  bool on_double(double approximate, string_view part, error_code& ec) {
    text_.append(part.data(), part.size());
    // The parser's own conversion can be off by an ulp; the text is exact.
    double number = 0;
    const auto [end, result] = std::from_chars(text_.data(), text_.data() + text_.size(), number);
    // libstdc++ reports a number that rounds to zero as out of range, like
    // one that rounds to infinity; the parser's value tells them apart. One
    // past the largest double is still JSON: it reaches the sinks as an
    // infinity, with its text, so that a member that no record declares
    // skips it and one that wants an integer or a text refuses it by type.
    if (result == std::errc::result_out_of_range) {
      const bool negative = text_.front() == '-';
      number = std::fabs(approximate) < 1
                   ? (negative ? -0.0 : 0.0)
                   : (negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
    } else if (result != std::errc{} || end != text_.data() + text_.size()) {
      text_.clear();
      return stop(ec, "number out of range", 0);
    }
    Scalar value{.kind = Scalar::Kind::floating, .floating = number, .text = text_};
    const bool ok = deliver(ec, value, 0);
    text_.clear();
    return ok;
  }

  bool on_bool(bool flag, error_code& ec) {
    // For a literal the extent is its whole length, 4 for `true` and 5 for `false`, so that a
    // refusal is reported at the end of the word.
    return deliver(ec, Scalar{.kind = Scalar::Kind::boolean, .boolean = flag, .text = {}}, flag ? 4 : 5);
  }
  bool on_null(error_code& ec) { return deliver(ec, Scalar{.kind = Scalar::Kind::null, .text = {}}, 4); }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

  // Set when a sink or frame refused what it was given.
  [[nodiscard]] const std::optional<std::string>& refusal() const { return refusal_; }
  // Bytes between the parser's stopping offset and the end of the refused token.
  [[nodiscard]] std::size_t refusal_extent() const { return refusal_extent_; }
  [[nodiscard]] Event last_event() const { return last_; }
  // What was open where the text ended: "a string", "a value" (none begun
  // yet), "an object" or "a list".
  [[nodiscard]] std::string_view open_construct() const {
    // The order matters: an unfinished string is named before the container around it. `{"a":`
    // ends in "a value", `{"a":1` in "an object" and `[1,` in "a list".
    if (in_string_) return "a string";
    if (frames_.empty() || last_ == Event::key) return "a value";
    return frames_.back().second ? "an object" : "a list";
  }

 private:
  Sink* next_sink() {
    // The root sink is handed out once; later values lie inside a container that is still open.
    if (frames_.empty()) return std::exchange(root_, nullptr);
    // In an object the key has already chosen the sink; in an array the frame is asked for a new
    // one for each element.
    if (frames_.back().second) return pending_;
    return frames_.back().first->element();
  }

  bool open(error_code& ec, bool object) {
    Sink* sink = next_sink();
    auto frame = object ? sink->open_object() : sink->open_array();
    if (!frame) return stop(ec, std::move(frame.error()), 1);
    // Only an accepted container is pushed, and the flag stored with it tells next_sink where the
    // sinks of its values come from.
    frames_.emplace_back(std::move(*frame), object);
    last_ = object ? Event::object_begin : Event::array_begin;
    return true;
  }

  bool close(error_code& ec) {
    const Objection objection = frames_.back().first->close();
    frames_.pop_back();
    last_ = Event::value_end;
    if (objection) return stop(ec, *objection, 1);
    return true;
  }

  bool deliver(error_code& ec, const Scalar& value, std::size_t extent) {
    last_ = Event::value_end;
    if (Objection objection = next_sink()->scalar(value)) return stop(ec, std::move(*objection), extent);
    return true;
  }

  bool stop(error_code& ec, std::string message, std::size_t extent) {
    refusal_ = std::move(message);
    refusal_extent_ = extent;
    // The parser needs an error code in order to stop. Which one is of no account, since read_into
    // looks at refusal_ before it looks at the code.
    ec = boost::json::error::exception;
    return false;
  }

  Sink* root_;
  // Not owned: the sink belongs to the innermost object's frame or is the shared skip sink, and
  // may be gone after that frame's next key.
  Sink* pending_ = nullptr;
  // The innermost container is last; the flag is true for an object and false for an array.
  std::vector<std::pair<std::unique_ptr<Frame>, bool>> frames_;
  std::string text_;
  bool in_string_ = false;
  Event last_ = Event::none;
  std::optional<std::string> refusal_;
  std::size_t refusal_extent_ = 0;
};

// Descriptions of Boost.JSON's error codes. Every grammar fault is its one
// code error::syntax, described by where the parser stopped (below).
struct Description {
  boost::json::error code;
  std::string_view text;
};
constexpr Description descriptions[] = {
    {boost::json::error::extra_data, "trailing characters"},
    {boost::json::error::exponent_overflow, "number out of range"},
    {boost::json::error::too_deep, "recursion limit exceeded"},
    {boost::json::error::expected_hex_digit, "invalid escape"},
    {boost::json::error::illegal_leading_surrogate, "lone surrogate in hex escape"},
    {boost::json::error::illegal_trailing_surrogate, "lone surrogate in hex escape"},
    {boost::json::error::expected_utf16_escape, "lone surrogate in hex escape"},
};

// The parser's functions, as its error's source location names them, and
// the fault of the construct each reads.
constexpr std::pair<std::string_view, std::string_view> syntax_faults[] = {
    {"parse_value", "expected value"},
    {"parse_null", "expected ident"},
    {"parse_true", "expected ident"},
    {"parse_false", "expected ident"},
    {"parse_number", "invalid number"},
    {"parse_unescaped", "control character (\\u0000-\\u001F) found while parsing a string"},
    {"parse_escaped", "invalid escape"},
    {"parse_array", "expected `,` or `]`"},
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether the bytes before `end` are an escaped leading surrogate, such as
// \ud800, perhaps with the backslash of the escape expected after it.
bool follows_leading_surrogate(std::string_view text, std::size_t end) {
  if (end > 0 && text[end - 1] == '\\') --end;
  // Also keeps the subtractions here and below from going under the start of the text.
  if (end < 6 || text.substr(end - 6, 2) != "\\u") return false;
  unsigned unit = 0;
  // Parsing may stop early at a byte that is not a hex digit, but fewer than four digits give at
  // most 0xFFF, below the range tested here.
  const auto [_, result] = std::from_chars(text.data() + end - 4, text.data() + end, unit, 16);
  return result == std::errc{} && unit >= 0xD800 && unit <= 0xDBFF;
}

// Where in an object the parser stopped, from what it had read.
std::string_view object_fault(std::string_view text, std::size_t offset, const Handler& handler) {
  // The last event tells what was due: after the opening brace a key, after a key its colon.
  // Anything else means that a member was already complete, which the bytes before the stop must
  // settle.
  switch (handler.last_event()) {
    case Handler::Event::object_begin: return "key must be a string";
    case Handler::Event::key: return "expected `:`";
    default: break;
  }
  // After a member: either it was followed by a comma, or it was not.
  std::size_t before = offset;
  while (before > 0 && is_space(text[before - 1])) --before;
  // `{"a":1 "b":2}` stops at offset 7; skipping the space back finds `1`, so a comma or brace was
  // due. `{"a":1,}` also stops at 7, but finds the comma before it and `}` at the stop: a trailing
  // comma.
  if (before == 0 || text[before - 1] != ',') return "expected `,` or `}`";
  return offset < text.size() && text[offset] == '}' ? "trailing comma" : "key must be a string";
}

std::string describe_syntax_fault(std::string_view text, std::size_t offset, const Handler& handler,
                                  const error_code& ec) {
  if (!ec.has_location()) return ec.message();
  // A bare name, or a signature with the class before it ("...::parse_object(...)").
  const std::string_view function = ec.location().function_name();
  const auto names = [&](std::string_view name) {
    // Accepts the name only as a whole word: at the start or after a colon, and followed by the
    // end or an opening parenthesis. A longer name that merely contains it does not match.
    const auto at = function.find(name);
    if (at == function.npos || (at > 0 && function[at - 1] != ':')) return false;
    const auto after = at + name.size();
    return after == function.size() || function[after] == '(';
  };
  if (names("parse_object")) return std::string(object_fault(text, offset, handler));
  // Must come before the table, which would call each fault in parse_escaped an "invalid escape".
  if (names("parse_escaped") && follows_leading_surrogate(text, offset)) return "lone surrogate in hex escape";
  for (const auto& [construct, fault] : syntax_faults) {
    if (names(construct)) return std::string(fault);
  }
  return ec.message();
}

std::string describe(std::string_view text, std::size_t offset, const Handler& handler, const error_code& ec) {
  // Codes with a fixed text come from the table; these two first, as their messages depend on
  // where the parser stopped. A code that is not in the table keeps Boost.JSON's own message.
  if (ec == boost::json::error::incomplete) return fmt::format("EOF while parsing {}", handler.open_construct());
  if (ec == boost::json::error::syntax) return describe_syntax_fault(text, offset, handler, ec);
  for (const auto& [code, description] : descriptions) {
    if (ec == code) return std::string(description);
  }
  return ec.message();
}

ReadError at(std::string_view text, std::string message, std::size_t end) {
  // Callers add the length of the offending token to the offset, which can point past the end of
  // the text.
  end = std::min(end, text.size());
  const std::string_view read = text.substr(0, end);
  const auto last_newline = read.rfind('\n');
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(read.begin(), read.end(), '\n'));
  const std::size_t column = last_newline == std::string_view::npos ? end : end - last_newline - 1;
  return {std::move(message), line, column};
}

}  // namespace

std::string invalid_type(const Scalar& found, std::string_view expected) {
  return invalid_type(describe_found(found), expected);
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

// For a number of the right type that is out of range, such as "invalid value: integer `-1`,
// expected u64".
std::string invalid_value(const Scalar& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_found(found), expected);
}

std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

// The defaults of member and element let a frame override just the one that its container uses:
// Handler calls member only for objects and element only for arrays.
std::expected<Sink*, std::string> Frame::member(std::string_view) { return &skip_sink(); }

Sink* Frame::element() { return &skip_sink(); }

Sink& skip_sink() {
  // One instance serves all callers and nesting levels because it has no state; nobody may delete
  // it.
  static SkipSink sink;
  return sink;
}

std::unique_ptr<Sink> capture_sink(std::string& out) { return std::make_unique<CaptureSink>(out); }

std::optional<ReadError> read_into(std::string_view text, Sink& root) {
  boost::json::parse_options options;
  // Limits how deeply containers may nest; deeper text fails with "recursion limit exceeded".
  options.max_depth = 128;
  boost::json::basic_parser<Handler> parser(options, root);
  error_code ec;
  // `false` says that no more text will follow, so a value cut short is an error, not a pause.
  const std::size_t consumed = parser.write_some(false, text.data(), text.size(), ec);
  const Handler& handler = parser.handler();

  // Comes first because a refusal also leaves an error code in `ec`, which would hide the real
  // message.
  if (const auto& refusal = handler.refusal()) return at(text, *refusal, consumed + handler.refusal_extent());
  // No byte is at fault when the text ends too early, so the position is the end of what was read;
  // the other errors below count the offending byte as well, hence their `+ 1`.
  if (ec == boost::json::error::incomplete) return at(text, describe(text, consumed, handler, ec), consumed);
  // The parser stops after a whole value: what follows it is extra.
  if (!ec && consumed < text.size()) ec = boost::json::error::extra_data;
  if (ec) return at(text, describe(text, consumed, handler, ec), consumed + 1);
  return std::nullopt;
}

}  // namespace zarn_proc_sdk::json
