// Plays a manager's part with cgroups, for the tests that need another
// process: another user, a mount namespace, or a manager that dies.
//
//   cgroup_driver probe        whether a manager could hold its runs in
//                              cgroups here: "cgroups in PATH" (what it made
//                              is removed again) or "process groups: REASON"
//   cgroup_driver hold PLACE   makes a manager's cgroup in the cgroup PLACE
//                              (a name inside our own), starts a daemon into
//                              a run's cgroup there, prints "holding NAME"
//                              and waits to be killed
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "zarn_proc_dev/processes/cgroup_hierarchy.hpp"
#include "zarn_proc_dev/processes/clone_into_cgroup.hpp"
#include "zarn_proc_dev/processes/manager_cgroup.hpp"

namespace {

using zarn_proc_dev::ManagerCgroup;

int probe() {
  auto manager = ManagerCgroup::create();
  if (!manager) {
    fmt::print("process groups: {}\n", manager.error());
    return 0;
  }
  fmt::print("cgroups in {}\n", manager->cgroup().path().string());
  if (auto removed = manager->cgroup().remove(); !removed) {
    fmt::print("{}\n", removed.error());
    return 1;
  }
  return 0;
}

int hold(std::string_view place_name) {
  auto own = zarn_proc_dev::own_cgroup();
  if (!own) return fmt::print("{}\n", own.error()), 1;
  auto place = own->open_child(place_name);
  if (!place) return fmt::print("{}\n", place.error()), 1;
  auto manager = ManagerCgroup::create(*place, ManagerCgroup::clearing_grace);
  if (!manager) return fmt::print("{}\n", manager.error()), 1;
  auto run = manager->make_run();
  if (!run) return fmt::print("{}\n", run.error()), 1;
  const auto cloned = zarn_proc_dev::clone_into_cgroup(run->fd());
  if (!cloned) return fmt::print("cannot clone: {}\n", cloned.error()), 1;
  if (cloned->pid == 0) {
    // A daemon the usual way: a session of its own, and a parent that has gone.
    setsid();
    if (fork() == 0) {
      execl("/bin/sleep", "sleep", "300", nullptr);
      _exit(127);
    }
    _exit(0);
  }
  fmt::print("holding {}\n", manager_cgroup_name(*zarn_proc_dev::own_identity()));
  std::fflush(stdout);
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "probe" && argc == 2) return probe();
  if (mode == "hold" && argc == 3) return hold(argv[2]);
  fmt::print(stderr, "usage: cgroup_driver probe | hold PLACE\n");
  return 2;
}
