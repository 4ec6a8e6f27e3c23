#pragma once

// A folder that never answers: a FUSE file system served by the test, which
// answers the kernel's first request and then takes every request without
// ever answering it. Whatever looks into the folder waits in the kernel,
// where not even SIGKILL ends it (the request has been taken), until the
// folder is released. Needs root and /dev/fuse.
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

namespace zarn_test {

// A FUSE file system of this process mounted on a folder, greeted: the
// kernel's first request (FUSE_INIT) answered, so that what looks into the
// folder next sends requests that wait for the server.
struct FuseMount {
  int device = -1;       // /dev/fuse, open; -1 when it could not be opened
  bool mounted = false;  // whether to unmount on release, greeted or not
  std::string why_not;   // "" once greeted
};
// Mounts `name` on `folder` (made if missing) and answers its greeting
// within 20 s; why_not says what failed. Needs root and /dev/fuse.
FuseMount mount_greeted_fuse(const std::filesystem::path& folder, const char* name);

class SilentFolder {
 public:
  // Mounts the file system on `folder`, made if missing; ready() says whether it could.
  explicit SilentFolder(std::filesystem::path folder);
  ~SilentFolder();
  SilentFolder(const SilentFolder&) = delete;
  SilentFolder& operator=(const SilentFolder&) = delete;

  [[nodiscard]] bool ready() const { return ready_; }
  // Why it is not ready ("" when it is).
  [[nodiscard]] const std::string& why_not() const { return why_not_; }
  [[nodiscard]] const std::filesystem::path& path() const { return folder_; }
  // How many requests it has taken since its greeting.
  [[nodiscard]] std::size_t taken() const { return taken_; }
  // Closes the device: what waits gets an error, and the folder is
  // unmounted. Safe to call more than once.
  void release();

 private:
  // Reads requests, and drops them, until released.
  void take_requests();

  std::filesystem::path folder_;
  int device_ = -1;
  bool mounted_ = false;
  bool ready_ = false;
  std::string why_not_;
  std::atomic<bool> releasing_{false};
  std::atomic<std::size_t> taken_{0};
  std::thread taker_;
};

}  // namespace zarn_test
