// zarn_proc_dev's way to its socket: what another user may have put there is
// refused, what root and we put there is followed, and the socket is removed
// where it was made, whatever the path leads to by then.
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/cases.hpp"
#include "support/fake_process_manager.hpp"
#include "support/process.hpp"
#include "support/raw_client.hpp"
#include "support/rpc_messages.hpp"

namespace {

using zarn_test::PrintTo;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;

// The default socket when HOME is unset, in a private /tmp of its own: a
// fresh tmpfs in a mount namespace of this test alone.
struct DefaultCase {
  const char* name;
  // Pasted into the script while `set -e` is on: a command that fails ends the script before the
  // server starts, and the missing status line then fails the test. Relative names such as `real`
  // land in the new /tmp.
  const char* arrange;  // shell commands, run as root in that /tmp first
  bool listens;
  const char* said;     // what standard error tells
  // Compared as a whole, so the lines must stand in the order of `sort` and end in a newline. A
  // symbolic link is listed as itself, with mode 777.
  const char* folders;  // what is under /tmp afterwards: path, mode and owner
};

class DefaultSocketUnderTmp : public testing::TestWithParam<DefaultCase> {};

TEST_P(DefaultSocketUnderTmp, CannotBeRedirectedByAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace and files of another user";
  // `set +e` comes before the server starts, since a refused start gives `wait` a status of 1,
  // which would otherwise end the script before it prints anything. The loop looks up to 400
  // times, 0.05 s apart, so for about 20 s, and leaves early when either socket is there or the
  // server has ended. fmt reads this text, so a literal brace added to it would have to be
  // doubled.
  const DefaultCase& c = GetParam();
  // Started in the background, ended with SIGTERM once its socket is there.
  const std::string script = fmt::format(
      R"(set -e
# The program and the sanitizer's suppressions, still at hand once /tmp is
# covered: the checkout may lie under it.
exec 3<"$0"
if [ -n "$1" ]; then exec 4<"$1"; fi
mount -t tmpfs -o mode=1777 tmpfs /tmp
cd /tmp
{}
set +e
/proc/self/fd/3 & server=$!
for i in $(seq 400); do
  [ -S /tmp/real/var/sockets/zarn_proc/rpc.sock ] || [ -S /tmp/zarn/var/sockets/zarn_proc/rpc.sock ] && break
  kill -0 $server 2>/dev/null || break
  sleep 0.05
done
kill -TERM $server 2>/dev/null
wait $server
echo "status $?"
find /tmp -mindepth 1 -printf '%p %m %U\n' | sort)",
      c.arrange);
  zarn_test::ProcessOptions options;
  options.env["HOME"] = std::nullopt;
  // The script opens the suppressions as descriptor 4 before the mount hides them, and the server
  // inherits that descriptor. The path therefore has to go through /proc/self/fd, not through the
  // file's own name.
  const auto suppressions = zarn_test::tsan_suppressions_at("/proc/self/fd/4");
  if (suppressions) options.env["TSAN_OPTIONS"] = suppressions->options;
  // What follows the script becomes its `$0` (the program) and `$1` (the suppressions, empty when
  // there are none). Private propagation keeps the tmpfs from being mounted over /tmp outside this
  // namespace.
  const auto result = zarn_test::run_process("/usr/bin/unshare",
                                             {"--mount", "--propagation", "private", "/bin/sh", "-c", script,
                                              ZARN_PROC_DEV, suppressions ? suppressions->file : ""},
                                             options);
  ASSERT_FALSE(result.timed_out) << result.err;
  EXPECT_THAT(result.err, HasSubstr(c.said));
  // A server that SIGTERM killed outright would give 143 (128 + 15), so status 0 also shows that
  // it handled the signal and ended by itself.
  const std::string status = c.listens ? "status 0\n" : "status 1\n";
  // The server shares the script's standard output, so anything it printed there would fail this
  // too. Where it listened, the list names no rpc.sock: the socket has to be gone after the stop.
  EXPECT_EQ(result.out, status + c.folders) << result.err;
}

// `chown -h` gives the link itself to uid 65534; without it the owner of the target would change.
// In the refused cases the list holds just what was arranged, which shows that nothing was made
// before the refusal.
INSTANTIATE_TEST_SUITE_P(
    Cases, DefaultSocketUnderTmp,
    testing::Values(DefaultCase{"AnotherUsersSymlinkToTmp", "ln -s /tmp /tmp/zarn; chown -h 65534:65534 /tmp/zarn",
                                false,
                                "zarn_proc_dev: refusing to use /tmp/zarn: it is a symbolic link of uid 65534, who "
                                "could point it elsewhere\n",
                                "/tmp/zarn 777 65534\n"},
                    DefaultCase{"AnotherUsersSymlinkToAFolderOfRoot",
                                "mkdir -m 0755 real; ln -s /tmp/real /tmp/zarn; chown -h 65534:65534 /tmp/zarn", false,
                                "zarn_proc_dev: refusing to use /tmp/zarn: it is a symbolic link of uid 65534, who "
                                "could point it elsewhere\n",
                                "/tmp/real 755 0\n/tmp/zarn 777 65534\n"},
                    DefaultCase{"AnotherUsersFolder", "mkdir zarn; chown 65534:65534 zarn", false,
                                "zarn_proc_dev: refusing to use /tmp/zarn: a folder on its way, owned by uid 65534, "
                                "could be swapped by that user\n",
                                "/tmp/zarn 755 65534\n"},
                    DefaultCase{"NothingThere", "", true, "logs in /tmp/zarn/var/sockets/zarn_proc/state\n",
                                "/tmp/zarn 700 0\n/tmp/zarn/var 700 0\n/tmp/zarn/var/sockets 700 0\n"
                                "/tmp/zarn/var/sockets/zarn_proc 700 0\n/tmp/zarn/var/sockets/zarn_proc/state 700 0\n"},
                    DefaultCase{"RootsSymlinkIsFollowed", "mkdir -m 0755 real; ln -s real /tmp/zarn", true,
                                "logs in /tmp/real/var/sockets/zarn_proc/state\n",
                                "/tmp/real 755 0\n/tmp/real/var 700 0\n/tmp/real/var/sockets 700 0\n"
                                "/tmp/real/var/sockets/zarn_proc 700 0\n/tmp/real/var/sockets/zarn_proc/state 700 0\n"
                                "/tmp/zarn 777 0\n"}),
    zarn_test::case_name);

// Ways to the socket made in the test's own folder, given with --socket.
struct WayCase {
  const char* name;
  std::function<void(const fs::path& dir)> arrange;  // dir is the test's folder
  // Joined to dir without being normalized, so a `..` in it reaches the server as written.
  const char* socket;                                // under dir
  // Used as a format string: with dir at /tmp/t, `{}/a: too many` becomes `/tmp/t/a: too many`.
  const char* refusal;                               // {} stands for dir; empty when it listens
  // Read just where the server listens, so the refused cases leave it out.
  const char* made = "";                             // the state folder it made, under dir
};

class WaysToTheSocket : public testing::TestWithParam<WayCase> {};

// Just the HTTP status of the answer is checked, so it does not matter that no service x was
// registered.
const std::string status_request = zarn_test::rpc_request(zarn_proc_sdk::methods::service_status, {.name = "x"}, 1);

TEST_P(WaysToTheSocket, AreWalkedWithoutTrustingOthers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
  zarn_test::TempDir dir;
  // A failed ASSERT inside make or link returns from that helper alone: the test is marked as
  // failed but still goes on to start the server.
  GetParam().arrange(dir.path());
  const std::string socket = (dir.path() / GetParam().socket).string();
  const std::string refusal = fmt::format(fmt::runtime(GetParam().refusal), dir.path().string());
  if (refusal.empty()) {
    const auto output = dir.path() / "server.out";
    // Declared after dir, so it is destroyed before the folder that holds its socket and its
    // output.
    zarn_test::Background server(ZARN_PROC_DEV, {"--socket", socket}, {}, output.string());
    ASSERT_TRUE(zarn_test::wait_for_socket(socket, 20s)) << zarn_test::read_file(output.string());
    // Signalled once it has answered, while it waits in its loop: under
    // ThreadSanitizer a signal that comes before the loop runs can be lost.
    EXPECT_THAT(zarn_test::raw_exchange(socket, zarn_test::rpc_post(status_request)), HasSubstr("200 OK"));
    // This is a wait status, not an exit code, hence the macros: a server killed by the signal
    // must not pass for one that exited with 0.
    const int status = server.stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << zarn_test::read_file(output.string());
    // The server names the path as it was given, with the symbolic links still in it, not the
    // folder they lead to.
    EXPECT_THAT(zarn_test::read_file(output.string()), HasSubstr("zarn_proc_dev: listening on " + socket));
    EXPECT_TRUE(fs::is_directory(dir.path() / GetParam().made)) << GetParam().made;
  } else {
    // No signal is sent here: the server has to end by itself. Its standard error is compared as a
    // whole, so one more line would fail the test.
    const auto result = zarn_test::run_process(ZARN_PROC_DEV, {"--socket", socket});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "zarn_proc_dev: " + refusal + "\n");
  }
}

// Makes a folder of exactly this mode, with owner as both its user and its group. The mode is set
// by chmod because mkdir applies the umask: under 022, 01777 would come out as 01755, and the
// folder would no longer be open to other users.
void make(const fs::path& path, mode_t mode, uid_t owner = 0) {
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
  ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
}

// The target is stored as given and need not exist yet; a relative one is resolved from the folder
// that holds the link. lchown changes the link's own owner, where chown would follow it, and fail
// on one that leads nowhere yet.
void link(const fs::path& target, const fs::path& at, uid_t owner = 0) {
  ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0);
  ASSERT_EQ(lchown(at.c_str(), owner, owner), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaysToTheSocket,
    testing::Values(
        WayCase{"AnotherUsersSymlinkInAStickyFolder",
                [](const fs::path& dir) {
                  // The sticky bit stops users from replacing each other's entries, but the owner
                  // of a link can still replace that link, so a shared folder of root does not
                  // make it acceptable.
                  make(dir / "shared", 01777);
                  make(dir / "mine", 0700);
                  link(dir / "mine", dir / "shared" / "zarn", 65534);
                },
                "shared/zarn/zarn_proc/rpc.sock",
                "refusing to use {}/shared/zarn: it is a symbolic link of uid 65534, who could point it elsewhere"},
        WayCase{"AnotherUsersSymlinkAtTheEndOfOurs",
                [](const fs::path& dir) {
                  make(dir / "shared", 01777);
                  make(dir / "mine", 0700);
                  // The way goes from ours to shared/theirs to mine. Both ends belong to root and
                  // just the link between them does not, so checking the first link and the final
                  // folder would miss it.
                  link(dir / "shared" / "theirs", dir / "ours");
                  link(dir / "mine", dir / "shared" / "theirs", 65534);
                },
                "ours/zarn_proc/rpc.sock",
                "refusing to use {}/shared/theirs: it is a symbolic link of uid 65534, who could point it elsewhere"},
        WayCase{"FolderOfAnotherUserBehindOurSymlink",
                [](const fs::path& dir) {
                  // Mode 0755 keeps others from writing here, but the owner can still rename what
                  // is inside, so the owner counts and not the mode alone.
                  make(dir / "theirs", 0755, 65534);
                  link("theirs", dir / "ours");
                },
                "ours/zarn_proc/rpc.sock",
                "refusing to use {}/theirs: a folder on its way, owned by uid 65534, could be swapped by that user"},
        WayCase{"SymlinksInALoop",
                [](const fs::path& dir) {
                  // Each link leads to the other, so following them never reaches a folder, and
                  // the walk ends by giving up.
                  link("b", dir / "a");
                  link("a", dir / "b");
                },
                "a/zarn_proc/rpc.sock", "refusing to use {}/a: too many symbolic links on the way"},
        WayCase{"SocketFolderOfRootIsASymlink",
                [](const fs::path& dir) {
                  // Link and target both belong to root, yet this is refused: links of root are
                  // followed on the way, but the folder that holds the socket must not be one
                  // itself.
                  make(dir / "mine", 0700);
                  link(dir / "mine", dir / "zarn_proc");
                },
                "zarn_proc/rpc.sock", "refusing to use {}/zarn_proc: it is a symbolic link"},
        WayCase{"AFileOnTheWay", [](const fs::path& dir) { std::ofstream(dir / "plain") << "x"; },
                "plain/zarn_proc/rpc.sock", "refusing to use {}/plain: it is not a directory"},
        WayCase{"SocketPathEndsInAFolder", [](const fs::path&) {}, "zarn_proc/..",
                "refusing to use {}/zarn_proc/..: the socket path must end in a file name"},
        WayCase{"OurSymlinksAreFollowedDotDotAfterThem",
                [](const fs::path& dir) {
                  make(dir / "deep", 0700);
                  make(dir / "deep" / "er", 0700);
                  link(dir / "deep" / "er", dir / "abs");
                  // `..` has to be applied after abs is followed: rel leads to abs/.., that is
                  // deep/er/.., which is deep, so the state folder is deep/zarn_proc/state.
                  // Striking out `abs/..` as text would give zarn_proc/state right under dir.
                  link("abs/..", dir / "rel");
                },
                "rel/zarn_proc/rpc.sock", "", "deep/zarn_proc/state"}),
    zarn_test::case_name);

// Clients reach the socket by its path: one that fills a socket address
// without room for its terminating zero is refused, though the manager binds
// it through its folder.
TEST(SocketPath, OfAFullSocketAddressIsRefused) {
  zarn_test::TempDir dir;
  const std::string folder = (dir.path() / "zarn_proc").string() + "/";
  // The subtraction below is unsigned: a folder longer than the address would wrap around to a
  // huge count of letters.
  ASSERT_LT(folder.size(), sizeof(sockaddr_un{}.sun_path));
  // Fills sun_path to its last byte. With the 108 bytes it has on Linux, a folder of 30 characters
  // is followed by 78 letters, and no byte is left for the zero.
  const std::string socket = folder + std::string(sizeof(sockaddr_un{}.sun_path) - folder.size(), 's');
  const auto result = zarn_test::run_process(ZARN_PROC_DEV, {"--socket", socket});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, "zarn_proc_dev: socket path " + socket + " is too long\n");
}

TEST(SocketFile, IsRemovedWhereItWasMadeWhateverThePathLeadsToBy) {
  zarn_test::TempDir dir;
  const fs::path first = dir.path() / "a" / "zarn_proc";
  zarn_test::Background server(ZARN_PROC_DEV, {"--socket", (first / "rpc.sock").string()}, {},
                               (dir.path() / "out").string());
  // The folder may be renamed only once the socket is in it; earlier, the server could still be
  // making its way there.
  ASSERT_TRUE(zarn_test::wait_for_socket((first / "rpc.sock").string()));
  // The path now leads to a file of the same name that is not ours to remove.
  fs::rename(dir.path() / "a", dir.path() / "b");
  // The rename took a away, so this makes both a and a/zarn_proc anew, and first now names a
  // different folder from the one the server bound in.
  fs::create_directories(first);
  { std::ofstream(first / "rpc.sock") << "someone else's\n"; }
  EXPECT_EQ(server.stop(SIGTERM), 0);
  // A removal by the path given at the start would delete this file and leave the socket behind in
  // b, so the checks look at both places.
  EXPECT_TRUE(fs::exists(first / "rpc.sock"));
  EXPECT_EQ(zarn_test::read_file((first / "rpc.sock").string()), "someone else's\n");
  EXPECT_FALSE(fs::exists(dir.path() / "b" / "zarn_proc" / "rpc.sock"));
}

}  // namespace
