/*
 * Mounts a FUSE file system whose server is this process, then leaves its requests unanswered.
 * mount_greeted_fuse opens the device, mounts and completes the FUSE_INIT exchange; SilentFolder
 * then starts a thread that reads and counts requests. release() ends that thread before it gives
 * up the device and the mount.
 */
#include "support/silent_folder.hpp"

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace zarn_test {

FuseMount mount_greeted_fuse(const std::filesystem::path& folder, const char* name) {
  FuseMount fuse;
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  // The returned copy keeps a device or mount already obtained, so the caller still has to undo
  // them after a failure.
  const auto fail = [&fuse](const char* what) {
    fuse.why_not = fmt::format("{}: {}", what, std::strerror(errno));
    return fuse;
  };
  fuse.device = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fuse.device < 0) return fail("/dev/fuse");
  // The fd option ties the mount to this open device; rootmode is octal, and 40000 marks the root
  // as a directory.
  const auto options = fmt::format("fd={},rootmode=40000,user_id=0,group_id=0", fuse.device);
  fuse.mounted = mount(name, folder.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  if (!fuse.mounted) return fail("mounting");
  // The kernel's first request is its greeting: answered, or nothing could wait.
  std::vector<char> buffer(256 * 1024);
  pollfd readable{.fd = fuse.device, .events = POLLIN, .revents = 0};
  if (poll(&readable, 1, 20000) != 1) return fail("waiting for FUSE_INIT");
  const ssize_t got = read(fuse.device, buffer.data(), buffer.size());
  fuse_in_header init{};
  fuse_init_in asked{};
  if (got < static_cast<ssize_t>(sizeof init + sizeof asked)) return fail("reading FUSE_INIT");
  std::memcpy(&init, buffer.data(), sizeof init);
  std::memcpy(&asked, buffer.data() + sizeof init, sizeof asked);
  if (init.opcode != FUSE_INIT) {
    fuse.why_not = fmt::format("the first request was {}, not FUSE_INIT", init.opcode);
    return fuse;
  }
  struct {
    fuse_out_header header;
    fuse_init_out init;
  } answer{};
  // The kernel matches an answer to its request by unique, and len must equal the bytes written.
  answer.header = {.len = sizeof answer, .error = 0, .unique = init.unique};
  answer.init.major = FUSE_KERNEL_VERSION;
  answer.init.minor = FUSE_KERNEL_MINOR_VERSION;
  answer.init.max_readahead = asked.max_readahead;
  answer.init.max_write = 4096;
  if (write(fuse.device, &answer, sizeof answer) != static_cast<ssize_t>(sizeof answer)) {
    return fail("answering FUSE_INIT");
  }
  return fuse;
}

SilentFolder::SilentFolder(std::filesystem::path folder) : folder_(std::move(folder)) {
  auto fuse = mount_greeted_fuse(folder_, "zarn_test_silent");
  device_ = fuse.device;
  mounted_ = fuse.mounted;
  why_not_ = std::move(fuse.why_not);
  // No thread starts after a failure; the destructor still closes and unmounts what was obtained.
  if (!why_not_.empty()) return;
  ready_ = true;
  taker_ = std::thread([this] { take_requests(); });
}

SilentFolder::~SilentFolder() { release(); }

void SilentFolder::take_requests() {
  std::vector<char> buffer(256 * 1024);
  while (!releasing_) {
    pollfd readable{.fd = device_, .events = POLLIN, .revents = 0};
    // The 50 ms limit lets the loop notice releasing_ even when no request arrives.
    if (poll(&readable, 1, 50) != 1) continue;
    if (read(device_, buffer.data(), buffer.size()) >= 0) {
      ++taken_;
    } else if (errno == ENODEV) {
      // ENODEV means the file system is no longer mounted, so no more requests can come.
      return;
    }
  }
}

void SilentFolder::release() {
  releasing_ = true;
  // The thread uses device_, so it must end before the descriptor is closed and reset.
  if (taker_.joinable()) taker_.join();
  if (device_ >= 0) close(device_);
  device_ = -1;
  // MNT_DETACH takes the folder out of the tree even while something still uses it.
  if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
  mounted_ = false;
}

}  // namespace zarn_test
