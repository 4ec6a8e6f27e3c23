#pragma once

#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/mp11/algorithm.hpp>

#include "zarn_proc_sdk/protocol/json_common.hpp"
#include "zarn_proc_sdk/protocol/json_record.hpp"

// Compact JSON text of records: members in declared order, absent optional
// members left out, no whitespace.
namespace zarn_proc_sdk::json {

// A JSON string: \" \\ \b \f \n \r \t, \u00xx for other bytes below 0x20,
// every other byte as it is.
void write_string(std::string& out, std::string_view text);

// The shortest text that reads back as the same double, with ".0" when it
// would read as an integer; null when not finite.
void write_double(std::string& out, double value);

template <class T>
void write_value(std::string& out, const T& value);

template <Record T>
void write_record(std::string& out, const T& record) {
  static_assert(declares_every_member<T>, "a member of the record is missing from its ZARN_JSON_RECORD");
  out += '{';
  bool first = true;
  boost::mp11::mp_for_each<Members<T>>([&](auto member) {
    const auto& field = record.*member.pointer;
    if constexpr (is_optional<std::remove_cvref_t<decltype(field)>>::value) {
      if (!field) return;
    }
    if (!first) out += ',';
    first = false;
    write_string(out, key_of(member.name));
    out += ':';
    write_value(out, field);
  });
  out += '}';
}

template <class T>
void write_value(std::string& out, const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    write_string(out, value);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_same_v<T, double>) {
    write_double(out, value);
  } else if constexpr (std::is_integral_v<T>) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
  } else if constexpr (std::is_same_v<T, RawJson>) {
    out += value.text;
  } else if constexpr (is_optional<T>::value) {
    if (value) {
      write_value(out, *value);
    } else {
      out += "null";
    }
  } else if constexpr (is_vector<T>::value) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i != 0) out += ',';
      write_value(out, value[i]);
    }
    out += ']';
  } else if constexpr (is_map<T>::value) {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : value) {
      if (!first) out += ',';
      first = false;
      write_string(out, key);
      out += ':';
      write_value(out, item);
    }
    out += '}';
  } else {
    static_assert(Record<T>, "no JSON form for this type");
    write_record(out, value);
  }
}

template <class T>
std::string to_json(const T& value) {
  std::string out;
  write_value(out, value);
  return out;
}

}  // namespace zarn_proc_sdk::json
