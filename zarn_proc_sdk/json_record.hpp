#pragma once

#include <string>
#include <string_view>

#include <boost/describe/class.hpp>

namespace zarn_proc_sdk {

// Any JSON value, kept as its compact text.
struct RawJson {
  std::string text;

  friend bool operator==(const RawJson&, const RawJson&) = default;
};

}  // namespace zarn_proc_sdk

// Declares the JSON members of a record, in wire order, once: the writer and
// the reader both walk this list. A member whose name ends in '_' takes the
// JSON key without it (`class_` is "class"). Members of type std::optional
// may be absent; all others are required.
#define ZARN_JSON_RECORD(Type, ...)              \
  BOOST_DESCRIBE_STRUCT(Type, (), (__VA_ARGS__)) \
  [[maybe_unused]] inline constexpr std::string_view json_record_name(const Type*) { return #Type; }
