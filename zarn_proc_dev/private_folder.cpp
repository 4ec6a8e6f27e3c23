/*
 * Opens, and creates where missing, the folder of a socket and a `state` folder inside it,
 * refusing them when an owner or mode would let users other than root interfere. prepare_folders
 * normalizes the path; prepare_socket_folder resolves it and walks it from the root, checking each
 * folder through its descriptor before opening the next one in it. The `state` folder is then
 * opened relative to the socket folder's descriptor. Both end up in Folder objects, which close
 * their descriptors when destroyed.
 */
#include "zarn_proc_dev/private_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "zarn_text/os_error.hpp"

namespace zarn_proc_dev {
namespace {

namespace fs = std::filesystem;
using zarn_text::os_error;

// `above` is for folders that lead to ours and may also belong to root; `ours` is for the socket
// and state folders, which must belong to the effective user.
enum class Role { above, ours };

std::string refusal(const fs::path& path, std::string_view why) {
  return fmt::format("refusing to use {}: {}", path.string(), why);
}

// Checks a folder by its open descriptor, so that what is checked is what is used.
std::expected<void, std::string> check(int fd, const fs::path& path, Role role) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return std::unexpected(refusal(path, os_error(errno)));
  if (!S_ISDIR(info.st_mode)) return std::unexpected(refusal(path, "it is not a directory"));
  const uid_t me = geteuid();
  // Only the write bits count: 0755 & 0022 is 0 and passes, while 0770 leaves 0020.
  const bool writable_by_others = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (role == Role::ours) {
    if (info.st_uid != me) {
      return std::unexpected(refusal(path, fmt::format("it is owned by uid {}, not by us (uid {})", info.st_uid, me)));
    }
    if (writable_by_others) {
      return std::unexpected(
          refusal(path, fmt::format("its group or others may write to it (mode {:04o})", info.st_mode & 07777)));
    }
    return {};
  }
  if (info.st_uid != me && info.st_uid != 0) {
    return std::unexpected(
        refusal(path, fmt::format("a folder on its way, owned by uid {}, could be swapped by that user", info.st_uid)));
  }
  // The sticky bit keeps users from renaming or removing entries of others, so a root-owned /tmp
  // with mode 1777 passes and one with 0777 does not.
  if (writable_by_others && (info.st_mode & S_ISVTX) == 0) {
    return std::unexpected(
        refusal(path, fmt::format("a folder on its way is writable by others (mode {:04o})", info.st_mode & 07777)));
  }
  return {};
}

// Opens `name` in `parent` without following a symlink, making it (mode 0700) when missing.
std::expected<int, std::string> open_or_make(int parent, const std::string& name, const fs::path& path, bool make) {
  // The first round may find nothing and make the folder, the second opens it. EEXIST means that
  // someone else made it in between; the second round opens that one, still without following a
  // symlink.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno == ELOOP || errno == ENOTDIR) {
      // With O_DIRECTORY a symlink reads as "not a directory": look at it itself.
      struct stat info {};
      const bool link = fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
      return std::unexpected(refusal(path, link ? "it is a symbolic link" : "it is not a directory"));
    }
    if (errno != ENOENT || !make) return std::unexpected(refusal(path, os_error(errno)));
    if (mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(fmt::format("cannot create {}: {}", path.string(), os_error(errno)));
    }
  }
  return std::unexpected(refusal(path, "it keeps disappearing"));
}

std::expected<Folder, std::string> prepare_socket_folder(const fs::path& wanted) {
  // Symlinks above the folder are resolved once, and the resolved path is
  // then walked without following any, checking each folder on the way.
  fs::path existing = wanted;
  std::vector<fs::path> missing;
  struct stat info {};
  // Climbs to the deepest part that exists. For /run/a/b with only /run there, `missing` becomes
  // {b, a} and `existing` /run, so the names are appended in reverse later.
  while (lstat(existing.c_str(), &info) != 0) {
    if (errno != ENOENT || existing == existing.root_path()) {
      return std::unexpected(refusal(existing, os_error(errno)));
    }
    missing.push_back(existing.filename());
    existing = existing.parent_path();
  }
  if (existing == wanted && S_ISLNK(info.st_mode)) return std::unexpected(refusal(wanted, "it is a symbolic link"));
  fs::path resolved;
  {
    // realpath would follow a symlink in the last component too. An existing folder therefore has
    // only its parent resolved and its own name put back, for the walk to open without following.
    const fs::path above = existing == wanted ? wanted.parent_path() : existing;
    char buffer[PATH_MAX];
    if (realpath(above.c_str(), buffer) == nullptr) return std::unexpected(refusal(above, os_error(errno)));
    resolved = buffer;
    if (existing == wanted) resolved /= wanted.filename();
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) resolved /= *it;

  int fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(refusal("/", os_error(errno)));
  fs::path walked = "/";
  const fs::path relative = resolved.relative_path();
  // There is at least one component to step back to, since prepare_folders refuses the root.
  const auto last = std::prev(relative.end());
  for (auto part = relative.begin(); part != relative.end(); ++part) {
    walked /= *part;
    if (auto fine = check(fd, walked.parent_path(), Role::above); !fine) {
      close(fd);
      return std::unexpected(fine.error());
    }
    auto next = open_or_make(fd, part->string(), walked, true);
    close(fd);
    if (!next) return std::unexpected(next.error());
    fd = *next;
    if (part == last) break;
  }
  if (auto fine = check(fd, wanted, Role::ours); !fine) {
    close(fd);
    return std::unexpected(fine.error());
  }
  return Folder(fd, wanted);
}

}  // namespace

Folder::~Folder() {
  if (fd_ >= 0) close(fd_);
}

std::expected<PrivateFolders, std::string> prepare_folders(const fs::path& socket_path) {
  const fs::path folder = fs::absolute(socket_path).lexically_normal().parent_path();
  if (folder.empty() || folder == folder.root_path()) {
    return std::unexpected(refusal(folder, "the socket needs a folder of its own"));
  }
  auto socket_folder = prepare_socket_folder(folder);
  if (!socket_folder) return std::unexpected(socket_folder.error());
  const fs::path state_path = folder / "state";
  auto state_fd = open_or_make(socket_folder->fd(), "state", state_path, true);
  if (!state_fd) return std::unexpected(state_fd.error());
  // Folder takes the descriptor before the check, so that a refusal closes it on return.
  Folder state(*state_fd, state_path);
  if (auto fine = check(state.fd(), state_path, Role::ours); !fine) return std::unexpected(fine.error());
  return PrivateFolders{std::move(*socket_folder), std::move(state)};
}

}  // namespace zarn_proc_dev
