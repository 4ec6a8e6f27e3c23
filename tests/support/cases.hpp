#pragma once

// Tables of cases for parameterised tests. A case is a struct with a `name`
// member: `zarn_test::case_name` makes it the name of the case's test, and
// the `PrintTo` below makes it all that gtest shows of the case in a
// failure's message. gtest finds that `PrintTo` through the namespace of the
// case's struct, so a test file says, beside its cases:
//
//   using zarn_test::PrintTo;
//   INSTANTIATE_TEST_SUITE_P(Cases, Suite, testing::ValuesIn(cases), zarn_test::case_name);
#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace zarn_test {

// A case named by its `name` member (a string of any kind).
template <class Case>
concept NamedCase = requires(const Case& c) {
  std::string_view(c.name);
};

// The name of a case's test: its `name`.
inline constexpr auto case_name = []<NamedCase Case>(const testing::TestParamInfo<Case>& info) {
  return std::string(info.param.name);
};

// A case as gtest shows it: by its name alone.
template <NamedCase Case>
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

}  // namespace zarn_test
