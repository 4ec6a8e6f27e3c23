#pragma once

#include <sys/types.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/peers/launch.hpp"
#include "bench/peers/ready_fifo.hpp"

// The managers measured side by side, each driven through its own
// interface: zarn_proc_dev through its JSON-RPC records, supervisord over
// XML-RPC on its Unix socket, s6 and runit through the files their
// supervisors keep (supervise/status, read as s6-svstat and sv read it) and
// their control FIFOs (supervise/control, written as s6-svc and sv write it).
namespace zarn_bench {

enum class Kind { proc_dev_cgroups, proc_dev_groups, s6, runit, supervisord };

inline constexpr Kind all_kinds[] = {Kind::proc_dev_cgroups, Kind::proc_dev_groups, Kind::s6, Kind::runit,
                                     Kind::supervisord};

// Its name on the command line and in the tables.
[[nodiscard]] std::string_view name_of(Kind kind);
[[nodiscard]] std::optional<Kind> kind_named(std::string_view name);
[[nodiscard]] bool is_peer(Kind kind);
// Its shortest restart, as it is set up here.
[[nodiscard]] std::string_view restart_floor(Kind kind);

// Where the programs of the managers are found.
struct Programs {
  std::filesystem::path proc_dev;
  std::filesystem::path s6_svscan;
  std::filesystem::path runsvdir;
  std::filesystem::path supervisord;
};

// One run of a manager: its own folder, N programs, all pausing or all
// exiting at once.
struct Setup {
  std::filesystem::path folder;
  std::filesystem::path program;
  std::filesystem::path fifo;
  int count = 0;
  bool crashing = false;
};

class Manager {
 public:
  virtual ~Manager() = default;

  // Writes what the manager reads at its launch (its scan folder or its
  // configuration) and says how to launch it.
  virtual Launch prepare() = 0;
  // What a client does after the launch for the programs to start: only
  // zarn_proc_dev needs anything (its socket, then the registrations and the
  // restarts, one request each).
  virtual void bring_up() {}
  // How long the registrations took, from the socket's first accepted
  // connection to the answer of the last, where there are any.
  [[nodiscard]] virtual std::optional<double> registration_ms() const { return std::nullopt; }

  // The status of program `index`, as the manager gives it: the raw answer,
  // so that its decoding is not timed.
  virtual std::string status(int index) = 0;
  // The pid that the answer gives while the program runs; throws BenchError
  // when it is not a status.
  [[nodiscard]] virtual std::optional<pid_t> running_pid(const std::string& answer) const = 0;

  // The status of all the programs: one answer or one for each.
  virtual std::vector<std::string> status_of_all() = 0;
  // The pids of the running programs, by index, from those answers.
  [[nodiscard]] virtual std::vector<std::optional<pid_t>> running_pids(
      const std::vector<std::string>& answers) const = 0;

  // Asks for every program to stop; the caller waits for them to end.
  virtual void stop_all() = 0;
  // Checks the answers that bring_up() and stop_all() got, once what they
  // are part of is timed; throws BenchError on one that refused.
  virtual void check_answers() {}

  // The signal that ends the manager with its programs.
  [[nodiscard]] virtual int ending_signal() const { return SIGTERM; }
};

[[nodiscard]] std::unique_ptr<Manager> make_manager(Kind kind, const Programs& programs, const Setup& setup);

}  // namespace zarn_bench
