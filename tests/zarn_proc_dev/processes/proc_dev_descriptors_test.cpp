// zarn_proc_dev's own descriptors: sockets bound and reached through their
// folder's descriptor or their own, the folders of sockets found by
// descriptors, and the pipes of an action's output when descriptors
// run out.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "support/cases.hpp"
#include "support/descriptors.hpp"
#include "support/fake_process_manager.hpp"
#include "zarn_proc_dev/logs/action_log.hpp"
#include "zarn_proc_dev/logs/action_output.hpp"
#include "zarn_proc_dev/paths/private_folder.hpp"
#include "zarn_proc_dev/paths/unix_socket.hpp"
#include "zarn_proc_dev/processes/process.hpp"

namespace {

using zarn_test::PrintTo;

namespace fs = std::filesystem;

// One name tried twice, by bind_in and by connect_in, which must agree on `error`: a name refused
// for binding is refused with the same errno for connecting.
struct NameCase {
  const char* name;
  std::string socket;
  bool deep_folder;  // a folder whose path alone is too long for a socket address
  int error;         // 0: bound and reached
};

class SocketsInAFolder : public testing::TestWithParam<NameCase> {};

TEST_P(SocketsInAFolder, AreBoundAndReachedThroughItsDescriptor) {
  zarn_test::TempDir dir;
  fs::path folder = dir.path();
  if (GetParam().deep_folder) {
    // 120 characters are a legal file name but exceed the 107 that fit in a Unix socket address
    // before its terminating null, so a call that passed the full path would fail here whatever
    // the length of TMPDIR.
    folder /= std::string(120, 'd');
    fs::create_directory(folder);
  }
  const int folder_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder_fd, 0);
  // Taken before the call because a bind relative to a folder may have to enter it. The directory
  // belongs to the whole process, so it must be the same after success and after refusal; the last
  // check covers connect_in as well.
  const auto before = fs::current_path();
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const auto bound = zarn_proc_dev::bind_in(listener, folder_fd, GetParam().socket);
  EXPECT_EQ(fs::current_path(), before) << "the working directory is given back";
  if (GetParam().error == 0) {
    ASSERT_TRUE(bound) << bound.error();
    // Without listen the connection below would be refused. Nobody calls accept: the kernel
    // completes a stream connection as soon as it is queued, and a backlog of 1 has room for it.
    ASSERT_EQ(listen(listener, 1), 0);
    EXPECT_TRUE(fs::is_socket(folder / GetParam().socket));
    const auto connected = zarn_proc_dev::connect_in(folder_fd, GetParam().socket);
    ASSERT_TRUE(connected) << connected.error();
    close(*connected);
    EXPECT_EQ(zarn_proc_dev::connect_in(folder_fd, "absent").error(), ENOENT);
  } else {
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error(), GetParam().error);
    // No folder named "a" exists, so EINVAL for "a/rpc.sock", where a lookup would give ENOENT,
    // shows that the name is judged before it is looked up.
    EXPECT_EQ(zarn_proc_dev::connect_in(folder_fd, GetParam().socket).error(), GetParam().error);
  }
  EXPECT_EQ(fs::current_path(), before);
  close(listener);
  close(folder_fd);
}

// The address holds 108 bytes including the terminating null, hence the pair at the boundary: 107
// characters plus the null fit exactly, 108 do not. The limit applies to the name alone, which is
// why the deep folder still works.
INSTANTIATE_TEST_SUITE_P(Cases, SocketsInAFolder,
                         testing::Values(NameCase{"Short", "rpc.sock", false, 0},
                                         NameCase{"InAFolderBeyondTheAddressLimit", "rpc.sock", true, 0},
                                         NameCase{"Longest", std::string(107, 's'), false, 0},
                                         NameCase{"TooLong", std::string(108, 's'), false, ENAMETOOLONG},
                                         NameCase{"WithASlash", "a/rpc.sock", false, EINVAL},
                                         NameCase{"Empty", "", false, EINVAL}),
                         zarn_test::case_name);

TEST(SocketFile, IsReachedAsItselfThroughItsDescriptor) {
  zarn_test::TempDir dir;
  // Its path alone is too long for a socket address.
  const fs::path folder = dir.path() / std::string(120, 'd');
  fs::create_directory(folder);
  const int folder_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_TRUE(zarn_proc_dev::bind_in(listener, folder_fd, "rpc.sock"));
  ASSERT_EQ(listen(listener, 1), 0);
  // O_PATH gives a handle on the file itself without opening it, which a socket would refuse. The
  // handle stays with that file through the rename below, so connecting by the old name would fail
  // while connecting through it succeeds.
  const int file = openat(folder_fd, "rpc.sock", O_PATH | O_NOFOLLOW | O_CLOEXEC);
  ASSERT_GE(file, 0);
  // Whatever its name holds by then.
  fs::rename(folder / "rpc.sock", folder / "moved.sock");
  const auto connected = zarn_proc_dev::connect_to_file(file);
  ASSERT_TRUE(connected) << connected.error();
  close(*connected);
  close(listener);
  // Closing the listener leaves the socket file in place, so the descriptor still leads to a
  // socket, but with nobody listening: the error is ECONNREFUSED and not ENOENT.
  EXPECT_EQ(zarn_proc_dev::connect_to_file(file).error(), ECONNREFUSED);
  close(file);
  close(folder_fd);
}

// A non-empty `refusal` decides the case by itself and `folder` is then not looked at. Otherwise
// an empty `folder` means the test's folder itself.
struct PlaceCase {
  const char* name;
  std::function<void(const fs::path& dir)> arrange;  // in the test's folder
  std::string socket;                                // under it, unless empty
  std::string folder;                                // where it was found, under it; "-" when nothing is there
  std::string refusal;                               // {} stands for the test's folder
};

class SocketPlaces : public testing::TestWithParam<PlaceCase> {};

TEST_P(SocketPlaces, AreFoundWithoutMakingAnything) {
  zarn_test::TempDir dir;
  GetParam().arrange(dir.path());
  const auto& socket = GetParam().socket;
  // The empty path is passed as it is, since joining an empty string to the folder would give the
  // folder with a trailing slash, a different input.
  const auto place = zarn_proc_dev::find_socket_place(socket.empty() ? fs::path() : dir.path() / socket);
  if (!GetParam().refusal.empty()) {
    ASSERT_FALSE(place);
    // The pattern comes from the case, so it cannot be checked at compile time and needs
    // fmt::runtime. A refusal without {} leaves the argument unused, which fmt accepts.
    EXPECT_EQ(place.error(), fmt::format(fmt::runtime(GetParam().refusal), dir.path().string()));
    return;
  }
  ASSERT_TRUE(place) << place.error();
  if (GetParam().folder == "-") {
    // The result has three outcomes: an error for a refused path, success holding nothing when the
    // folder is missing, and success holding the place. A missing folder is thus no error.
    EXPECT_FALSE(place->has_value());
  } else {
    ASSERT_TRUE(place->has_value());
    const fs::path folder = GetParam().folder.empty() ? dir.path() : dir.path() / GetParam().folder;
    EXPECT_EQ((*place)->folder.path(), folder);
    // No case creates x.sock, so a place is found by its folder alone, whether or not the socket
    // exists yet.
    EXPECT_EQ((*place)->name, "x.sock");
    struct stat walked {};
    struct stat expected {};
    // The path could be right while the descriptor is open on something else, such as the link, so
    // the inode behind the descriptor is compared with that of the expected folder.
    ASSERT_EQ(fstat((*place)->folder.fd(), &walked), 0);
    ASSERT_EQ(stat(folder.c_str(), &expected), 0);
    EXPECT_EQ(walked.st_ino, expected.st_ino);
  }
  EXPECT_FALSE(fs::exists(dir.path() / "missing")) << "a folder was made";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SocketPlaces,
    testing::Values(
        PlaceCase{"InAFolder", [](const fs::path&) {}, "x.sock", "", ""},
        PlaceCase{"BehindOurSymlinkAtTheEnd",
                  [](const fs::path& dir) {
                    fs::create_directory(dir / "real");
                    // The relative target is resolved from the link's own folder. The case expects
                    // "real", so the reported path is the one behind the link.
                    fs::create_directory_symlink("real", dir / "link");
                  },
                  "link/x.sock", "real", ""},
        PlaceCase{"InAMissingFolder", [](const fs::path&) {}, "missing/deeper/x.sock", "-", ""},
        PlaceCase{"Empty", [](const fs::path&) {}, "", "", "refusing to use : the socket path must end in a file name"},
        PlaceCase{"WritableByOthers",
                  [](const fs::path& dir) {
                    fs::create_directory(dir / "open");
                    // Set separately because the mode given at creation is cut down by the umask;
                    // perms::all is the 0777 quoted in the refusal.
                    fs::permissions(dir / "open", fs::perms::all);
                  },
                  "open/x.sock", "", "refusing to use {}/open: a folder on its way is writable by others (mode 0777)"}),
    zarn_test::case_name);

using zarn_test::open_descriptors;

struct ExhaustionCase {
  const char* name;
  int free;           // descriptors left free
  const char* error;  // empty: the pipes are made
};

class OutputPipes : public testing::TestWithParam<ExhaustionCase> {};

TEST_P(OutputPipes, FailWithTheirReasonWhenDescriptorsRunOut) {
#if defined(__SANITIZE_ADDRESS__)
  // That build has UndefinedBehaviorSanitizer too, whose check of a virtual
  // call tests memory through a pipe of its own: it cannot while none is left.
  if (*GetParam().error != '\0') GTEST_SKIP() << "the sanitizer itself needs free descriptors";
#endif
  zarn_test::TempDir dir;
  const int folder_fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder_fd, 0);
  boost::asio::io_context io;
  // Its reactor made now, as in a server that runs: not out of the few descriptors left.
  const boost::asio::posix::stream_descriptor reactor_made(io);
  const zarn_proc_dev::ActionLogs logs(folder_fd);
  // Taken once everything the test itself needs is open. It serves both to compute the limit and,
  // at the end, to detect a leak.
  const auto held = open_descriptors();
  // The soft limit that leaves exactly `free` descriptors.
  int limit = 0;
  // The limit is one above the highest number allowed, so the loop runs just past the first free
  // number too many and then steps back. With 0 to 3 and 5 held and `free` 1, it counts 4 and 6,
  // stops at 7 and steps back to 6: of the numbers below 6 just 4 is free.
  for (int found = 0; found <= GetParam().free; ++limit) {
    if (!held.contains(limit)) ++found;
  }
  --limit;
  rlimit given{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &given), 0);
  rlimit lowered = given;
  // The hard limit stays as it was, so the soft one can be raised again without privileges.
  lowered.rlim_cur = static_cast<rlim_t>(limit);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  {
    // A failed ASSERT returns from the test at once, so the limit is restored by a destructor;
    // otherwise later tests in the process would run short. Leaving the block also destroys
    // `output`, before the descriptors are compared.
    struct Restore {
      const rlimit& given;
      ~Restore() { setrlimit(RLIMIT_NOFILE, &given); }
    } restore{given};
    auto output = zarn_proc_dev::ActionOutput::open(io.get_executor(), logs, "x");
    if (*GetParam().error == '\0') {
      ASSERT_TRUE(output) << output.error();
      // A pipe end numbered 0 to 2 would collide with the standard streams when a program is given
      // its own.
      EXPECT_GT(output->stdout_fd(), STDERR_FILENO);
      EXPECT_GT(output->stderr_fd(), STDERR_FILENO);
    } else {
      ASSERT_FALSE(output);
      EXPECT_EQ(output.error(), GetParam().error);
    }
  }
  EXPECT_EQ(open_descriptors(), held) << "a descriptor was left open";
  close(folder_fd);
}

// The log takes one descriptor and each pipe two. With 1 free the log uses it up and the first
// pipe fails; with 3 the log and the first pipe use them all and the second fails, so what was
// already open must be closed again.
INSTANTIATE_TEST_SUITE_P(
    Cases, OutputPipes,
    testing::Values(ExhaustionCase{"NoneForTheLog", 0, "cannot open its log x.log: Too many open files (os error 24)"},
                    ExhaustionCase{"NoneForAPipe", 1, "cannot create a pipe: Too many open files (os error 24)"},
                    ExhaustionCase{"NoneForTheSecondPipe", 3,
                                   "cannot create a pipe: Too many open files (os error 24)"},
                    ExhaustionCase{"Enough", 8, ""}),
    zarn_test::case_name);

// A program that cannot be given /dev/null as its standard input, here for
// a descriptor limit that leaves no number for it, is not started without.
TEST(Spawn, FailsWhenTheProgramCannotGetItsStandardStreams) {
  int output[2];
  ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // This limit goes into the launch and is not set on the test's own process. A limit of 3 allows
  // numbers 0 to 2, so opening /dev/null has none left.
  limit.rlim_cur = 3;  // 0 to 2 are taken
  zarn_proc_dev::Launch launch;
  launch.argv = {"/bin/true"};
  launch.stdout_fd = launch.stderr_fd = output[1];
  launch.descriptor_limit = limit;
  const auto child = zarn_proc_dev::spawn(launch);
  close(output[0]);
  close(output[1]);
  // Reaps a program that started against expectation, before the assertion below returns from the
  // test and leaves a zombie.
  if (child) waitpid(child->pid, nullptr, 0);
  ASSERT_FALSE(child) << "started anyway";
  EXPECT_EQ(child.error(), "cannot give /bin/true its standard streams: Too many open files");
}

}  // namespace
