#pragma once

#include <bitset>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/mp11/algorithm.hpp>

#include "zarn_proc_sdk/protocol/json_common.hpp"
#include "zarn_proc_sdk/protocol/json_record.hpp"

// Strict reading of JSON text into records. Each record's declared members
// decide what is read: a member given twice or a required member missing is
// an error, each member takes only its own JSON type, other keys are skipped.
namespace zarn_proc_sdk::json {

// The position is the end of the offending token, not its start.
struct ReadError {
  std::string message;
  std::size_t line = 1;    // from 1
  std::size_t column = 0;  // bytes read on that line
};

// One JSON value that is not a container. `text` holds a string's content or
// a number's text as written.
struct Scalar {
  enum class Kind { null, boolean, integer, unsigned_integer, floating, string };
  Kind kind = Kind::null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double floating = 0;  // an infinity for a number past the double range, such as 1e400
  std::string_view text;
};

// What a reading step objects to in its input (the reader's message, such as
// "missing field `name`"); empty when the step takes it.
using Objection = std::optional<std::string>;

// "invalid type: <found>, expected <expected>" for a scalar, a map or a sequence.
std::string invalid_type(const Scalar& found, std::string_view expected);
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(const Scalar& found, std::string_view expected);
// "duplicate field `<key>`"
std::string duplicate_field(std::string_view key);

class Frame;
using Opened = std::expected<std::unique_ptr<Frame>, std::string>;

// Receives one JSON value.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Objection scalar(const Scalar& value) = 0;
  virtual Opened open_object() = 0;
  virtual Opened open_array() = 0;
};

// Receives the members of an open object or the elements of an open array.
class Frame {
 public:
  virtual ~Frame() = default;
  virtual std::expected<Sink*, std::string> member(std::string_view key);
  virtual Sink* element();
  virtual Objection close() { return std::nullopt; }
};

// Accepts and drops any value.
Sink& skip_sink();

// Accepts any value and appends its compact text to `out`.
std::unique_ptr<Sink> capture_sink(std::string& out);

// Reads all of `text` (UTF-8: callers check that first) as one JSON value
// into `root`.
std::optional<ReadError> read_into(std::string_view text, Sink& root);

// Declared ahead because the frames make ValueSinks and ValueSink makes the frames.
template <class T>
class ValueSink;

template <Record T>
class RecordFrame final : public Frame {
  static_assert(declares_every_member<T>, "a member of the record is missing from its ZARN_JSON_RECORD");

 public:
  explicit RecordFrame(T& record) : record_(record) {}

  std::expected<Sink*, std::string> member(std::string_view key) override {
    std::size_t index = 0;
    std::optional<std::string> duplicate;
    bool found = false;
    // mp_for_each visits all members and cannot be left early, so `found` turns the remaining
    // passes into no-ops. The index is counted before that test, to keep it equal to the member's
    // place in seen_.
    boost::mp11::mp_for_each<Members<T>>([&](auto member) {
      const std::size_t mine = index++;
      if (found || key_of(member.name) != key) return;
      found = true;
      // A member counts as seen from its key on, even when its value is null, so `{"id":1,"id":1}`
      // is refused at the second key.
      if (seen_.test(mine)) {
        duplicate = duplicate_field(key);
        return;
      }
      seen_.set(mine);
      using Field = std::remove_cvref_t<decltype(record_.*member.pointer)>;
      current_ = std::make_unique<ValueSink<Field>>(record_.*member.pointer);
    });
    if (duplicate) return std::unexpected(std::move(*duplicate));
    // An unknown key is no error; its value is parsed and dropped.
    if (!found) return &skip_sink();
    return current_.get();
  }

  Objection close() override {
    std::size_t index = 0;
    Objection missing;
    boost::mp11::mp_for_each<Members<T>>([&](auto member) {
      using Field = std::remove_cvref_t<decltype(record_.*member.pointer)>;
      if (!missing && !is_optional<Field>::value && !seen_.test(index)) {
        missing = "missing field `" + std::string(key_of(member.name)) + "`";
      }
      ++index;
    });
    return missing;
  }

 private:
  T& record_;
  std::bitset<boost::mp11::mp_size<Members<T>>::value> seen_;
  std::unique_ptr<Sink> current_;
};

template <class Item>
class ArrayFrame final : public Frame {
 public:
  explicit ArrayFrame(std::vector<Item>& items) : items_(items) {}

  Sink* element() override {
    // Growing the vector may move the earlier items, which leaves the previous sink's reference
    // dangling. That sink has finished its value by now and is replaced on the next line.
    items_.emplace_back();
    current_ = std::make_unique<ValueSink<Item>>(items_.back());
    return current_.get();
  }

 private:
  std::vector<Item>& items_;
  std::unique_ptr<Sink> current_;
};

template <class Item>
class MapFrame final : public Frame {
 public:
  explicit MapFrame(std::map<std::string, Item>& items) : items_(items) {}

  std::expected<Sink*, std::string> member(std::string_view key) override {
    // Inserts an empty item for the value to fill; a key already present is refused before its
    // second value is read. Map entries do not move, so the sink's reference holds.
    auto [it, inserted] = items_.try_emplace(std::string(key));
    if (!inserted) return std::unexpected(duplicate_field(key));
    current_ = std::make_unique<ValueSink<Item>>(it->second);
    return current_.get();
  }

 private:
  std::map<std::string, Item>& items_;
  std::unique_ptr<Sink> current_;
};

// What a type is called in "expected ..." messages.
template <class T>
std::string expected_name() {
  // An optional is called by the type inside it, so the message does not say that null would do as
  // well.
  if constexpr (std::is_same_v<T, std::string>)
    return "a string";
  else if constexpr (std::is_same_v<T, bool>)
    return "a boolean";
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return "i64";
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return "u64";
  else if constexpr (std::is_same_v<T, double>)
    return "f64";
  else if constexpr (is_vector<T>::value)
    return "a sequence";
  else if constexpr (is_map<T>::value)
    return "a map";
  else if constexpr (is_optional<T>::value)
    return expected_name<typename T::value_type>();
  else
    return "struct " + std::string(record_name<T>());
}

template <class T>
class ValueSink final : public Sink {
 public:
  explicit ValueSink(T& target) : target_(target) {}

  Objection scalar(const Scalar& value) override {
    using Kind = Scalar::Kind;
    if constexpr (is_optional<T>::value) {
      if (value.kind == Kind::null) {
        target_.reset();
        return std::nullopt;
      }
      return ValueSink<typename T::value_type>(target_.emplace()).scalar(value);
    } else if constexpr (std::is_same_v<T, RawJson>) {
      return capture_sink(target_.text)->scalar(value);
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (value.kind != Kind::string) return mismatch(value);
      target_.assign(value.text);
    } else if constexpr (std::is_same_v<T, bool>) {
      if (value.kind != Kind::boolean) return mismatch(value);
      target_ = value.boolean;
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      if (value.kind == Kind::unsigned_integer) return invalid_value(value, "i64");
      if (value.kind != Kind::integer) return mismatch(value);
      target_ = value.integer;
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
      if (value.kind == Kind::integer && value.integer < 0) return invalid_value(value, "u64");
      if (value.kind == Kind::integer) {
        target_ = static_cast<std::uint64_t>(value.integer);
      } else if (value.kind == Kind::unsigned_integer) {
        target_ = value.unsigned_integer;
      } else {
        return mismatch(value);
      }
    } else if constexpr (std::is_same_v<T, double>) {
      // A number past the double range (an infinity here) fits no double.
      if (value.kind == Kind::floating && !std::isfinite(value.floating)) return "number out of range";
      if (value.kind == Kind::floating) {
        target_ = value.floating;
      } else if (value.kind == Kind::integer) {
        target_ = static_cast<double>(value.integer);
      } else if (value.kind == Kind::unsigned_integer) {
        target_ = static_cast<double>(value.unsigned_integer);
      } else {
        return mismatch(value);
      }
    } else {
      return mismatch(value);
    }
    return std::nullopt;
  }

  Opened open_object() override {
    if constexpr (is_optional<T>::value) {
      // The inner sink is a temporary, but the frame that it returns refers to the value inside
      // the optional, so it can outlive the sink. The capture sink below works the same way.
      return ValueSink<typename T::value_type>(target_.emplace()).open_object();
    } else if constexpr (std::is_same_v<T, RawJson>) {
      return capture_sink(target_.text)->open_object();
    } else if constexpr (is_map<T>::value) {
      return std::make_unique<MapFrame<typename T::mapped_type>>(target_);
    } else if constexpr (Record<T>) {
      return std::make_unique<RecordFrame<T>>(target_);
    } else {
      return std::unexpected(invalid_type("map", expected_name<T>()));
    }
  }

  Opened open_array() override {
    if constexpr (is_optional<T>::value) {
      return ValueSink<typename T::value_type>(target_.emplace()).open_array();
    } else if constexpr (std::is_same_v<T, RawJson>) {
      return capture_sink(target_.text)->open_array();
    } else if constexpr (is_vector<T>::value) {
      return std::make_unique<ArrayFrame<typename T::value_type>>(target_);
    } else {
      return std::unexpected(invalid_type("sequence", expected_name<T>()));
    }
  }

 private:
  static Objection mismatch(const Scalar& value) { return invalid_type(value, expected_name<T>()); }

  T& target_;
};

template <class T>
std::expected<T, ReadError> read(std::string_view text) {
  // Starts from the type's defaults, which optional members that the text leaves out keep. On an
  // error the half-filled value is dropped and only the ReadError is returned.
  T value{};
  ValueSink<T> root(value);
  if (auto error = read_into(text, root)) return std::unexpected(std::move(*error));
  return value;
}

}  // namespace zarn_proc_sdk::json
