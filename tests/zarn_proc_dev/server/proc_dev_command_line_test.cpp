// What zarn_proc_dev refuses before it serves, ending with one line on
// standard error: usage errors on its command line (status 2) and folders
// of its socket that are not safely ours (status 1, left as they were).
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/cases.hpp"
#include "support/fake_process_manager.hpp"
#include "support/process.hpp"

namespace {

using zarn_test::PrintTo;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A command line and the complaint it must earn. The message leaves out the program's name and the
// usage lines, which the test adds.
struct UsageCase {
  const char* name;
  std::vector<std::string> arguments;
  std::string message;  // before the usage line
};

class UsageErrors : public testing::TestWithParam<UsageCase> {};

TEST_P(UsageErrors, EndWithStatusTwo) {
  zarn_test::TempDir dir;
  zarn_test::ProcessOptions options;
  // The socket is named through the environment so that the case's arguments are the whole command
  // line. Its folder "s" is not made here, so finding it afterwards would mean that the program
  // had got as far as preparing its socket.
  options.env["ZARN_PROC_SOCKET"] = (dir.path() / "s" / "rpc.sock").string();
  // A run that wrongly accepts its arguments would go on serving; the limit ends it.
  options.timeout = 10s;
  const auto run = zarn_test::run_process(ZARN_PROC_DEV, GetParam().arguments, options);
  EXPECT_EQ(run.exit_status, 2) << run.out << run.err;
  EXPECT_EQ(run.out, "");
  // Compared whole, so a second complaint or a stray log line fails the case too.
  EXPECT_EQ(run.err, "zarn_proc_dev: " + GetParam().message +
                         "\nUsage: zarn_proc_dev [OPTIONS]\nTry 'zarn_proc_dev --help' for more information.\n");
  EXPECT_FALSE(fs::exists(dir.path() / "s")) << "it went on to listen";
}

// Sign, range and form are told apart. "-99999999999999999999" does not fit in 64 bits, yet it is
// reported as negative and not as out of range; 9223372036854775808 is 2^63, one more than the
// largest value allowed. "--socket=" counts as a missing value, while a separate empty argument is
// a value that is refused for being empty. A "-V" after an unknown option does not hide the
// mistake.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsageErrors,
    testing::Values(
        UsageCase{"UnknownOption", {"--bogus"}, "The following argument was not expected: --bogus"},
        UsageCase{"ArgumentsInTheOrderGiven", {"a", "b", "c"}, "The following arguments were not expected: a b c"},
        UsageCase{"NegativeStartupGrace", {"--startup-grace", "-1"}, "--startup-grace: must be 0 or more"},
        UsageCase{"NegativeStartupGraceJoined", {"--startup-grace=-5"}, "--startup-grace: must be 0 or more"},
        UsageCase{"HugeNegativeStartupGrace",
                  {"--startup-grace", "-99999999999999999999"},
                  "--startup-grace: must be 0 or more"},
        UsageCase{"StartupGraceOutOfRange",
                  {"--startup-grace", "9223372036854775808"},
                  "--startup-grace: must be at most 9223372036854775807"},
        UsageCase{"FractionalStartupGrace",
                  {"--startup-grace", "1.5"},
                  "--startup-grace: must be a whole number of milliseconds"},
        UsageCase{"StartupGraceWithUnit",
                  {"--startup-grace", "200ms"},
                  "--startup-grace: must be a whole number of milliseconds"},
        UsageCase{"StartupGraceWithoutValue", {"--startup-grace"}, "--startup-grace: 1 required MS missing"},
        UsageCase{"SocketWithoutValue", {"--socket"}, "--socket: 1 required PATH missing"},
        UsageCase{"EmptySocket", {"--socket="}, "--socket: 1 required PATH missing"},
        UsageCase{"EmptySocketApart", {"--socket", ""}, "--socket: must not be empty"},
        UsageCase{"UnknownOptionBeforeVersion", {"--bogus", "-V"}, "The following argument was not expected: --bogus"},
        // A flag takes no value, not even an empty one or "true".
        UsageCase{"HelpGivenAValue", {"--help=true"}, "--help: the option takes no value"},
        UsageCase{"VersionGivenEmptyValue", {"--version="}, "--version: the option takes no value"},
        UsageCase{"ShortVersionGivenAValue", {"-V=1"}, "-V: the option takes no value"}),
    zarn_test::case_name);

// Folders that are not ours, made before zarn_proc_dev starts.
struct FolderCase {
  const char* name;
  // Giving a folder to another user takes root, and the messages of most such cases also name us
  // as uid 0, which holds only then.
  bool needs_root;
  std::function<void(const fs::path& run)> arrange;  // run/ exists, mode 0700
  // A format string whose {} stands for the path of run/, known only once the temporary folder is
  // made. That is why the test formats it with fmt::runtime().
  std::string refusal;
};

class UntrustedFolders : public testing::TestWithParam<FolderCase> {};

// The mode, owner and entries of every folder under `root`, to see that nothing changed.
std::string snapshot(const fs::path& root) {
  std::string text;
  // Links to folders are listed but not entered, which is the iterator's default, so "elsewhere"
  // is described once, under its own path.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat info {};
    // lstat() describes a link itself and not its target. As st_mode also holds the file type, a
    // link replaced by a real folder would change the text.
    lstat(entry.path().c_str(), &info);
    text += fmt::format("{} {:o} {}\n", entry.path().string(), info.st_mode, info.st_uid);
  }
  return text;
}

TEST_P(UntrustedFolders, AreRefusedAndLeftAlone) {
  if (GetParam().needs_root && geteuid() != 0) GTEST_SKIP() << "needs root to make folders of another user";
  zarn_test::TempDir dir;
  const fs::path run = dir.path() / "run";
  // The starting point is in order: run/ is ours and closed to others, so a refusal comes from
  // what the case arranges next.
  ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
  const fs::path elsewhere = dir.path() / "elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
  GetParam().arrange(run);
  // Taken after the case has arranged its folders and before the program starts, so that any
  // difference later is the program's doing. It covers the whole temporary folder, so something
  // written through a link into "elsewhere" would show as well.
  const std::string before = snapshot(dir.path());
  const auto socket_path = run / "zarn_proc" / "rpc.sock";
  zarn_test::ProcessOptions options;
  options.timeout = 10s;  // one that went on to listen
  const auto result = zarn_test::run_process(ZARN_PROC_DEV, {"--socket", socket_path.string()}, options);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, "zarn_proc_dev: " + fmt::format(fmt::runtime(GetParam().refusal), run.string()) + "\n");
  EXPECT_EQ(snapshot(dir.path()), before);
}

// Makes a folder with exactly this mode and, if asked, another owner. An owner and group of 0 mean
// that it stays with whoever runs the test, so cases without a chown need no root. It returns void
// because the ASSERT macros need that.
void make(const fs::path& path, mode_t mode, uid_t owner = 0, gid_t group = 0) {
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  // mkdir() takes the umask off the mode it is given: with a umask of 022, 0770 would come out as
  // 0750, and the group-writable case would have nothing to refuse. chmod() is not subject to the
  // umask.
  ASSERT_EQ(chmod(path.c_str(), mode), 0);  // the test's own folders
  if (owner != 0 || group != 0) {
    ASSERT_EQ(chown(path.c_str(), owner, group), 0);
  }
}

// The cases walk the way to the socket: its own folder, the "state" folder within it, and run/
// above it. Sharing our group does not excuse a foreign owner, nor does the sticky bit excuse a
// socket folder that all may write to. In the last case run/ keeps mode 0700, so its owner alone
// is the reason: whoever owns a folder can rename or replace what lies in it.
INSTANTIATE_TEST_SUITE_P(
    Cases, UntrustedFolders,
    testing::Values(
        FolderCase{"SocketFolderOfAnotherUser", true,
                   [](const fs::path& run) { make(run / "zarn_proc", 0700, 65534, 65534); },
                   "refusing to use {}/zarn_proc: it is owned by uid 65534, not by us (uid 0)"},
        FolderCase{"SocketFolderOfAnotherUserInOurGroup", true,
                   [](const fs::path& run) { make(run / "zarn_proc", 0700, 65534, 0); },
                   "refusing to use {}/zarn_proc: it is owned by uid 65534, not by us (uid 0)"},
        FolderCase{"GroupWritableSocketFolder", false, [](const fs::path& run) { make(run / "zarn_proc", 0770); },
                   "refusing to use {}/zarn_proc: its group or others may write to it (mode 0770)"},
        FolderCase{"WorldWritableStickySocketFolder", false,
                   [](const fs::path& run) { make(run / "zarn_proc", 01777); },
                   "refusing to use {}/zarn_proc: its group or others may write to it (mode 1777)"},
        FolderCase{"SocketFolderIsASymlink", false,
                   [](const fs::path& run) {
                     // The target is a real folder of ours with mode 0755, so nothing but the link
                     // itself can be the reason for the refusal.
                     fs::create_directory_symlink(run.parent_path() / "elsewhere", run / "zarn_proc");
                   },
                   "refusing to use {}/zarn_proc: it is a symbolic link"},
        FolderCase{"StateIsASymlink", false,
                   [](const fs::path& run) {
                     // The socket's folder is made properly here, so that its checks pass and the
                     // one on "state" is reached.
                     make(run / "zarn_proc", 0700);
                     fs::create_directory_symlink(run.parent_path() / "elsewhere", run / "zarn_proc" / "state");
                   },
                   "refusing to use {}/zarn_proc/state: it is a symbolic link"},
        FolderCase{"StateOfAnotherUser", true,
                   [](const fs::path& run) {
                     make(run / "zarn_proc", 0700);
                     make(run / "zarn_proc" / "state", 0700, 65534, 65534);
                   },
                   "refusing to use {}/zarn_proc/state: it is owned by uid 65534, not by us (uid 0)"},
        FolderCase{"StateOfAnotherUserInOurGroup", true,
                   [](const fs::path& run) {
                     // Only the inner folder has the foreign owner, which is why the message must
                     // name "state" and not the folder around it.
                     make(run / "zarn_proc", 0700);
                     make(run / "zarn_proc" / "state", 0700, 65534, 0);
                   },
                   "refusing to use {}/zarn_proc/state: it is owned by uid 65534, not by us (uid 0)"},
        FolderCase{"WorldWritableFolderAbove", false,
                   [](const fs::path& run) { ASSERT_EQ(chmod(run.c_str(), 0777), 0); },
                   "refusing to use {}: a folder on its way is writable by others (mode 0777)"},
        FolderCase{"FolderAboveOfAnotherUser", true,
                   [](const fs::path& run) { ASSERT_EQ(chown(run.c_str(), 65534, 65534), 0); },
                   "refusing to use {}: a folder on its way, owned by uid 65534, could be swapped by that user"}),
    zarn_test::case_name);

}  // namespace
