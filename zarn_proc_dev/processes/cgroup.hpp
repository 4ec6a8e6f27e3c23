#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// One cgroup of the cgroup2 hierarchy, held by a descriptor of its folder so
// that what is checked, signalled and removed is that cgroup, whatever
// happens to paths meanwhile. Unlike a process group, a cgroup holds every
// descendant of a process put into it: one that calls setsid() or forks
// twice stays, and only a process allowed to write the hierarchy's
// cgroup.procs files can take itself out.
namespace zarn_proc_dev {

// What sending a signal to each process of a cgroup did.
struct Signalled {
  std::size_t processes = 0;    // that got it
  std::size_t refused = 0;      // that we may not signal (EPERM)
  std::vector<pid_t> refusers;  // the first of those, at most `most_refusers`
  static constexpr std::size_t most_refusers = 16;
};

// A cgroup, held open by its folder's descriptor.
class Cgroup {
 public:
  // Takes `fd`, a descriptor of the folder of the cgroup that /proc/<pid>/cgroup
  // names `hierarchy_path` (as this process sees the hierarchy), found at
  // `path`. `name` is its last component, empty for one this process did not
  // open in its parent (which remove() then refuses).
  Cgroup(int fd, std::filesystem::path path, std::string hierarchy_path, std::string name);
  Cgroup(Cgroup&& other) noexcept;
  Cgroup& operator=(Cgroup&&) = delete;
  Cgroup(const Cgroup&) = delete;
  Cgroup& operator=(const Cgroup&) = delete;
  ~Cgroup();

  // The descriptor of its folder, as clone3() takes it for CLONE_INTO_CGROUP.
  [[nodiscard]] int fd() const { return fd_; }
  // Where it is, for messages (escape it: names below ours are anyone's).
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // Its path in the hierarchy, as /proc/<pid>/cgroup shows it for a member.
  [[nodiscard]] const std::string& hierarchy_path() const { return hierarchy_path_; }

  // Makes a new cgroup `name` (one path component) inside this one. Fails
  // with the reason, EEXIST included.
  [[nodiscard]] std::expected<Cgroup, std::string> make_child(std::string_view name) const;

  // Opens the existing cgroup `name` (one path component) inside this one,
  // without following a symlink. Fails with the reason.
  [[nodiscard]] std::expected<Cgroup, std::string> open_child(std::string_view name) const;

  // Calls `child` with the name of each cgroup right inside this one, until
  // it returns false. Fails with the reason when the folder cannot be read.
  [[nodiscard]] std::expected<void, std::string> for_each_child(
      const std::function<bool(const std::string&)>& child) const;

  // Whether a live process is in it or in a cgroup below it, as its
  // cgroup.events says; a zombie is not, and a cgroup that was removed
  // (which only an empty one can be) holds none. Fails with the reason.
  [[nodiscard]] std::expected<bool, std::string> populated() const;

  // Sends `signal` to each process in it and in the cgroups below it (as
  // many levels as remove() goes), each through a pidfd opened and then
  // checked to be a member, so that a pid number handed out again meanwhile
  // is never signalled; one that ends on the way is skipped. A process that
  // forks while this runs may have a child that is not reached: cgroup.kill
  // reaches all. Fails with the reason when a cgroup.procs cannot be read
  // or a member cannot be signalled for a reason other than EPERM, once
  // every other member that can be has been signalled.
  [[nodiscard]] std::expected<Signalled, std::string> signal_each(int signal) const;

  // Whether a process that /proc/<pid>/cgroup places at `hierarchy_path` is
  // in it or in a cgroup below it.
  [[nodiscard]] bool holds_path(std::string_view hierarchy_path) const;

  // How many of the orphans that came to this process (the children of its
  // first thread, whose subreaper it is) are in it or below it as /proc says,
  // which names a process's cgroup until it is reaped. Once it holds no live
  // process (populated() is false), those have ended or are on their way,
  // and are not reaped yet: it no longer counts them, but they are not gone.
  // What cannot be read counts as none.
  [[nodiscard]] std::size_t ending_orphans() const;

  // Kills every process in it and below it at once (cgroup.kill, Linux
  // 5.14), whoever they belong to. Fails with the reason.
  [[nodiscard]] std::expected<void, std::string> kill() const;

  // Removes it, with the cgroups its processes made inside it, up to 32
  // levels down. Each must hold no live process (EBUSY otherwise); one that
  // is already gone is not an error. Fails with the reason.
  [[nodiscard]] std::expected<void, std::string> remove() const;

 private:
  int fd_;
  std::filesystem::path path_;
  std::string hierarchy_path_;
  std::string name_;
};

}  // namespace zarn_proc_dev
