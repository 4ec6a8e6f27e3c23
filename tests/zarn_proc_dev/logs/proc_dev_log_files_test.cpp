// The pieces of the actions' logs: their file names, the cutting of output
// into lines, the line format and the rotation at the cap.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/cases.hpp"
#include "support/fake_process_manager.hpp"
#include "support/process.hpp"
#include "zarn_proc_dev/logs/action_log.hpp"
#include "zarn_proc_dev/logs/log_name.hpp"
#include "zarn_proc_dev/logs/output_lines.hpp"

namespace {

using zarn_test::PrintTo;

namespace fs = std::filesystem;
using testing::ElementsAre;
using zarn_proc_dev::longest_output_line;

struct NameCase {
  const char* name;
  std::string action;
  std::string file;
};

class LogNames : public testing::TestWithParam<NameCase> {};

// The rotated name is the log's own name with ".1" appended after the encoding, so "a/b" gives
// a%2Fb.log and a%2Fb.log.1.
TEST_P(LogNames, AreTheActionNamePercentEncoded) {
  EXPECT_EQ(zarn_proc_dev::log_file_name(GetParam().action), GetParam().file);
  EXPECT_EQ(zarn_proc_dev::rotated_log_file_name(GetParam().action), GetParam().file + ".1");
}

// Names that an escaping scheme would have put into one file, pairwise here.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogNames,
    testing::Values(NameCase{"Plain", "zarn_books_server", "zarn_books_server.log"},
                    NameCase{"KeptPunctuation", "a-b.c_d", "a-b.c_d.log"}, NameCase{"Slash", "a/b", "a%2Fb.log"},
                    NameCase{"SlashSpelledOut", "a\\u{2f}b", "a%5Cu%7B2f%7Db.log"},
                    NameCase{"LineFeed", "x\ny", "x%0Ay.log"}, NameCase{"LineFeedSpelledOut", "x\\ny", "x%5Cny.log"},
                    NameCase{"Percent", "100%", "100%25.log"}, NameCase{"PercentSpelledOut", "100%25", "100%2525.log"},
                    NameCase{"Nul", std::string("a\0b", 3), "a%00b.log"}, NameCase{"Space", "a b", "a%20b.log"},
                    NameCase{"Utf8", "\xc3\xa9", "%C3%A9.log"}, NameCase{"Empty", "", ".log"},
                    NameCase{"Dot", ".", "..log"}, NameCase{"DotDot", "..", "...log"}),
    zarn_test::case_name);

struct LengthCase {
  const char* name;
  std::string action;
  bool accepted;
};

class LogNameLengths : public testing::TestWithParam<LengthCase> {};

TEST_P(LogNameLengths, FitAFileNameWithTheRotatedSuffix) {
  const auto checked = zarn_proc_dev::check_log_name(GetParam().action);
  EXPECT_EQ(checked.has_value(), GetParam().accepted);
  if (checked) {
    // 255 bytes is the usual limit for a file name on Linux. The longest accepted name reaches it
    // exactly: 249 encoded bytes, 4 for ".log" and 2 for ".1".
    EXPECT_LE(zarn_proc_dev::rotated_log_file_name(GetParam().action).size(), 255u);
  } else {
    // Taking the 4 bytes of ".log" off the file name leaves the encoded length that the message
    // reports, 250 for the case of 250 letters.
    EXPECT_EQ(checked.error(), fmt::format("`name` is too long for its log file: {} bytes once encoded, at most 249",
                                           zarn_proc_dev::log_file_name(GetParam().action).size() - 4));
  }
}

std::string repeated(std::string_view part, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += part;
  return text;
}

// The limit counts encoded bytes, not those of the name. Each two-byte character here becomes six,
// so 41 of them take 246 and fit, while 42 take 252 and do not.
INSTANTIATE_TEST_SUITE_P(Cases, LogNameLengths,
                         testing::Values(LengthCase{"Longest", std::string(249, 'a'), true},
                                         LengthCase{"OneTooMany", std::string(250, 'a'), false},
                                         LengthCase{"EncodedFits", repeated("\xc3\xa9", 41), true},
                                         LengthCase{"EncodedTooLong", repeated("\xc3\xa9", 42), false}),
                         zarn_test::case_name);

using Lines = std::vector<std::pair<std::string, bool>>;

struct CutCase {
  const char* name;
  std::vector<std::string> reads;
  bool byte_by_byte;
  Lines lines;  // each line and whether it continues the one before
};

class OutputCuts : public testing::TestWithParam<CutCase> {};

TEST_P(OutputCuts, GiveBoundedLines) {
  zarn_proc_dev::OutputLines cutter;
  Lines seen;
  // The text is copied into a string of its own, so the comparison at the end does not depend on
  // how long the cutter keeps its bytes.
  const auto emit = [&](const zarn_proc_dev::OutputLine& line) {
    EXPECT_LE(line.text.size(), longest_output_line);
    seen.emplace_back(std::string(line.text), line.continued);
  };
  for (const auto& read : GetParam().reads) {
    // Feeding single bytes puts a read boundary at every position. LongLine and LongLineByByte
    // expect the same pieces, so the cut must not depend on how the output was split into reads.
    if (GetParam().byte_by_byte) {
      for (const char c : read) cutter.feed(std::string_view(&c, 1), emit);
    } else {
      cutter.feed(read, emit);
    }
  }
  // This brings out a last line that has no line feed, such as "tail". After input that ends in a
  // line feed it must add nothing: "a\nbb\n" gives two lines, not a third empty one.
  cutter.finish(emit);
  cutter.finish(emit);  // what was emitted once is not emitted again
  EXPECT_EQ(seen, GetParam().lines);
}

const std::string a_bound(longest_output_line, 'a');

// A line of exactly the bound must not be followed by an empty continuation, even when its line
// feed comes in the next read. A piece also stops short of the bound rather than split a UTF-8
// character: with bound - 2 letters before a four-byte character, two of its bytes would still
// fit, yet all four go to the next piece.
INSTANTIATE_TEST_SUITE_P(
    Cases, OutputCuts,
    testing::Values(
        CutCase{"LinesOfOneRead", {"a\nbb\n"}, false, {{"a", false}, {"bb", false}}},
        CutCase{"LineAcrossReads", {"ab", "c\nd"}, false, {{"abc", false}, {"d", false}}},
        CutCase{"EmptyLines", {"\n\n"}, false, {{"", false}, {"", false}}},
        CutCase{"NoLineFeedAtTheEnd", {"tail"}, false, {{"tail", false}}},
        CutCase{"ExactlyTheBound", {a_bound + "\nb\n"}, false, {{a_bound, false}, {"b", false}}},
        CutCase{"ExactlyTheBoundAcrossReads", {a_bound, "\nb\n"}, false, {{a_bound, false}, {"b", false}}},
        CutCase{"OneByteOver", {a_bound + "b\nc\n"}, false, {{a_bound, false}, {"b", true}, {"c", false}}},
        CutCase{"LongLine", {repeated(a_bound, 2) + "bc\n"}, false, {{a_bound, false}, {a_bound, true}, {"bc", true}}},
        CutCase{"LongLineByteByByte",
                {repeated(a_bound, 2) + "bc\n"},
                true,
                {{a_bound, false}, {a_bound, true}, {"bc", true}}},
        CutCase{"LongLineWithoutEnd", {a_bound, "bc"}, false, {{a_bound, false}, {"bc", true}}},
        CutCase{"PieceEndsBeforeACharacter",
                {std::string(longest_output_line - 1, 'a') + "\xc3\xa9z\n"},
                false,
                {{std::string(longest_output_line - 1, 'a'), false}, {"\xc3\xa9z", true}}},
        CutCase{"PieceEndsBeforeAFourByteCharacter",
                {std::string(longest_output_line - 2, 'a') + "\xf0\x9f\x98\x80z\n"},
                false,
                {{std::string(longest_output_line - 2, 'a'), false}, {"\xf0\x9f\x98\x80z", true}}}),
    zarn_test::case_name);

TEST(LogLines, CarryTheTimeTheSourceAndOneEscapedLine) {
  // The 45 milliseconds check that the fraction is padded to three digits, as .045 and not .45.
  const auto when =
      std::chrono::system_clock::time_point(std::chrono::seconds(1797761472)) + std::chrono::milliseconds(45);
  const std::string stamp = zarn_proc_dev::log_stamp(when);
  EXPECT_EQ(stamp, "2026-12-20T10:11:12.045Z");
  std::string out;
  using zarn_proc_dev::LogSource;
  zarn_proc_dev::append_log_line(out, stamp, LogSource::standard_output, false, "hello");
  // The continued flag shows as a "+" after the tag. The escape byte and the carriage return come
  // out as visible text, so a terminal showing the log does not act on them.
  zarn_proc_dev::append_log_line(out, stamp, LogSource::standard_error, true, "a\x1b[2J\rb");
  zarn_proc_dev::append_log_line(out, stamp, LogSource::note, false, "started x");
  EXPECT_EQ(out,
            "2026-12-20T10:11:12.045Z stdout: hello\n"
            "2026-12-20T10:11:12.045Z stderr+: a\\u{1b}[2J\\rb\n"
            "2026-12-20T10:11:12.045Z zarn_proc_dev: started x\n");
}

// Gives each test an empty folder and an open descriptor of it, which is what ActionLogs writes
// through. The logs are locals of the test bodies, so they are gone before TearDown closes the
// descriptor.
class StateFolder : public testing::Test {
 protected:
  // A member initializer cannot stop a test, so the result of open is checked here. A fatal
  // failure in SetUp keeps the test body from running.
  void SetUp() override { ASSERT_GE(fd_, 0); }
  void TearDown() override { close(fd_); }

  [[nodiscard]] std::set<std::string> files() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path())) names.insert(entry.path().filename().string());
    return names;
  }
  [[nodiscard]] std::string content(const std::string& file) const {
    return zarn_test::read_file((dir_.path() / file).string());
  }

  // Must stay declared before fd_, whose initializer opens this folder: members are initialized in
  // the order of their declaration.
  zarn_test::TempDir dir_;
  int fd_ = open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
};

// Splits at line feeds and marks a last line that lacks one, so "a\nb" gives "a" and "b<unended>".
// A torn line can then never pass for a whole one in a comparison. Empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find('\n', at);
    if (end == std::string::npos) {
      lines.push_back(text.substr(at) + "<unended>");
      break;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

TEST_F(StateFolder, ALogIsRotatedAtItsCapAndOneOldLogKept) {
  constexpr std::size_t cap = 64 * 1024;
  const zarn_proc_dev::ActionLogs logs(fd_, cap);
  // Batches of whole lines, as the readers of output write them, numbered.
  int number = 0;
  // Each line is 63 bytes and each batch 2,331, so the 100 batches come to 233,100 bytes, more
  // than three times the cap. The log therefore rotates repeatedly, and its oldest lines are
  // dropped with the replaced old logs.
  for (int batch = 0; batch < 100; ++batch) {
    std::string lines;
    for (int i = 0; i < 37; ++i) lines += fmt::format("line {:06} {}\n", number++, std::string(50, 'x'));
    logs.append("a/b", lines);
  }
  EXPECT_EQ(files(), (std::set<std::string>{"a%2Fb.log", "a%2Fb.log.1"}));
  const auto current = lines_of(content("a%2Fb.log"));
  const auto rotated = lines_of(content("a%2Fb.log.1"));
  EXPECT_LE(content("a%2Fb.log").size(), cap);
  EXPECT_LE(content("a%2Fb.log.1").size(), cap);
  // Whole batches alone could not meet this: 28 of them make 65,268 bytes, 268 below the cap. A
  // batch has to be split between the two files at a line boundary, where 1,040 lines make 65,520
  // bytes.
  EXPECT_GT(content("a%2Fb.log.1").size(), cap - 200) << "rotated before it was full";
  ASSERT_FALSE(current.empty());
  ASSERT_FALSE(rotated.empty());
  // Whole lines, in order, the newest last, none lost at the rotation.
  EXPECT_EQ(current.back(), fmt::format("line {:06} {}", number - 1, std::string(50, 'x')));
  // The number starts after the five characters of "line ", and stoi stops at the space behind it.
  // The first line of the current log must directly follow the last of the rotated one.
  EXPECT_EQ(std::stoi(current.front().substr(5)), std::stoi(rotated.back().substr(5)) + 1);
  // The span of numbers over both files must equal their count of lines; a line missing in between
  // would make the span larger.
  EXPECT_EQ(std::stoi(current.back().substr(5)) - std::stoi(rotated.front().substr(5)) + 1,
            static_cast<int>(current.size() + rotated.size()));
}

// Writes past `limit` bytes of a file are cut short, or fail, while it
// lives, as on a full disk (the process ignores SIGXFSZ meanwhile).
class FullDisk {
 public:
  explicit FullDisk(std::size_t limit) {
    EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &before_), 0);
    // Ignored before the limit is lowered, because the default action of SIGXFSZ ends the process.
    // The destructor goes the other way round and lifts the limit before it restores the handler.
    previous_ = signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = before_;
    // Only the soft limit is lowered, since an unprivileged process cannot raise its hard limit
    // again. The limit holds for every file the process writes, so keep the scope of a FullDisk
    // small.
    lowered.rlim_cur = limit;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &lowered), 0);
  }
  ~FullDisk() {
    setrlimit(RLIMIT_FSIZE, &before_);
    signal(SIGXFSZ, previous_);
  }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

 private:
  rlimit before_{};
  sighandler_t previous_ = SIG_DFL;
};

TEST_F(StateFolder, ALineThatTheDiskCutIsEndedAndMarkedOnceThereIsRoom) {
  const zarn_proc_dev::ActionLogs logs(fd_);
  logs.append("a", "first line\n");
  {
    // "first line\n" is 11 bytes, so the limit is 21 and just the 10 bytes "second lin" of the
    // next write fit. The size is read before the limit takes effect.
    const FullDisk full(content("a.log").size() + 10);
    logs.append("a", "second line, cut\nthird line, lost\n");
    logs.note("a", "a note, lost");
  }
  // The first write with room again has to end the torn line with " [cut]" before adding its own.
  // The append after it must not add a second mark, hence four lines in all.
  logs.note("a", "a note with room again");
  logs.append("a", "fourth line\n");
  const auto lines = lines_of(content("a.log"));
  ASSERT_EQ(lines.size(), 4u) << content("a.log");
  EXPECT_EQ(lines[0], "first line");
  EXPECT_EQ(lines[1], "second lin [cut]");
  EXPECT_THAT(lines[2], testing::EndsWith("Z zarn_proc_dev: a note with room again"));
  EXPECT_EQ(lines[3], "fourth line");
}

TEST_F(StateFolder, TheMarkOfACutLineFitsUnderTheCap) {
  constexpr std::size_t cap = 64 * 1024;
  // 20 bytes with its line feed, so the loop tries the 21 fill sizes from 65,496 to 65,516.
  const std::string line = "0123456789abcdefghi\n";
  // The line is cut before its line feed, at every place near the cap.
  for (std::size_t filled = cap - 2 * line.size(); filled <= cap - line.size(); ++filled) {
    zarn_test::TempDir dir;
    const int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const zarn_proc_dev::ActionLogs logs(fd, cap);
    logs.append("a", std::string(filled - 1, 'x') + "\n");
    {
      // Leaves room for all of the line but its line feed.
      const FullDisk full(filled + line.size() - 1);
      logs.append("a", line);
    }
    // This write has to deal with the torn line first. The mark and its line feed take 7 bytes, so
    // at a fill of 65,516 the file already holds 65,535 and marking it in place would pass the
    // cap.
    logs.append("a", "after\n");
    close(fd);
    for (const auto& file : {"a.log", "a.log.1"}) {
      const auto text = zarn_test::read_file((dir.path() / file).string());
      EXPECT_LE(text.size(), cap) << file << " after " << filled;
      for (const auto& seen : lines_of(text)) {
        // The torn line may be ended with or without the mark, but text run together with "after",
        // or left unended, matches none of these.
        EXPECT_THAT(seen, testing::AnyOf(std::string(filled - 1, 'x'), "0123456789abcdefghi",
                                         "0123456789abcdefghi [cut]", "after"))
            << file << " after " << filled;
      }
    }
  }
}

TEST_F(StateFolder, ANoteComesAfterTheOutputPendingBeforeIt) {
  const zarn_proc_dev::ActionLogs logs(fd_);
  struct Output final : zarn_proc_dev::ActionLogs::Pending {
    const zarn_proc_dev::ActionLogs& logs;
    int drained = 0;
    explicit Output(const zarn_proc_dev::ActionLogs& logs) : logs(logs) {}
    // Called from within note(), and it appends to the same logs, so note() must allow append() to
    // be entered while it drains.
    void drain() override {
      ++drained;
      // Both objects write to "x", whatever name they are attached to. Draining the one attached
      // to "y" by mistake would thus also show as an extra line in x.log.
      logs.append("x", "written before\n");
    }
  } output(logs), other(logs);
  logs.attach("x", output);
  logs.attach("y", other);
  logs.note("x", "noted");
  logs.detach("x", output);
  // Once detached, the output is no longer drained, so its count stays at 1 and this note adds a
  // single line.
  logs.note("x", "noted again");
  EXPECT_EQ(output.drained, 1);
  EXPECT_EQ(other.drained, 0);
  const auto lines = lines_of(content("x.log"));
  ASSERT_EQ(lines.size(), 3u) << content("x.log");
  EXPECT_EQ(lines[0], "written before");
  EXPECT_THAT(lines[1], testing::EndsWith("Z zarn_proc_dev: noted"));
  EXPECT_THAT(lines[2], testing::EndsWith("Z zarn_proc_dev: noted again"));
  // Both outputs are destroyed before logs, which was declared first, so each is detached while it
  // still exists.
  logs.detach("y", other);
}

}  // namespace
