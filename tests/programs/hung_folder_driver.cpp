// Runs a program beside a folder that never answers: in a mount namespace of
// its own, a FUSE file system is mounted on the folder and none of its
// requests is ever read, so whatever looks into it waits (until killed) for
// as long as the program, which holds the device open, runs. Needs root.
//
//   hung_folder_driver FOLDER PROGRAM [ARGUMENTS...]
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: hung_folder_driver FOLDER PROGRAM [ARGUMENTS...]\n");
    return 2;
  }
  const auto fail = [](const char* what) {
    std::fprintf(stderr, "hung_folder_driver: %s: %s\n", what, std::strerror(errno));
    return 1;
  };
  if (unshare(CLONE_NEWNS) != 0) return fail("unshare");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("making mounts private");
  // Not close-on-exec: the program keeps the device, and no one reads it.
  const int fuse = open("/dev/fuse", O_RDWR);
  if (fuse < 0) return fail("/dev/fuse");
  const std::string options = "fd=" + std::to_string(fuse) + ",rootmode=40000,user_id=0,group_id=0";
  if (mount("hung", argv[1], "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) return fail("mounting");
  execv(argv[2], argv + 2);
  return fail(argv[2]);
}
