#pragma once

#include <string>

#include <boost/describe/class.hpp>

// How a record declares its JSON members, and the record of any JSON value.

namespace zarn_proc_sdk {

// Any JSON value, kept as its compact text.
struct RawJson {
  std::string text;  // the value's JSON text, such as {"a":1} or null

  friend bool operator==(const RawJson&, const RawJson&) = default;
};

}  // namespace zarn_proc_sdk

// Declares the JSON members of the record `Type`, all of them and in wire
// order, once, at namespace scope (record_members.hpp holds those of the
// public records): the writer and the reader both walk this list. A member
// whose name ends in '_' takes the JSON key without it (`class_` is
// "class"). Members of type std::optional may be absent and are left out of
// the text when empty; all others are required.
#define ZARN_JSON_RECORD(Type, ...)              \
  BOOST_DESCRIBE_STRUCT(Type, (), (__VA_ARGS__)) \
  [[maybe_unused]] inline constexpr std::string_view json_record_name(const Type*) { return #Type; }
