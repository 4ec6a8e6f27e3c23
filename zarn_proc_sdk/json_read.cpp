/*
 * Streams JSON text through Boost.JSON's event parser into caller-supplied sinks, without building
 * a document tree, and turns a failure into one message with a line and column. A handler keeps a
 * stack of open containers: a sink receives a value, and opening an object or array yields a frame
 * that names the sink for each member or element. Two ready-made sinks drop a value or copy it out
 * as compact text. When a sink or frame refuses, parsing stops and its message is reported;
 * otherwise the message is worked out from the parser's stopping offset and the last event seen.
 */
#include "zarn_proc_sdk/json_read.hpp"

#include <charconv>
#include <vector>

#include <fmt/format.h>
#include <boost/json/basic_parser_impl.hpp>

#include "zarn_proc_sdk/json_write.hpp"
#include "zarn_text/escape.hpp"

namespace zarn_proc_sdk::json {
namespace {

using boost::json::error_code;
using boost::json::string_view;

// Needs a finite value: infinity would come out as a word with ".0" appended.
std::string format_floating(double value) {
  // Fixed notation: "1e300" is shown with all its digits, "12" as "12.0".
  std::string text(400, '\0');
  // The longest result is 327 characters (a sign, "0." and 324 decimals), so it fits the buffer
  // and the error code needs no check.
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
    case Kind::floating: return fmt::format("floating point `{}`", format_floating(value.floating));
    case Kind::string: return "string " + zarn_text::quoted(value.text);
  }
  return {};
}

// Walks a container whose content is not wanted: nested values go to the shared skip sink, so they
// are still parsed but nothing is kept.
class SkipFrame final : public Frame {
 public:
  std::expected<Sink*, std::string> member(std::string_view) override { return &skip_sink(); }
  Sink* element() override { return &skip_sink(); }
};

class SkipSink final : public Sink {
 public:
  Refusal scalar(const Scalar&) override { return std::nullopt; }
  Opened open_object() override { return std::make_unique<SkipFrame>(); }
  Opened open_array() override { return std::make_unique<SkipFrame>(); }
};

// Appends a value to the caller's string as the events arrive: `{ "a" : 1.50 }` becomes
// `{"a":1.50}`, since whitespace produces no event. The string is held by reference and must
// outlive the sink.
class CaptureSink final : public Sink {
 public:
  explicit CaptureSink(std::string& out) : out_(out) {}
  Refusal scalar(const Scalar& value) override;
  Opened open_object() override;
  Opened open_array() override;

 private:
  std::string& out_;
};

// Writes what follows the opening bracket, which CaptureSink has already written. One sink serves
// all children because it holds nothing but the reference to the output.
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

  Refusal close() override {
    out_ += closing_;
    return std::nullopt;
  }

 private:
  // The comma goes in before each child but the first, so an empty container stays `[]` and no
  // comma trails.
  void separate() {
    if (!empty_) out_ += ',';
    empty_ = false;
  }

  std::string& out_;
  char closing_;
  bool empty_ = true;
  CaptureSink sink_;
};

Refusal CaptureSink::scalar(const Scalar& value) {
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
  // The parser reads these limits from its handler; the largest size_t leaves the sizes unbounded
  // here.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  explicit Handler(Sink& root) : root_(&root) {}

  // The last completed step, from which describe_syntax_error tells what should have come next.
  enum class Event { none, object_begin, array_begin, key, value_end };

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code& ec) { return open(ec, true); }
  bool on_array_begin(error_code& ec) { return open(ec, false); }
  bool on_object_end(std::size_t, error_code& ec) { return close(ec); }
  bool on_array_end(std::size_t, error_code& ec) { return close(ec); }

  // A key can arrive in pieces, for example around an escape, so they gather in text_ until on_key
  // brings the last one. in_string_ stays set if parsing fails in between.
  bool on_key_part(string_view part, std::size_t, error_code&) {
    text_.append(part.data(), part.size());
    in_string_ = true;
    return true;
  }

  bool on_key(string_view part, std::size_t, error_code& ec) {
    text_.append(part.data(), part.size());
    in_string_ = false;
    last_ = Event::key;
    // member() gets a view of text_, so the buffer is cleared only after it returns.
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
    Scalar value{.kind = Scalar::Kind::string, .text = text_};
    const bool ok = deliver(ec, value, 1);
    text_.clear();
    return ok;
  }

  bool on_number_part(string_view part, error_code&) {
    text_.append(part.data(), part.size());
    return true;
  }

  // Integers that fit int64 arrive here; larger ones, such as 9223372036854775808, go to
  // on_uint64, and those beyond 64 bits arrive as doubles.
  bool on_int64(std::int64_t number, string_view part, error_code& ec) {
    text_.append(part.data(), part.size());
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

  bool on_double(double, string_view part, error_code& ec) {
    text_.append(part.data(), part.size());
    // The parser's own conversion can be off by an ulp; the text is exact.
    double number = 0;
    // The text must convert in full and fit a double: `1e400` is refused here instead of reaching
    // a sink.
    const auto [end, result] = std::from_chars(text_.data(), text_.data() + text_.size(), number);
    if (result != std::errc{} || end != text_.data() + text_.size()) {
      text_.clear();
      return stop(ec, "number out of range", 0);
    }
    Scalar value{.kind = Scalar::Kind::floating, .floating = number, .text = text_};
    const bool ok = deliver(ec, value, 0);
    text_.clear();
    return ok;
  }

  bool on_bool(bool flag, error_code& ec) {
    // The extent is the length of `true` or `false`, counted from the literal's first letter.
    return deliver(ec, Scalar{.kind = Scalar::Kind::boolean, .boolean = flag, .text = {}}, flag ? 4 : 5);
  }
  bool on_null(error_code& ec) { return deliver(ec, Scalar{.kind = Scalar::Kind::null, .text = {}}, 4); }
  // Part of the handler interface; the parse options used here leave comments disabled, so none
  // arrive.
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

  // Set when a sink or frame refused what it was given.
  [[nodiscard]] const std::optional<std::string>& refusal() const { return refusal_; }
  // Bytes between the parser's stopping offset and the end of the refused token.
  [[nodiscard]] std::size_t refusal_extent() const { return refusal_extent_; }
  [[nodiscard]] bool in_string() const { return in_string_; }
  [[nodiscard]] Event last_event() const { return last_; }
  // Whether the innermost open container is an object; empty at top level.
  [[nodiscard]] std::optional<bool> innermost_is_object() const {
    if (frames_.empty()) return std::nullopt;
    return frames_.back().second;
  }

 private:
  // Picks the receiver of the value that starts now. It must run exactly once per value: element()
  // may hand out a different sink on each call, and the root is given out a single time, leaving
  // null behind.
  Sink* next_sink() {
    if (frames_.empty()) return std::exchange(root_, nullptr);
    if (frames_.back().second) return pending_;
    return frames_.back().first->element();
  }

  bool open(error_code& ec, bool object) {
    Sink* sink = next_sink();
    auto frame = object ? sink->open_object() : sink->open_array();
    if (!frame) return stop(ec, std::move(frame.error()), 1);
    // Pushed only once the sink has accepted, so a refused container does not become the innermost
    // one.
    frames_.emplace_back(std::move(*frame), object);
    last_ = object ? Event::object_begin : Event::array_begin;
    return true;
  }

  bool close(error_code& ec) {
    // The refusal is taken out before pop_back destroys the frame. A closed container is a
    // finished value of the one around it, hence value_end.
    const Refusal refusal = frames_.back().first->close();
    frames_.pop_back();
    last_ = Event::value_end;
    if (refusal) return stop(ec, *refusal, 1);
    return true;
  }

  bool deliver(error_code& ec, const Scalar& value, std::size_t extent) {
    last_ = Event::value_end;
    if (Refusal refusal = next_sink()->scalar(value)) return stop(ec, std::move(*refusal), extent);
    return true;
  }

  bool stop(error_code& ec, std::string message, std::size_t extent) {
    refusal_ = std::move(message);
    refusal_extent_ = extent;
    // The code only halts the parser; read_into looks at the refusal first, so this code is not
    // described to the caller.
    ec = boost::json::error::exception;
    return false;
  }

  Sink* root_;
  // The sink for the value after the latest key. Keys of a nested object overwrite it, by which
  // time open() has already used it.
  Sink* pending_ = nullptr;
  // Open containers, innermost last; the flag is true for an object.
  std::vector<std::pair<std::unique_ptr<Frame>, bool>> frames_;
  std::string text_;
  bool in_string_ = false;
  Event last_ = Event::none;
  std::optional<std::string> refusal_;
  std::size_t refusal_extent_ = 0;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes that can occur in a number or a bare literal. Walking back over them from the stopping
// offset finds where the token began.
bool is_token_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '+' || c == '-';
}

// What was wrong where a value should have started at `offset`: the parser
// stops at the start of a malformed literal or inside a malformed number.
std::string describe_bad_value(std::string_view text, std::size_t offset) {
  // In `[1.x]` with offset 3 the walk goes back to index 1, finds `1` and so reports an invalid
  // number.
  std::size_t start = offset;
  while (start > 0 && is_token_byte(text[start - 1])) --start;
  const char first = start < text.size() ? text[start] : '\0';
  if (first == '-' || (first >= '0' && first <= '9')) return "invalid number";
  if (first == 't' || first == 'f' || first == 'n') return "expected ident";
  return "expected value";
}

// The message for a syntax error at `offset`, from the context the handler saw.
// Whether `prefix` ends inside a string, as the parser itself sees it: fed
// an unfinished text, it hands over the part of a string read so far.
bool ends_inside_string(std::string_view prefix) {
  // Parses just the prefix again, into the skip sink, so the caller's sinks see nothing twice.
  // Passing true announces more input, which makes the parser hand over an unfinished string
  // instead of failing on it.
  boost::json::basic_parser<Handler> parser(boost::json::parse_options{}, skip_sink());
  error_code ec;
  parser.write_some(true, prefix.data(), prefix.size(), ec);
  return parser.handler().in_string();
}

std::string describe_syntax_error(std::string_view text, std::size_t offset, const Handler& handler,
                                  const error_code& ec) {
  using boost::json::error;
  // Codes that name their own cause come first; the remaining errors are told apart by their
  // position.
  if (ec == error::too_deep) return "recursion limit exceeded";
  if (ec == error::exponent_overflow) return "number out of range";
  if (ec == error::illegal_leading_surrogate || ec == error::illegal_trailing_surrogate ||
      ec == error::expected_utf16_escape) {
    return "lone leading surrogate in hex escape";
  }
  if (ec == error::expected_hex_digit) return "invalid escape";
  // in_string() is set only once a piece was delivered, so a string that failed before that is
  // found by parsing the prefix.
  if (handler.in_string() || ends_inside_string(text.substr(0, offset))) {
    // Unsigned, since a byte of 0x80 or more can be negative as char and would pass for a control
    // character. A raw tab (0x09) gets the first message.
    const auto byte = offset < text.size() ? static_cast<unsigned char>(text[offset]) : 0;
    return byte < 0x20 ? "control character (\\u0000-\\u001F) found while parsing a string" : "invalid escape";
  }

  // The byte before the token in which the parser stopped.
  std::size_t previous = offset;
  while (previous > 0 && is_token_byte(text[previous - 1])) --previous;
  while (previous > 0 && is_space(text[previous - 1])) --previous;
  // In `{"a" 1}`, stopped at offset 5, this is the quote at index 3 and not a colon, so the key
  // case reports the missing `:`.
  const char before = previous > 0 ? text[previous - 1] : '\0';
  const char bad = offset < text.size() ? text[offset] : '\0';
  const auto object = handler.innermost_is_object();

  switch (handler.last_event()) {
    case Handler::Event::key: return before == ':' ? describe_bad_value(text, offset) : "expected `:`";
    case Handler::Event::object_begin: return "key must be a string";
    case Handler::Event::value_end:
      // A finished value with no container open was the top-level one.
      if (!object) return "trailing characters";
      // `[1,]` is a trailing comma, while in `[1 2]` the byte before the token is `1`, so a
      // separator is missing.
      if (before == ',') {
        if (bad == '}' || bad == ']') return "trailing comma";
        return *object ? "key must be a string" : describe_bad_value(text, offset);
      }
      return *object ? "expected `,` or `}`" : "expected `,` or `]`";
    case Handler::Event::array_begin:
    case Handler::Event::none: break;
  }
  return describe_bad_value(text, offset);
}

// Tells what was still owed at the end: `{"a":` and `[1,` lack a value, `[1` leaves a list open,
// and `{"a":1,` counts as an open object because a key comes next. Blank input lacks a value too,
// as no container is open.
std::string describe_end_of_input(std::string_view text, std::size_t offset, const Handler& handler) {
  if (handler.in_string()) return "EOF while parsing a string";
  std::size_t previous = offset;
  while (previous > 0 && is_space(text[previous - 1])) --previous;
  const char before = previous > 0 ? text[previous - 1] : '\0';
  const auto object = handler.innermost_is_object();
  if (!object || before == ':' || (before == ',' && !*object)) return "EOF while parsing a value";
  return *object ? "EOF while parsing an object" : "EOF while parsing a list";
}

ReadError at(std::string_view text, std::string message, std::size_t end) {
  // Callers add to the parser's offset, which may already be at the end of the text.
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

std::string invalid_value(const Scalar& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_found(found), expected);
}

std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

// A frame that does not override this reads past members instead of refusing them.
std::expected<Sink*, std::string> Frame::member(std::string_view) { return &skip_sink(); }

Sink* Frame::element() { return &skip_sink(); }

Sink& skip_sink() {
  static SkipSink sink;
  return sink;
}

// Appends to `out` without clearing it first.
std::unique_ptr<Sink> capture_sink(std::string& out) { return std::make_unique<CaptureSink>(out); }

// Sinks receive values while the text is still being parsed, so after an error they may hold part
// of it; only an empty result means that the whole text was read.
std::optional<ReadError> read_into(std::string_view text, Sink& root) {
  boost::json::parse_options options;
  options.max_depth = 128;
  boost::json::basic_parser<Handler> parser(options, root);
  error_code ec;
  // Passing false says that no input follows, so an unfinished text is reported as incomplete.
  const std::size_t consumed = parser.write_some(false, text.data(), text.size(), ec);
  const Handler& handler = parser.handler();

  if (const auto& refusal = handler.refusal()) return at(text, *refusal, consumed + handler.refusal_extent());
  if (ec == boost::json::error::incomplete) return at(text, describe_end_of_input(text, consumed, handler), consumed);
  // One is added so that the position takes in the offending byte.
  if (ec) return at(text, describe_syntax_error(text, consumed, handler, ec), consumed + 1);
  // The parser stops without an error after one complete value, so leftover bytes are caught here.
  if (consumed < text.size()) return at(text, "trailing characters", consumed + 1);
  return std::nullopt;
}

}  // namespace zarn_proc_sdk::json
