#include "zarn_proc_dev/paths/private_folder.hpp"

#include <fcntl.h>
#include <linux/limits.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zarn_text/os_error.hpp"

namespace zarn_proc_dev {
namespace {

namespace fs = std::filesystem;
using zarn_text::os_error;

enum class Role { above, ours };

// As many as the kernel follows in one lookup.
constexpr int most_symlinks = 40;

std::string refusal(const fs::path& path, std::string_view why) {
  return fmt::format("refusing to use {}: {}", path.string(), why);
}

// Checks a folder by its open descriptor, so that what is checked is what is used.
std::expected<void, std::string> check(int fd, const fs::path& path, Role role) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return std::unexpected(refusal(path, os_error(errno)));
  if (!S_ISDIR(info.st_mode)) return std::unexpected(refusal(path, "it is not a directory"));
  const uid_t me = geteuid();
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
  if (writable_by_others && (info.st_mode & S_ISVTX) == 0) {
    return std::unexpected(
        refusal(path, fmt::format("a folder on its way is writable by others (mode {:04o})", info.st_mode & 07777)));
  }
  return {};
}

// What `name` in a folder turned out to be: a folder, a symbolic link, or
// (when it is not to be made) nothing.
struct Opened {
  int fd = -1;       // a folder, opened
  int link_fd = -1;  // or a symbolic link, opened as itself (O_PATH)
};

// Why a folder is walked to: to be made where missing and used as ours
// (its end must not be a symlink), or only to look into (nothing is made,
// and a symlink at the end is followed as one on the way is).
enum class Walk { making_ours, looking };

// Opens `name` in `parent` without following a symlink, making it (mode 0700) when missing, unless only looking.
std::expected<Opened, std::string> open_or_make(int parent, const std::string& name, const fs::path& path, Walk walk) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return Opened{.fd = fd};
    if (errno == ELOOP || errno == ENOTDIR) {
      // With O_DIRECTORY a symlink reads as "not a directory": look at it itself.
      const int link_fd = openat(parent, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      struct stat info {};
      if (link_fd >= 0 && fstat(link_fd, &info) == 0 && S_ISLNK(info.st_mode)) return Opened{.link_fd = link_fd};
      if (link_fd >= 0) close(link_fd);
      return std::unexpected(refusal(path, "it is not a directory"));
    }
    if (errno == ENOENT && walk == Walk::looking) return Opened{};
    if (errno != ENOENT) return std::unexpected(refusal(path, os_error(errno)));
    if (mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(fmt::format("cannot create {}: {}", path.string(), os_error(errno)));
    }
  }
  return std::unexpected(refusal(path, "it keeps disappearing"));
}

// The components of a path that move the walk: "" and "." do not.
void push_front_parts(std::deque<std::string>& pending, const fs::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path.relative_path()) {
    if (!part.empty() && part != ".") parts.push_back(part.string());
  }
  pending.insert(pending.begin(), parts.begin(), parts.end());
}

// Reads a symlink that `check` found trusted, through the descriptor that was checked.
std::expected<fs::path, std::string> target_of(int link_fd, const fs::path& path) {
  char buffer[PATH_MAX];
  const ssize_t length = readlinkat(link_fd, "", buffer, sizeof buffer);
  if (length < 0) return std::unexpected(refusal(path, os_error(errno)));
  if (static_cast<std::size_t>(length) >= sizeof buffer)
    return std::unexpected(refusal(path, "its target is too long"));
  return fs::path(std::string(buffer, static_cast<std::size_t>(length)));
}

// Walks `wanted` from "/" one folder at a time, each opened by its descriptor
// in the one before and checked before anything is opened in it, so that no
// one but us and root can redirect the walk. A symlink on the way is followed
// by hand, as the kernel would: only one owned by root or by us (whoever may
// change a symlink decides where it points, and the folder that holds it has
// passed the check, so it cannot be swapped either); its target is walked the
// same way, from "/" or from the link's folder. Nothing when a folder is
// missing and only looked for; the folder at the end is not checked.
std::expected<std::optional<Folder>, std::string> walk_to(const fs::path& wanted, Walk walk) {
  std::deque<std::string> pending;
  push_front_parts(pending, wanted);
  std::vector<Folder> walked;  // from "/" to where the walk is
  const int root = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return std::unexpected(refusal("/", os_error(errno)));
  walked.emplace_back(root, "/");
  const uid_t me = geteuid();
  int symlinks = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.front());
    pending.pop_front();
    if (name == "..") {
      if (walked.size() > 1) walked.pop_back();
      continue;
    }
    const Folder& parent = walked.back();
    const fs::path path = parent.path() / name;
    if (auto fine = check(parent.fd(), parent.path(), Role::above); !fine) return std::unexpected(fine.error());
    auto opened = open_or_make(parent.fd(), name, path, walk);
    if (!opened) return std::unexpected(opened.error());
    if (opened->fd >= 0) {
      walked.emplace_back(opened->fd, path);
      continue;
    }
    if (opened->link_fd < 0) return std::optional<Folder>();
    const Folder link(opened->link_fd, path);
    if (pending.empty() && walk == Walk::making_ours) return std::unexpected(refusal(path, "it is a symbolic link"));
    struct stat info {};
    if (fstat(link.fd(), &info) != 0) return std::unexpected(refusal(path, os_error(errno)));
    if (info.st_uid != 0 && info.st_uid != me) {
      return std::unexpected(
          refusal(path, fmt::format("it is a symbolic link of uid {}, who could point it elsewhere", info.st_uid)));
    }
    if (++symlinks > most_symlinks) return std::unexpected(refusal(path, "too many symbolic links on the way"));
    const auto target = target_of(link.fd(), path);
    if (!target) return std::unexpected(target.error());
    if (target->is_absolute()) {
      while (walked.size() > 1) walked.pop_back();
    }
    push_front_parts(pending, *target);
  }
  return std::optional<Folder>(std::move(walked.back()));
}

// The socket's folder: walked, made where missing, and ours alone.
std::expected<Folder, std::string> prepare_socket_folder(const fs::path& wanted) {
  auto walked = walk_to(wanted, Walk::making_ours);
  if (!walked) return std::unexpected(walked.error());
  Folder folder = std::move(**walked);
  if (folder.path() == "/") return std::unexpected(refusal("/", "the socket needs a folder of its own"));
  if (auto fine = check(folder.fd(), folder.path(), Role::ours); !fine) return std::unexpected(fine.error());
  return folder;
}

// The folder and the file name of a socket path.
std::expected<std::pair<fs::path, fs::path>, std::string> split_socket_path(const fs::path& socket_path) {
  std::error_code error;
  const fs::path absolute = socket_path.empty() ? fs::path() : fs::absolute(socket_path, error);
  if (error) return std::unexpected(refusal(socket_path, error.message()));
  fs::path name = absolute.filename();
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(refusal(socket_path, "the socket path must end in a file name"));
  }
  return std::pair{absolute.parent_path(), std::move(name)};
}

}  // namespace

Folder::~Folder() {
  if (fd_ >= 0) close(fd_);
}

std::expected<PrivateFolders, std::string> prepare_folders(const fs::path& socket_path) {
  const auto split = split_socket_path(socket_path);
  if (!split) return std::unexpected(split.error());
  auto socket_folder = prepare_socket_folder(split->first);
  if (!socket_folder) return std::unexpected(socket_folder.error());
  const fs::path state_path = socket_folder->path() / "state";
  auto state_opened = open_or_make(socket_folder->fd(), "state", state_path, Walk::making_ours);
  if (!state_opened) return std::unexpected(state_opened.error());
  if (state_opened->link_fd >= 0) {
    close(state_opened->link_fd);
    return std::unexpected(refusal(state_path, "it is a symbolic link"));
  }
  Folder state(state_opened->fd, state_path);
  if (auto fine = check(state.fd(), state_path, Role::ours); !fine) return std::unexpected(fine.error());
  return PrivateFolders{std::move(*socket_folder), std::move(state)};
}

std::expected<std::optional<SocketPlace>, std::string> find_socket_place(const fs::path& socket_path) {
  const auto split = split_socket_path(socket_path);
  if (!split) return std::unexpected(split.error());
  auto walked = walk_to(split->first, Walk::looking);
  if (!walked) return std::unexpected(walked.error());
  if (!*walked) return std::optional<SocketPlace>();
  Folder folder = std::move(**walked);
  // The socket is looked at in it, as in every folder on the way.
  if (auto fine = check(folder.fd(), folder.path(), Role::above); !fine) return std::unexpected(fine.error());
  return std::optional<SocketPlace>(SocketPlace{std::move(folder), split->second.string()});
}

}  // namespace zarn_proc_dev
