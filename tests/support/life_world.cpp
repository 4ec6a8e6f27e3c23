/*
 * Sets up on the real machine what one life needs, and takes it down again. Environment::make()
 * refuses what this user cannot have, then start() makes the cgroups, the process of another user,
 * the neighbour manager and last the manager under test, so that the others are already there when
 * that one starts. Each manager runs as a Manager, which learns how runs are held by reading the
 * program's output file. During a life, spec_of(), sleeper() and keeper() write the actions to
 * register, and sentinels_hurt() tells what was harmed. The destructor works on whatever part of
 * start() was reached, processes before the cgroups that hold them.
 */
#include "support/life_world.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <thread>

namespace zarn_test::life {
namespace {

using namespace std::chrono_literals;

// Manager::holding() searches the output for these exact words, so a change of the manager's
// wording makes it wait until its deadline and fail.
constexpr std::string_view holding_said = "zarn_proc_dev: holding each run's processes in ";
constexpr int other_user = 65534;
constexpr int neighbour_boottime_offset_s = 100000;

bool write_text(const fs::path& file, const std::string& text) {
  std::ofstream out(file);
  out << text;
  // The stream buffers, so a write that the kernel refuses, as a cgroup file may, shows in the
  // stream's state only after the flush.
  out.flush();
  return static_cast<bool>(out);
}

// Folders of the tester's own that hold what it started have private
// mounts: the silent folder is seen by this process and its children alone.
bool private_mounts() {
  // Done once for the process, with the outcome kept for later environments. A new mount namespace
  // keeps the propagation of the old one, so without the recursive MS_PRIVATE a mount made here
  // could still spread to the rest of the machine.
  static const bool made = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return made;
}

// Removes a cgroup of the tester's and the cgroups below it, deepest first.
void remove_cgroup_tree(const fs::path& top) {
  std::error_code error;
  std::vector<fs::path> folders;
  for (auto it = fs::recursive_directory_iterator(top, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    // Folders alone are collected: the files in a cgroup are the kernel's and go with it on rmdir.
    if (it->is_directory(error)) folders.push_back(it->path());
  }
  folders.push_back(top);
  // Sorted by the number of path components: "/a/b/c" has four and "/a/b" three, so the child goes
  // first. A cgroup that still has children cannot be removed.
  std::sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) {
    return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
  });
  for (const auto& folder : folders) {
    // A cgroup empties a moment after its last process ended.
    for (int tries = 0; tries < 100 && rmdir(folder.c_str()) != 0 && errno == EBUSY; ++tries) {
      // At most 100 tries, 20 ms apart, so about two seconds for a folder; an error other than
      // EBUSY ends the tries at once.
      std::this_thread::sleep_for(20ms);
    }
  }
}

}  // namespace

std::optional<fs::path> cgroup2_mount() {
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    // The file system type follows the lone dash in a mountinfo line, so the dash in the search
    // keeps a mere path with "cgroup2" in it from matching.
    if (line.find(" - cgroup2 ") == std::string::npos) continue;
    // "id parent major:minor root mount-point ...": the fifth field.
    std::size_t at = 0;
    // Steps to the fourth space. In "30 23 0:26 / /sys/fs/cgroup rw" that is position 12, so the
    // mount point is what stands from 13 up to the next space, "/sys/fs/cgroup".
    for (int field = 0; field < 4 && at != std::string::npos; ++field) at = line.find(' ', at + 1);
    if (at != std::string::npos) return fs::path(line.substr(at + 1, line.find(' ', at + 1) - at - 1));
  }
  return std::nullopt;
}

std::string own_cgroup() {
  std::ifstream file("/proc/self/cgroup");
  for (std::string line; std::getline(file, line);) {
    // The v2 entry has the number 0 and no controllers: "0::/a/b" gives "/a/b". Without such a
    // line the result is empty, and start() then builds right below the mount point.
    if (line.starts_with("0::")) return line.substr(3);
  }
  return {};
}

// ---- Manager ----

Manager::Manager(const Settings& settings, std::string socket, std::vector<std::string> arguments, fs::path output,
                 const std::optional<fs::path>& cgroup, int boottime_offset_s)
    : socket_(std::move(socket)), output_(std::move(output)) {
  // The command is built from the inside out: the manager's own words, then unshare before them if
  // its clocks are to be ahead, then the shell if it is to join a cgroup.
  std::vector<std::string> command{settings.proc_dev, "--socket", socket_};
  command.insert(command.end(), arguments.begin(), arguments.end());
  if (boottime_offset_s != 0) {
    command.insert(command.begin(), {"/usr/bin/unshare", "--time", "--boottime", std::to_string(boottime_offset_s)});
  }
  std::string program = command.front();
  std::vector<std::string> rest(command.begin() + 1, command.end());
  // After -c and its script, sh takes the next word as $0 and the rest as "$@": here the cgroup's
  // folder and then the whole command. The && matters: if joining fails, the manager is not
  // started outside the cgroup.
  if (cgroup) {
    // The shell joins the cgroup and becomes the manager, under the same pid.
    rest.insert(rest.begin(), {"-c", R"(echo $$ > "$0/cgroup.procs" && exec "$@")", cgroup->string(), program});
    program = "/bin/sh";
  }
  process_ = std::make_unique<Background>(program, rest, ProcessOptions{}, output_.string());
}

bool Manager::listening(std::chrono::milliseconds within) const { return wait_for_socket(socket_, within); }

std::expected<std::optional<fs::path>, std::string> Manager::holding(std::chrono::milliseconds within,
                                                                     std::string* why) const {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    const auto text = read_file(output_.string());
    const auto at = text.find(holding_said);
    // The line counts only once its newline is there, so a path that is half written is not taken
    // for the whole one.
    const auto end = at == std::string::npos ? std::string::npos : text.find('\n', at);
    if (end != std::string::npos) {
      const auto said = text.substr(at + holding_said.size(), end - at - holding_said.size());
      constexpr std::string_view cgroup = "a cgroup below ";
      constexpr std::string_view group = "its process group: ";
      if (said.starts_with(cgroup)) return fs::path(said.substr(cgroup.size()));
      // `why` stays as it was when the line does not give a reason in this form.
      if (why != nullptr && said.starts_with(group)) *why = said.substr(group.size());
      return std::nullopt;
    }
    // Looked at after the read, so the output is read at least once however short `within` is.
    if (std::chrono::steady_clock::now() > deadline) {
      return std::unexpected(fmt::format("it never said how it holds runs; it said:\n{}", text));
    }
    std::this_thread::sleep_for(10ms);
  }
}

void Manager::signal(int signal) const {
  // Once wait() has taken the status, the pid number may belong to another process.
  if (!ended_) kill(process_->pid(), signal);
}

std::optional<int> Manager::wait(std::chrono::milliseconds within) {
  // The status is given out once. Later calls return nullopt, as a call does while the process
  // still runs; ended() tells the two apart.
  if (ended_) return std::nullopt;
  const int status = process_->wait(within);
  if (status == -1) return std::nullopt;
  ended_ = true;
  return status;
}

// ---- Environment ----

Environment::Environment(const World& /*world*/, const Settings& settings)
    : settings_(settings),
      bin_(dir_.path() / "bin"),
      sentinel_bin_(dir_.path() / "sentinel-bin"),
      sockets_(dir_.path() / "s") {
  // dir_ is declared before these paths, so it exists when they are derived from it; the order of
  // the members must stay so.
  for (const auto& folder : {bin_, sentinel_bin_, sockets_}) fs::create_directories(folder);
}

std::expected<std::unique_ptr<Environment>, std::string> Environment::make(const World& world,
                                                                           const Settings& settings) {
  if (world.holding == Holding::cgroups && geteuid() != 0) return std::unexpected("cgroups need root");
  // The constructor is private, out of reach of make_unique. From here on start() may give up at
  // any step without tidying, as the destructor of `made` does that. `settings` is kept by
  // reference and must outlive the environment.
  std::unique_ptr<Environment> made(new Environment(world, settings));
  if (auto started = made->start(world); !started) return std::unexpected(started.error());
  return made;
}

std::expected<void, std::string> Environment::start(const World& world) {
  const bool root = geteuid() == 0;
  // Without root no cgroup is looked for, and the silent folder and the process of another user
  // are left out too.
  const auto mount = root ? cgroup2_mount() : std::nullopt;
  if (world.holding == Holding::cgroups && !mount) return std::unexpected("no cgroup v2 hierarchy is mounted");
  // The mounts must be private before the silent folder is made. If they cannot be, silent_ stays
  // null, can_hang() is false and spec_of() leaves hanging out.
  if (root && private_mounts()) {
    silent_ = std::make_unique<SilentFolder>(dir_.path() / "silent");
  }
  // The tester's cgroups: one for the manager under test and its
  // neighbours, and, when the manager's is threaded, one of their own for
  // the neighbours, whose runs a threaded cgroup could not hold.
  std::optional<fs::path> place;
  std::optional<fs::path> neighbours_place;
  if (mount) {
    // Counts over all environments of this process, and the pid sets other testers apart. With pid
    // 4242, a first threaded world uses zarn-life-4242-1 and zarn-life-4242-2.
    static int made = 0;
    // relative_path() drops the leading slash; joined to an absolute path, operator/ would throw
    // the mount point away.
    const fs::path base = *mount / fs::path(own_cgroup()).relative_path();
    const auto make_place = [&](const fs::path& path) -> bool {
      std::error_code error;
      // False as well when the folder was already there, so places_ lists only cgroups made here
      // and the destructor removes no others.
      if (!fs::create_directory(path, error)) return false;
      places_.push_back(path);
      return true;
    };
    const fs::path top = base / fmt::format("zarn-life-{}-{}", getpid(), ++made);
    if (!make_place(top)) return std::unexpected(fmt::format("cannot make the cgroup {}", top.string()));
    place = top;
    neighbours_place = top;
    if (world.threaded) {
      const fs::path threaded = top / "threaded";
      if (!make_place(threaded) || !write_text(threaded / "cgroup.type", "threaded")) {
        return std::unexpected("cannot make a threaded cgroup");
      }
      place = threaded;
      // Beside `top` and not below it, so that it stays out of the threaded tree.
      const fs::path apart = base / fmt::format("zarn-life-{}-{}", getpid(), ++made);
      if (!make_place(apart)) return std::unexpected(fmt::format("cannot make the cgroup {}", apart.string()));
      neighbours_place = apart;
    }
  }

  // What the manager must leave alone: a process of another user, beside it...
  if (root) {
    std::vector<std::string> command{"--reuid=" + std::to_string(other_user), "--regid=" + std::to_string(other_user),
                                     "--clear-groups", "/bin/sleep", "100000"};
    std::string program = "/usr/bin/setpriv";
    // The shell joins the cgroup while it is still root; setpriv changes the user after that, when
    // writing to cgroup.procs may no longer be allowed.
    if (place) {
      command.insert(command.begin(), {"-c", R"(echo $$ > "$0/cgroup.procs" && exec "$@")", place->string(), program});
      program = "/bin/sh";
    }
    stranger_ =
        std::make_unique<Background>(program, command, ProcessOptions{}, (dir_.path() / "stranger.out").string());
    // Pinned once it is the sleep, of the other user.
    const bool became = eventually([&] {
      // One pid runs sh, if there is a cgroup, then setpriv, then sleep, and comm changes with
      // each exec. Once it reads "sleep", the change of user is already done.
      const auto seen = process(stranger_->pid());
      return seen && read_file(fmt::format("/proc/{}/comm", stranger_->pid())) == "sleep\n";
    });
    if (!became) return std::unexpected("the process of another user did not start");
    stranger_pin_ = std::make_unique<PinnedProcess>(stranger_->pid());
  }
  // ...and a neighbour manager with a program running, in the same cgroup,
  // where a manager that starts clears what ended managers left: of this
  // time namespace, or of one whose clocks are far ahead. (Not both: each
  // would be the other's neighbour.)
  if (world.time_neighbour && !neighbours_place)
    return std::unexpected("a neighbour in a time namespace needs cgroups");
  if (auto started = world.time_neighbour ? start_neighbour("n2", neighbour_boottime_offset_s, neighbours_place)
                                          : start_neighbour("n1", 0, neighbours_place);
      !started) {
    return started;
  }

  std::vector<std::string> arguments{"--startup-grace", std::to_string(settings_.startup_grace_ms)};
  if (world.holding == Holding::process_groups) arguments.emplace_back("--process-groups");
  manager_ = std::make_unique<Manager>(settings_, (dir_.path() / "run" / "zarn_proc" / "rpc.sock").string(), arguments,
                                       dir_.path() / "zarn_proc_dev.out", place, 0);
  if (!manager_->listening(20s)) {
    return std::unexpected("the manager under test did not listen:\n" + read_file(manager_->output().string()));
  }
  std::string why;
  auto held = manager_->holding(20s, &why);
  if (!held) return std::unexpected(held.error());
  // Taken from what the manager said, not from what the world asked for. A threaded world may end
  // up with process groups, while any other that asked for cgroups fails below.
  manager_cgroup_ = *held;
  holding_ = manager_cgroup_ ? Holding::cgroups : Holding::process_groups;
  if (world.holding == Holding::cgroups && !manager_cgroup_ && !world.threaded) {
    return std::unexpected("cgroups cannot be used here: " + why);
  }
  // Read while the manager is known to run, for callers that later compare the session and group
  // of other processes with its own.
  const auto seen = process(manager_->pid());
  if (!seen) return std::unexpected("the manager under test ended at once");
  manager_sid_ = seen->sid;
  manager_pgid_ = seen->pgid;
  return {};
}

std::expected<void, std::string> Environment::start_neighbour(const std::string& name, int boottime_offset_s,
                                                              const std::optional<fs::path>& place) {
  Neighbour neighbour;
  std::vector<std::string> arguments{"--startup-grace", "0"};
  if (!place) arguments.emplace_back("--process-groups");
  neighbour.manager = std::make_unique<Manager>(settings_, (dir_.path() / name / "rpc.sock").string(), arguments,
                                                dir_.path() / (name + ".out"), place, boottime_offset_s);
  // Reads the file when called, so a message holds what the neighbour had written by the time of
  // the failure.
  const auto output = [&] { return read_file(neighbour.manager->output().string()); };
  if (!neighbour.manager->listening(20s)) return std::unexpected(fmt::format("neighbour {}: {}", name, output()));
  auto held = neighbour.manager->holding(20s);
  if (!held) return std::unexpected(held.error());
  neighbour.cgroup = *held;
  const Client client = neighbour.manager->client(std::chrono::milliseconds(settings_.answer_bound_ms));
  const auto keep = keeper("keep-" + name);
  // The order counts, and && stops at the first refusal: the service names the action, and the
  // restart names the service.
  const bool registered =
      client.call(zarn_proc_sdk::methods::action_set, {.spec = keep}).answer &&
      client
          .call(zarn_proc_sdk::methods::service_set,
                {.config = {.context_name = "core", .service = {.actions = std::vector{keep.name}, .name = "keep"}}})
          .answer &&
      client.call(zarn_proc_sdk::methods::service_restart, {.name = "keep"}).answer;
  if (!registered) return std::unexpected(fmt::format("neighbour {} refused its service: {}", name, output()));
  const bool running = eventually(
      [&] {
        const auto status = client.call(zarn_proc_sdk::methods::service_status, {.name = "keep"}).answer;
        if (!status || status->state != "running" || !status->pid) return false;
        // Set before the poll can succeed, so the pin below gets the pid of the status that said
        // running.
        neighbour.pid = static_cast<int>(*status->pid);
        return true;
      },
      30s);
  if (!running) return std::unexpected(fmt::format("neighbour {}'s service did not run: {}", name, output()));
  neighbour.program = std::make_unique<PinnedProcess>(neighbour.pid);
  // Added only when complete, so sentinels_hurt() and the destructor can use its manager and
  // program without checking for null.
  neighbours_.push_back(std::move(neighbour));
  return {};
}

Environment::~Environment() {
  // First, so that programs waiting on the silent folder can go before they are killed.
  release_silent_folder();
  kill_leftovers();
  if (manager_ && !manager_->ended()) {
    manager_->signal(SIGKILL);
    (void)manager_->wait(20s);
  }
  for (auto& neighbour : neighbours_) {
    // Asked to end before being killed, unlike the manager under test: the programs of neighbours
    // lie in sentinel_bin_, where kill_leftovers() does not look.
    neighbour.manager->signal(SIGTERM);
    if (!neighbour.manager->wait(30s)) neighbour.manager->signal(SIGKILL);
  }
  neighbours_.clear();
  if (stranger_pin_) stranger_pin_->signal(SIGKILL);
  stranger_.reset();
  // What the manager's children left (in a process group, a daemon lives on).
  kill_leftovers();
  // Last made, first removed, which takes "threaded" before the cgroup around it. All processes
  // must be gone by now, since a cgroup that holds one cannot be removed.
  for (auto place = places_.rbegin(); place != places_.rend(); ++place) remove_cgroup_tree(*place);
  silent_.reset();
}

std::string Environment::placeholder_in(const fs::path& folder, const std::string& name) const {
  std::error_code ignored;
  // The error is ignored because a later version of the same action finds its link already there,
  // and the path is the same.
  fs::create_symlink(settings_.placeholder, folder / name, ignored);
  return (folder / name).string();
}

zarn_proc_sdk::ActionSpec Environment::spec_of(const std::string& name, int version, const ActionDef& def) {
  const Behaviour& b = def.behaviour;
  // With hang_at_start the program itself lies in the silent folder, so starting it is what gets
  // no answer.
  const std::string program =
      b.hang_at_start && can_hang() ? (silent_->path() / name).string() : placeholder_in(bin_, name);
  std::string script = fmt::format("{} serve --tag {}.{}", program, name, version);
  // Each option adds its words to the line: version 2 of "web" with an exit after 50 ms and status
  // 1 ends in "web serve --tag web.2 --exit-after 50 --exit-status 1".
  if (b.exit_after_ms) script += fmt::format(" --exit-after {} --exit-status {}", *b.exit_after_ms, b.exit_status);
  if (b.die_after_ms) script += fmt::format(" --die-after {}", *b.die_after_ms);
  if (b.ignore_term) script += " --ignore-term";
  if (b.members > 0) script += fmt::format(" --members {}", b.members);
  if (b.daemon) script += " --daemon";
  if (b.children_ignore_term) script += " --members-ignore-term";
  if (b.leave_group) script += " --leave-group";
  if (b.leave_cgroup) script += " --leave-cgroup";
  if (b.hang && can_hang()) script += fmt::format(" --hang {}", (silent_->path() / name).string());
  // One path for both sides: the program is told to listen on it here, and the health check below
  // asks on it.
  const std::string socket = (sockets_ / (name + ".sock")).string();
  if (b.listen_after_ms) script += fmt::format(" --listen {} --listen-after {}", socket, *b.listen_after_ms);
  zarn_proc_sdk::ActionSpec spec;
  spec.name = name;
  spec.script = script;
  if (def.stop_timeout_ms) spec.stop_timeout_ms = *def.stop_timeout_ms;
  // start_timeout_ms is part of the retry policy, so it has an effect only in a definition that
  // also sets max_attempts.
  if (def.max_attempts) {
    // Crash loops end: every try counts, however long it was up.
    spec.retry_policy = zarn_proc_sdk::RetryPolicy{.backoff = def.backoff,
                                                   .delay_ms = def.delay_ms,
                                                   .max_attempts = *def.max_attempts,
                                                   .stability_period_ms = 600000};
    if (def.start_timeout_ms) spec.retry_policy->start_timeout_ms = *def.start_timeout_ms;
  }
  if (def.interval_ms) {
    spec.health_checks = std::vector{zarn_proc_sdk::HealthCheck{
        .health_check_policy = zarn_proc_sdk::HealthCheckPolicy{.interval_ms = *def.interval_ms,
                                                                .retries = def.retries,
                                                                .start_period_ms = def.start_period_ms,
                                                                .timeout_ms = 500},
        .openrpc_socket = socket}};
  }
  return spec;
}

// Linked into bin_, so its processes count as the life's own and kill_leftovers() finds them.
zarn_proc_sdk::ActionSpec Environment::sleeper(const std::string& name) {
  std::error_code ignored;
  fs::create_symlink("/bin/sleep", bin_ / name, ignored);
  zarn_proc_sdk::ActionSpec spec;
  spec.name = name;
  spec.script = (bin_ / name).string() + " 100000";
  spec.stop_timeout_ms = 1000;
  return spec;
}

// Linked into sentinel_bin_, so kill_leftovers() passes it by and it can serve as something that
// must survive.
zarn_proc_sdk::ActionSpec Environment::keeper(const std::string& name) {
  zarn_proc_sdk::ActionSpec spec;
  spec.name = name;
  spec.script = placeholder_in(sentinel_bin_, name) + " serve";
  spec.stop_timeout_ms = 1000;
  return spec;
}

std::string Environment::sentinels_hurt() const {
  std::string hurt;
  // Signal 0 delivers nothing and just tests that the process exists. One that has ended but is
  // not yet reaped still passes that test, hence the second look.
  const auto alive = [](const PinnedProcess& pinned, int pid) {
    const auto seen = process(pid);
    return pinned.signal(0) && seen && seen->alive();
  };
  if (stranger_pin_ && !alive(*stranger_pin_, stranger_->pid())) {
    hurt += fmt::format("the process of uid {} (pid {}) is gone\n", other_user, stranger_->pid());
  }
  for (const auto& neighbour : neighbours_) {
    if (!alive(*neighbour.program, neighbour.pid)) {
      hurt += fmt::format("the program of the neighbour manager on {} (pid {}) is gone\n", neighbour.manager->socket(),
                          neighbour.pid);
    }
    // Empty for a neighbour that holds its runs in process groups, which has no cgroup to lose.
    if (neighbour.cgroup && !fs::exists(*neighbour.cgroup)) {
      hurt += fmt::format("the cgroup of the neighbour manager on {} ({}) is gone\n", neighbour.manager->socket(),
                          neighbour.cgroup->string());
    }
  }
  return hurt;
}

void Environment::release_silent_folder() {
  if (silent_) silent_->release();
}

void Environment::kill_leftovers() const {
  // Up to three rounds, 50 ms apart, since a process may start another between the listing and its
  // own end; the next round finds that one.
  for (int round = 0; round < 3; ++round) {
    const auto left = processes_in(bin_);
    if (left.empty()) return;
    for (const auto& seen : left) {
      // Pinned first, then looked at again: a pid number soon belongs to someone else.
      const PinnedProcess pinned(seen.pid);
      // cmdline begins with argv[0], the path of the link in bin_. The slash at the end keeps a
      // folder whose name merely begins the same from matching.
      if (read_file(fmt::format("/proc/{}/cmdline", seen.pid)).starts_with(bin_.string() + "/")) {
        pinned.signal(SIGKILL);
      }
    }
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace zarn_test::life
