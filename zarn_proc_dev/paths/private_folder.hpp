#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

// The socket's folder and its "state" folder, made or checked the way
// careful daemons do: what is missing is made with mode 0700, what exists
// must be ours and writable by us alone. Nothing is ever chmod'ed.
namespace zarn_proc_dev {

// A descriptor of a checked folder, closed with the object.
class Folder {
 public:
  Folder(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  Folder(Folder&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}
  Folder& operator=(Folder&&) = delete;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  int fd_;
  std::filesystem::path path_;
};

struct PrivateFolders {
  Folder socket_folder;
  Folder state;
};

// Makes or checks the folder of `socket_path` and its "state" folder, walking
// the path from "/" by descriptors. Symlinks on the way are followed only
// when owned by root or by us. Refused with one line: a path that does not end
// in a file name or whose folder is "/"; an existing socket or state folder
// that is a symlink, is not owned by our user, or is writable by its group or
// others; a symlink on the way owned by another user, or more than 40 of them;
// and a folder on the way that is not owned by us or root, or writable by
// others without the sticky bit (as /tmp is), since whoever may rename it
// could swap ours. The folders' paths are those walked, symlinks resolved.
[[nodiscard]] std::expected<PrivateFolders, std::string> prepare_folders(const std::filesystem::path& socket_path);

// A socket file's folder, open, and the file's name in it.
struct SocketPlace {
  Folder folder;
  std::string name;
};

// Finds the folder of a socket that is not ours to make (one to be cleared
// before an action starts): walked from "/" as prepare_folders walks, by its
// rules for the folders and symlinks on the way, but making nothing; the
// socket's folder is one more folder on the way (owned by us or root,
// writable by no one else unless sticky; a symlink to it is followed as any
// other). Nothing when a folder on the way is missing. Refused with one line,
// as prepare_folders refuses.
[[nodiscard]] std::expected<std::optional<SocketPlace>, std::string> find_socket_place(
    const std::filesystem::path& socket_path);

}  // namespace zarn_proc_dev
