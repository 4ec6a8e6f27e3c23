#include "zarn_text/utf8.hpp"

#include <gtest/gtest.h>

namespace {

using zarn_text::utf8::find_error;
using zarn_text::utf8::to_lossy;

struct Utf8Case {
  std::string bytes;
  std::string fault;  // empty when valid
  std::string lossy;
};

void PrintTo(const Utf8Case& c, std::ostream* out) { *out << testing::PrintToString(c.bytes); }

class Utf8 : public testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8, ReportsFirstFaultAndReplacesBadSequences) {
  const auto& c = GetParam();
  const auto fault = find_error(c.bytes);
  EXPECT_EQ(fault ? fault->describe() : "", c.fault);
  EXPECT_EQ(to_lossy(c.bytes), c.lossy);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8,
    testing::Values(Utf8Case{"", "", ""}, Utf8Case{"plain", "", "plain"},
                    Utf8Case{"\xC3\xA9\xE2\x80\x94\xF0\x9F\x98\x80", "", "\xC3\xA9\xE2\x80\x94\xF0\x9F\x98\x80"},
                    // A stray continuation byte is one bad byte.
                    Utf8Case{"ab\x80z", "invalid utf-8 sequence of 1 bytes from index 2", "ab\uFFFDz"},
                    // A lead byte whose sequence is cut short by a bad byte spans its valid prefix.
                    Utf8Case{"\xE2\x80z", "invalid utf-8 sequence of 2 bytes from index 0", "\uFFFDz"},
                    Utf8Case{"\xF0\x9F\x98z", "invalid utf-8 sequence of 3 bytes from index 0", "\uFFFDz"},
                    // Overlong forms, surrogates and code points past U+10FFFF.
                    Utf8Case{"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0", "\uFFFD\uFFFD"},
                    Utf8Case{"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0", "\uFFFD\uFFFD\uFFFD"},
                    Utf8Case{"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0",
                             "\uFFFD\uFFFD\uFFFD\uFFFD"},
                    Utf8Case{"\xFF", "invalid utf-8 sequence of 1 bytes from index 0", "\uFFFD"},
                    // The input ends inside a sequence.
                    Utf8Case{"ok\xE2\x80", "incomplete utf-8 byte sequence from index 2", "ok\uFFFD"},
                    Utf8Case{"\xF0", "incomplete utf-8 byte sequence from index 0", "\uFFFD"}));

}  // namespace
