#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarn_proc_dev/processes/cgroup.hpp"

// The cgroup of one running manager, which holds a cgroup for each run of
// an action. Its name says which process made it, so that managers never
// share one, and the manager holds a lock on it for its life, so that a
// later manager can tell that its maker ended without removing it, and
// clear it: kill what is left in it and remove it.
namespace zarn_proc_dev {

// The process that made a manager's cgroup.
struct ManagerIdentity {
  std::uint64_t pid_namespace = 0;  // where `pid` holds (the inode of that namespace)
  pid_t pid = 0;
  std::uint64_t start_time = 0;  // of that process, which a later one of the same pid does not share
  friend bool operator==(const ManagerIdentity&, const ManagerIdentity&) = default;
};

// "zarn_proc_dev-<pid namespace>-<pid>-<start time>", in decimal.
[[nodiscard]] std::string manager_cgroup_name(const ManagerIdentity& maker);

// The maker that the name of a cgroup gives, or nothing when it is not a
// name that manager_cgroup_name() writes.
[[nodiscard]] std::optional<ManagerIdentity> maker_of(std::string_view cgroup_name);

// This process as a maker; the error is errno, EXDEV when /proc is of
// another pid namespace than ours (where no maker can be looked up).
[[nodiscard]] std::expected<ManagerIdentity, int> own_identity();

// What the pid of the process that made a manager's cgroup tells of it:
// only one of our own pid namespace, `pid_namespace`, can be looked up. Its
// start time as /proc gives it is shifted by the reader's boot-time offset,
// so that a maker that runs in another time namespace reads as ended: a
// cgroup is cleared only once held_by_its_maker() is false as well. The
// start time alone keeps the cgroups of makers that hold no lock (those of
// earlier versions).
enum class Maker { running, ended, unknown };
[[nodiscard]] Maker maker_state(const ManagerIdentity& maker, std::uint64_t pid_namespace);

// Whether the manager that made `cgroup` still runs, by the lock (flock(2)
// of its folder) that a manager holds on its own cgroup for its life, which
// tells the same whatever clocks the asker reads. A lock that is free is
// taken here and held until `cgroup` goes, so that no other manager clears
// that cgroup as well.
[[nodiscard]] bool held_by_its_maker(const Cgroup& cgroup);

// A manager's own cgroup, and the count of the runs it made cgroups for.
class ManagerCgroup {
 public:
  // How long the processes left by a manager that ended get to go once killed.
  static constexpr std::chrono::milliseconds clearing_grace{2000};

  // The cgroup of this manager in its own cgroup (own_cgroup()), made once
  // the cgroups that managers of ours which ended left there were cleared.
  // Fails with the reason for which the manager cannot hold its runs in
  // cgroups: no cgroup2 hierarchy, no right to create cgroups in its own or
  // to move processes there, a /proc of another pid namespace, a kernel
  // without cgroup.kill (Linux 5.14), a threaded cgroup of its own.
  [[nodiscard]] static std::expected<ManagerCgroup, std::string> create(
      std::chrono::milliseconds grace = clearing_grace);

  // The same in `place` instead of this process's own cgroup, locked
  // (held_by_its_maker()) from when it is made; one that cannot hold
  // processes (made in a threaded cgroup) fails. A cgroup there is cleared
  // when its name is one of manager_cgroup_name(), of a maker of our pid
  // namespace that has ended and holds its lock no more, and our user owns
  // it: everything in it is killed, and it is removed once empty, or left
  // after `grace` with a line that says so. At most 1024 are cleared at one
  // start, in bounded time and memory; the next start clears more.
  [[nodiscard]] static std::expected<ManagerCgroup, std::string> create(const Cgroup& place,
                                                                        std::chrono::milliseconds grace);

  // The manager's cgroup, to be removed (once its runs' are) when it stops.
  [[nodiscard]] const Cgroup& cgroup() const { return cgroup_; }

  // One line for each cgroup that clearing found, saying what it did.
  [[nodiscard]] const std::vector<std::string>& cleared() const { return cleared_; }

  // Makes the cgroup for one run of an action, named "run-<n>" after a
  // count rather than after anything a peer chose. Fails with the reason.
  [[nodiscard]] std::expected<Cgroup, std::string> make_run();

 private:
  ManagerCgroup(Cgroup cgroup, std::vector<std::string> cleared)
      : cgroup_(std::move(cgroup)), cleared_(std::move(cleared)) {}

  Cgroup cgroup_;
  std::vector<std::string> cleared_;
  std::uint64_t runs_ = 0;
};

}  // namespace zarn_proc_dev
