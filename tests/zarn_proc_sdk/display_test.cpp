#include "zarn_proc_sdk/display.hpp"

#include <gtest/gtest.h>

#include "zarn_text/escape.hpp"

namespace {

struct StateCase {
  std::optional<std::string> state;
  std::string shown;
};

void PrintTo(const StateCase& c, std::ostream* out) { *out << c.shown; }

class RenderState : public testing::TestWithParam<StateCase> {};

TEST_P(RenderState, ShowsStateAsOneEscapedLine) {
  EXPECT_EQ(zarn_proc_sdk::display::optional_text(GetParam().state), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RenderState,
    testing::Values(StateCase{std::nullopt, "None"}, StateCase{"running", R"(Some("running"))"},
                    StateCase{"", R"(Some(""))"}, StateCase{"say \"hi\"\n", R"(Some("say \"hi\"\n"))"},
                    StateCase{"back\\slash\ttab\rcr", R"(Some("back\\slash\ttab\rcr"))"},
                    StateCase{std::string("nul\0", 4), R"(Some("nul\0"))"},
                    // Other controls, DEL and the C1 range are written by code point.
                    StateCase{"\x01\x1b\x7f\xC2\x85", R"(Some("\u{1}\u{1b}\u{7f}\u{85}"))"},
                    // Printable non-ASCII text and apostrophes stand as they are.
                    StateCase{"d\xC3\xA9j\xC3\xA0 vu \xE2\x80\x94 it's",
                              "Some(\"d\xC3\xA9j\xC3\xA0 vu \xE2\x80\x94 it's\")"},
                    // Separators and unassigned code points are escaped too.
                    StateCase{"a\xE2\x80\xA8"
                              "b\xCD\xB8",
                              R"(Some("a\u{2028}b\u{378}"))"},
                    // Format characters that reorder or hide text, and private use.
                    StateCase{"\xE2\x80\xAE"
                              "x\xE2\x81\xA6\xE2\x80\x8B\xE2\x81\xA0\xEF\xBB\xBF\xC2\xAD\xE2\x80\xA9\xEE\x80\x80",
                              R"(Some("\u{202e}x\u{2066}\u{200b}\u{2060}\u{feff}\u{ad}\u{2029}\u{e000}"))"},
                    // Beyond the first plane: what is printable stands, a tag and private use are escaped.
                    StateCase{"\xF0\x9F\x98\x80\xF3\xA0\x80\x81\xF4\x8F\xBF\xBD",
                              "Some(\"\xF0\x9F\x98\x80\\u{e0001}\\u{10fffd}\")"},
                    // A printable mark past U+3FFFF (a variation selector), whose top bits the lead byte carries.
                    StateCase{"e\xF3\xA0\x84\x80", "Some(\"e\xF3\xA0\x84\x80\")"},
                    StateCase{"bad\xFF", "Some(\"bad\xEF\xBF\xBD\")"}));

// One line of peer text keeps quotes and backslashes and escapes the rest
// of what could break or disguise the line.
TEST(SingleLine, EscapesWhatIsNotPrintableOnly) {
  EXPECT_EQ(zarn_text::single_line("say \"a\\b\"\n\x1b]0;title\x07\xE2\x80\xAE"
                                   "cba \xC3\xA9"),
            "say \"a\\b\"\\n\\u{1b}]0;title\\u{7}\\u{202e}cba \xC3\xA9");
}

}  // namespace
