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

SilentFolder::SilentFolder(std::filesystem::path folder) : folder_(std::move(folder)) {
  std::error_code ignored;
  std::filesystem::create_directories(folder_, ignored);
  const auto fail = [this](const char* what) { why_not_ = fmt::format("{}: {}", what, std::strerror(errno)); };
  device_ = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (device_ < 0) {
    fail("/dev/fuse");
    return;
  }
  const auto options = fmt::format("fd={},rootmode=40000,user_id=0,group_id=0", device_);
  mounted_ = mount("zarn_test_silent", folder_.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  if (!mounted_) {
    fail("mounting");
    return;
  }
  // The kernel's first request is its greeting: answered, or nothing could wait.
  std::vector<char> buffer(256 * 1024);
  pollfd readable{.fd = device_, .events = POLLIN, .revents = 0};
  if (poll(&readable, 1, 20000) != 1) {
    fail("waiting for FUSE_INIT");
    return;
  }
  const ssize_t got = read(device_, buffer.data(), buffer.size());
  fuse_in_header init{};
  fuse_init_in asked{};
  if (got < static_cast<ssize_t>(sizeof init + sizeof asked)) {
    fail("reading FUSE_INIT");
    return;
  }
  std::memcpy(&init, buffer.data(), sizeof init);
  std::memcpy(&asked, buffer.data() + sizeof init, sizeof asked);
  if (init.opcode != FUSE_INIT) {
    why_not_ = fmt::format("the first request was {}, not FUSE_INIT", init.opcode);
    return;
  }
  struct {
    fuse_out_header header;
    fuse_init_out init;
  } answer{};
  answer.header = {.len = sizeof answer, .error = 0, .unique = init.unique};
  answer.init.major = FUSE_KERNEL_VERSION;
  answer.init.minor = FUSE_KERNEL_MINOR_VERSION;
  answer.init.max_readahead = asked.max_readahead;
  answer.init.max_write = 4096;
  if (write(device_, &answer, sizeof answer) != static_cast<ssize_t>(sizeof answer)) {
    fail("answering FUSE_INIT");
    return;
  }
  ready_ = true;
  taker_ = std::thread([this] { take_requests(); });
}

SilentFolder::~SilentFolder() { release(); }

void SilentFolder::take_requests() {
  std::vector<char> buffer(256 * 1024);
  while (!releasing_) {
    pollfd readable{.fd = device_, .events = POLLIN, .revents = 0};
    if (poll(&readable, 1, 50) != 1) continue;
    if (read(device_, buffer.data(), buffer.size()) >= 0) {
      ++taken_;
    } else if (errno == ENODEV) {
      return;
    }
  }
}

void SilentFolder::release() {
  releasing_ = true;
  if (taker_.joinable()) taker_.join();
  if (device_ >= 0) close(device_);
  device_ = -1;
  if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
  mounted_ = false;
}

}  // namespace zarn_test
