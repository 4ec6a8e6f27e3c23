// The text that zarn_proc_dev reads from /proc and from the cgroup
// hierarchy: written by the kernel, but full of names that other programs
// chose, so read within bounds and parsed strictly.
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/cases.hpp"
#include "support/fake_process_manager.hpp"
#include "zarn_proc_dev/processes/cgroup.hpp"
#include "zarn_proc_dev/processes/cgroup_hierarchy.hpp"
#include "zarn_proc_dev/processes/kernel_files.hpp"
#include "zarn_proc_dev/processes/manager_cgroup.hpp"
#include "zarn_proc_dev/processes/process_start.hpp"

namespace {

using zarn_test::PrintTo;

using zarn_proc_dev::Cgroup2Mount;

// One mountinfo line and what must come of it. A case without a mount is a line that has to be
// refused as a whole, with no partly filled result.
struct MountCase {
  const char* name;
  std::string line;
  std::optional<Cgroup2Mount> mount;
};

class MountInfo : public testing::TestWithParam<MountCase> {};

TEST_P(MountInfo, GivesTheCgroup2MountOfWellFormedLinesOnly) {
  // Both sides are compared for having a value before either is dereferenced. Once they agree, the
  // early return ends the refused cases, and the three fields can be read from both.
  const auto mount = zarn_proc_dev::cgroup2_mount_in(GetParam().line);
  ASSERT_EQ(mount.has_value(), GetParam().mount.has_value());
  if (!mount) return;
  EXPECT_EQ(mount->root, GetParam().mount->root);
  EXPECT_EQ(mount->mount_point, GetParam().mount->mount_point);
  EXPECT_EQ(mount->device, GetParam().mount->device);
}

// Builds the expected value. The device goes through makedev(), so the text "259:7" is compared as
// one dev_t holding major 259 and minor 7, not as two numbers.
Cgroup2Mount mount(std::string root, std::string mount_point, unsigned major_number, unsigned minor_number) {
  return {
      .root = std::move(root), .mount_point = std::move(mount_point), .device = makedev(major_number, minor_number)};
}

// The file system type counts only after the lone "-", because the number of optional fields
// before it varies: "shared:9 master:2" adds two, and a "cgroup2" standing among them proves
// nothing. Escapes are a backslash and three octal digits: \040 is 32, a space, and \134 is 92, a
// backslash. \777 would be 511, more than a byte holds, and \000 would end a C string early, so
// both lines are refused. A well-formed line of another type gives no mount either.
INSTANTIATE_TEST_SUITE_P(
    Lines, MountInfo,
    testing::Values(
        MountCase{"OneDigitIds", "7 1 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw",
                  mount("/", "/sys/fs/cgroup", 0, 26)},
        MountCase{"BesideV1", "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw",
                  mount("/", "/sys/fs/cgroup/unified", 0, 39)},
        MountCase{"WithOptionalFields",
                  "30 25 0:26 / /sys/fs/cgroup rw,nosuid shared:9 master:2 - cgroup2 cgroup2 rw,nsdelegate",
                  mount("/", "/sys/fs/cgroup", 0, 26)},
        MountCase{"OfASubtree", "88 30 0:26 /a/b /mnt/cg rw - cgroup2 none rw", mount("/a/b", "/mnt/cg", 0, 26)},
        MountCase{"EscapedSpaceAndBackslash", "88 30 259:7 / /mnt/with\\040space\\134x rw - cgroup2 none rw",
                  mount("/", "/mnt/with space\\x", 259, 7)},
        MountCase{"V1", "41 32 0:38 / /sys/fs/cgroup/systemd rw - cgroup cgroup rw,name=systemd", std::nullopt},
        MountCase{"OtherFileSystem", "32 23 0:29 / /sys/fs/cgroup rw - tmpfs tmpfs rw,mode=755", std::nullopt},
        MountCase{"TypeAmongOptionalFields", "32 23 0:29 / /x rw cgroup2 - tmpfs tmpfs rw", std::nullopt},
        MountCase{"NoSeparator", "42 32 0:39 / /x rw cgroup2 cgroup2 rw", std::nullopt},
        MountCase{"FieldAfterTheLast", "42 32 0:39 / /x rw - cgroup2 cgroup2 rw extra", std::nullopt},
        MountCase{"ShortEscape", "42 32 0:39 / /x\\04 rw - cgroup2 cgroup2 rw", std::nullopt},
        MountCase{"NotOctal", "42 32 0:39 / /x\\089 rw - cgroup2 cgroup2 rw", std::nullopt},
        MountCase{"EscapeBeyondAByte", "42 32 0:39 / /x\\777 rw - cgroup2 cgroup2 rw", std::nullopt},
        MountCase{"EscapedNul", "42 32 0:39 / /x\\000y rw - cgroup2 cgroup2 rw", std::nullopt},
        MountCase{"RelativeMountPoint", "42 32 0:39 / x rw - cgroup2 cgroup2 rw", std::nullopt},
        MountCase{"RootAboveANamespace", "42 32 0:39 /.. /x rw - cgroup2 cgroup2 rw", std::nullopt},
        MountCase{"DotInMountPoint", "42 32 0:39 / /x/./y rw - cgroup2 cgroup2 rw", std::nullopt},
        MountCase{"BadDevice", "42 32 0-39 / /x rw - cgroup2 cgroup2 rw", std::nullopt},
        MountCase{"SignedDevice", "42 32 0:-39 / /x rw - cgroup2 cgroup2 rw", std::nullopt},
        MountCase{"BadId", "4x 32 0:39 / /x rw - cgroup2 cgroup2 rw", std::nullopt},
        MountCase{"DoubleSpace", "42 32 0:39  / /x rw - cgroup2 cgroup2 rw", std::nullopt}),
    zarn_test::case_name);

// A line reads id:controllers:path, and the version 2 hierarchy is the one with id 0 and no
// controllers. "10::/a" shows that the id is compared whole, not by its last digit. The root "/"
// is the one path that may end in a slash; "/a/", "/a//b" and anything with ".." are refused
// rather than tidied up.
TEST(ProcCgroup, GivesTheCgroup2PathOfCleanAbsolutePathsOnly) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"0::/", "/"},
      {"0::/a/b c", "/a/b c"},
      {"1:name=systemd:/a", std::nullopt},
      {"0:cpu:/a", std::nullopt},
      {"0::a", std::nullopt},
      {"0::", std::nullopt},
      {"0::/a/../b", std::nullopt},
      {"0::/..", std::nullopt},
      {"0::/a//b", std::nullopt},
      {"0::/a/", std::nullopt},
      {"10::/a", std::nullopt},
  };
  for (const auto& [line, path] : cases) {
    const auto found = zarn_proc_dev::cgroup2_path_in(line);
    EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, path) << line;
  }
}

// A process whose /proc/<pid>/cgroup gives a path is in a cgroup when the
// path is that cgroup's or lies below it, and only then; below the root lies
// every other path.
TEST(CgroupPaths, AreHeldByTheCgroupAndThoseAboveIt) {
  // "/a/run-10" begins with the text "/a/run-1" yet is a sibling, so a bare prefix test would
  // wrongly hold it. The prefix has to end where the path ends or at a slash, as in
  // "/a/run-1/inner".
  const zarn_proc_dev::Cgroup run(-1, "/sys/fs/cgroup/a/run-1", "/a/run-1", "run-1");
  const zarn_proc_dev::Cgroup root(-1, "/sys/fs/cgroup", "/", "");
  const std::vector<std::pair<std::string, bool>> in_run{
      {"/a/run-1", true},   {"/a/run-1/inner", true}, {"/a/run-1/x/y", true},
      {"/a/run-10", false}, {"/a/run-", false},       {"/a", false},
      {"/", false},         {"/b/run-1", false},
  };
  for (const auto& [path, held] : in_run) EXPECT_EQ(run.holds_path(path), held) << path;
  // The root needs care of its own: adding a slash to its path, which works for "/a/run-1", would
  // give "//", and no path here begins with that.
  for (const std::string path : {"/", "/a", "/a/run-1"}) EXPECT_TRUE(root.holds_path(path)) << path;
}

// The name stands in parentheses but may itself hold spaces and parentheses, so fields can be
// counted only from the last ")". In the third case, counting from the first space or stopping at
// the first number would land inside the name.
TEST(ProcStat, GivesTheStartTimeWhateverTheNameHolds) {
  // Continues the line from field 11. The state letter after the name is field 3 and the 99 before
  // this text is field 10; seven zeros, 20, 0, 1 and 0 then fill fields 11 to 21, which leaves
  // 123584 as field 22, the start time.
  const std::string rest = " 0 0 0 0 0 0 0 20 0 1 0 123584 3133440 388 1844 1 2 3";
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases{
      {"21734 (cat) R 21732 21732 19180 0 -1 4194304 99" + rest, 123584},
      {"21734 (a) b (c) R 1 1 1 0 -1 4194304 99" + rest, 123584},
      {"21734 (x 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20)) R 1 1 1 0 -1 4194304 99" + rest, 123584},
      {"21734 () R 1 1 1 0 -1 4194304 99" + rest + "\n", 123584},
      {"21734 (cat) R 21732 21732 19180 0 -1 4194304 99 0 0 0 0 0 0 0 20 0 1 0", std::nullopt},
      {"21734 (cat) R 21732 21732 19180 0 -1 4194304 99 0 0 0 0 0 0 0 20 0 1 0 -5 1", std::nullopt},
      {"21734 (cat) R 21732  21732 19180 0 -1 4194304 99" + rest, std::nullopt},
      {"x (cat) R 21732 21732 19180 0 -1 4194304 99" + rest, std::nullopt},
      {"21734 cat R 21732 21732 19180 0 -1 4194304 99" + rest, std::nullopt},
  };
  for (const auto& [stat, start] : cases) EXPECT_EQ(zarn_proc_dev::start_time_in(stat), start) << stat;
  // The real file of this process, beside the made-up lines, so that the parser is also held to
  // what the running kernel writes.
  const auto own = zarn_proc_dev::start_time_of(getpid());
  ASSERT_TRUE(own) << own.error();
  EXPECT_GT(*own, 0u);
}

// A maker and its name must map to each other one to one. If "01" were read as 1, two different
// names would point to the same maker, so leading zeros, a pid of 0, empty parts, extra parts and
// trailing characters all give nothing.
TEST(ManagerCgroupNames, SayWhoMadeThemInOneWayOnly) {
  const zarn_proc_dev::ManagerIdentity maker{.pid_namespace = 4026531836, .pid = 1234, .start_time = 987654};
  EXPECT_EQ(zarn_proc_dev::manager_cgroup_name(maker), "zarn_proc_dev-4026531836-1234-987654");
  EXPECT_EQ(zarn_proc_dev::maker_of("zarn_proc_dev-4026531836-1234-987654"), maker);
  for (const char* name :
       {"zarn_proc_dev-1-2", "zarn_proc_dev-1-2-3-4", "zarn_proc_dev-01-2-3", "zarn_proc_dev-1-02-3",
        "zarn_proc_dev-1-0-3", "zarn_proc_dev-1--3", "zarn_proc_dev-1-2-", "zarn_proc_dev-1-2-3 ",
        "zarn_proc_dev-1-99999999999-3", "zarn_proc_dev--1-2-3", "other-1-2-3", "zarn_proc_dev-", "run-1"}) {
    EXPECT_EQ(zarn_proc_dev::maker_of(name), std::nullopt) << name;
  }
}

TEST(KernelNumbers, AreDigitsAlone) {
  // The largest 64-bit value, 2^64 - 1. The last text in the list below is one more, which must be
  // refused and not wrap round to 0.
  EXPECT_EQ(zarn_proc_dev::decimal("18446744073709551615"), 18446744073709551615u);
  EXPECT_EQ(zarn_proc_dev::pid_number("2147483647"), 2147483647);
  for (const char* text : {"", "+1", "-1", " 1", "1 ", "1\n", "0x1", "18446744073709551616"}) {
    EXPECT_EQ(zarn_proc_dev::decimal(text), std::nullopt) << text;
  }
  // A pid runs from 1 to 2147483647. Zero and negative numbers are refused because kill() takes
  // them to mean whole process groups.
  for (const char* text : {"0", "2147483648", "-5"}) EXPECT_EQ(zarn_proc_dev::pid_number(text), std::nullopt) << text;
}

// The lines of a file as for_each_line() gives them, or its errno.
std::expected<std::vector<std::string>, int> lines_of(const std::string& text, std::size_t longest) {
  zarn_test::TempDir dir;
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the file is read.
  std::ofstream(dir.path() / "file") << text;
  const int folder = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::vector<std::string> lines;
  const auto read = zarn_proc_dev::for_each_line(folder, "file", longest, [&lines](std::string_view line) {
    // Copied into a string, since a view only borrows the reader's bytes.
    lines.emplace_back(line);
    return true;
  });
  // Closed before the result is looked at, so that neither way out leaks the descriptor. The error
  // is already held in the result, whatever close() does to errno.
  close(folder);
  if (!read) return std::unexpected(read.error());
  return lines;
}

TEST(KernelFiles, AreReadWithinTheirBounds) {
  using Lines = std::vector<std::string>;
  // The bound is on the bytes of a line without its newline: "ccc" just fits in 3. Empty lines are
  // kept, and a last line needs no newline.
  EXPECT_EQ(lines_of("a\nbb\n\nccc", 3), (Lines{"a", "bb", "", "ccc"}));
  EXPECT_EQ(lines_of("a\nbbbb\nc\n", 3), std::unexpected(EOVERFLOW));
  // An overlong line is an error even when the file ends before any newline, and it is not handed
  // on cut short.
  EXPECT_EQ(lines_of("a\nbbbb", 3), std::unexpected(EOVERFLOW));
  EXPECT_EQ(lines_of(std::string(5000, 'x') + "\n", 4999), std::unexpected(EOVERFLOW));
  EXPECT_EQ(lines_of(std::string(5000, 'x') + "\ny", 5000), (Lines{std::string(5000, 'x'), "y"}));
  // Many short lines, however many reads they take.
  std::string many;
  // The file comes to 588,890 bytes while no line has more than 5 digits, so a bound of 8 passes
  // only if it applies to each line and not to the file. The final newline adds no empty line,
  // hence exactly 100,000.
  for (int line = 0; line < 100'000; ++line) many += std::to_string(line) + "\n";
  const auto all = lines_of(many, 8);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 100'000u);
  EXPECT_EQ(all->back(), "99999");
  EXPECT_EQ(lines_of("", 8), Lines{});

  zarn_test::TempDir dir;
  std::ofstream(dir.path() / "file") << std::string(10'000, 'x');
  const int folder = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Here the bound is on the whole file: exactly 10,000 bytes pass, and one byte less of room
  // gives EFBIG instead of the first 9,999 bytes.
  EXPECT_EQ(zarn_proc_dev::read_kernel_file(folder, "file", 10'000), std::string(10'000, 'x'));
  EXPECT_EQ(zarn_proc_dev::read_kernel_file(folder, "file", 9'999), std::unexpected(EFBIG));
  EXPECT_EQ(zarn_proc_dev::read_kernel_file(folder, "absent", 10), std::unexpected(ENOENT));
  close(folder);
}

}  // namespace
