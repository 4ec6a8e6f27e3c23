#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>
#include <boost/pfr/core.hpp>

#include "zarn_proc_sdk/protocol/record_members.hpp"

// Shapes of the values that records hold, shared by the writer and the reader.
namespace zarn_proc_sdk::json {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
template <class T>
struct is_map<std::map<std::string, T>> : std::true_type {};

template <class T>
concept Record = boost::describe::has_describe_members<T>::value;

// The declared members of a record, each of its members once: the
// declaration lies apart from the record (record_members.hpp), and a member
// left out of it would be neither written nor read.
template <Record T>
using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
template <Record T>
constexpr bool declares_every_member = boost::mp11::mp_size<Members<T>>::value == boost::pfr::tuple_size_v<T>;

// The JSON key of a member.
constexpr std::string_view key_of(std::string_view member_name) {
  // Drops one underscore at most: `default_` has the key "default", and `a__` has "a_".
  if (!member_name.empty() && member_name.back() == '_') member_name.remove_suffix(1);
  return member_name;
}

template <Record T>
constexpr std::string_view record_name() {
  // The null pointer only carries the type, so that overload resolution picks the type's
  // json_record_name; no T is built.
  return json_record_name(static_cast<const T*>(nullptr));
}

}  // namespace zarn_proc_sdk::json
