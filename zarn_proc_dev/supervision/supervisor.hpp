#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "zarn_proc_dev/logs/action_log.hpp"
#include "zarn_proc_dev/supervision/action_runner.hpp"
#include "zarn_proc_dev/supervision/service_state.hpp"
#include "zarn_proc_dev/timing/wakeup.hpp"
#include "zarn_proc_sdk/protocol/envelope.hpp"
#include "zarn_proc_sdk/protocol/methods.hpp"
#include "zarn_proc_sdk/protocol/service_records.hpp"

// The actions and services that the development process manager holds, and
// the runs in which it starts them.
namespace zarn_proc_dev {

namespace asio = boost::asio;
namespace sdk = zarn_proc_sdk;

// How long new processes must stay up, by default, before they count as
// healthy; also when their first health probe runs.
inline constexpr std::chrono::milliseconds default_startup_grace{200};

// What may be registered at once, so that no peer can make the manager hold
// more: actions and services by number, and their specs' JSON text added up.
inline constexpr std::size_t max_actions = 4096;
inline constexpr std::size_t max_services = 4096;
inline constexpr std::size_t max_registered_bytes = 16 * 1024 * 1024;

// Why a request is refused: the JSON-RPC error code and the message, which
// the handler writes after the code's own text ("Invalid params: <message>")
// unless it is `bare` ("unknown service: <name>").
struct Refusal {
  sdk::RpcErrorCode code = sdk::RpcErrorCode::InvalidParams;
  std::string message;
  bool bare = false;
};

class Supervisor {
 public:
  // Action logs go to the state folder of `logs`.
  Supervisor(asio::any_io_executor executor, const ActionLogs& logs,
             std::chrono::milliseconds startup_grace = default_startup_grace,
             std::optional<rlimit> descriptor_limit = std::nullopt);

  // Refuses a spec with a field out of range, or one that would pass a limit.
  std::expected<sdk::ActionSetOutput, Refusal> set_action(sdk::ActionSetInput input);
  // Refuses a service that would pass a limit.
  std::expected<sdk::ServiceSetOutput, Refusal> set_service(sdk::ServiceSetInput input);
  // A restart requested while another waits for the run before to end joins
  // it, and gets its job id. Refuses an unknown service, and a restart
  // during shutdown.
  std::expected<sdk::ServiceRestartOutput, Refusal> restart(const sdk::ServiceRestartInput& input);
  // Refuses an unknown service.
  std::expected<sdk::ServiceStopOutput, Refusal> stop(const sdk::ServiceStopInput& input);
  std::expected<sdk::ServiceStatusOutput, Refusal> status(const sdk::ServiceStatusInput& input) const;

  // A child process ended (from SIGCHLD).
  void child_exited(pid_t pid, int wait_status);

  // Stops every service at once and waits until no process is left.
  asio::awaitable<void> shutdown();
  // Kills every process group at once, and ends every wait for a process.
  void kill_all();

 private:
  // One service.restart: its actions, from the specs as they were then.
  struct Run {
    // Where a run is; each phase only ever follows the one before it.
    enum class Phase {
      preparing,  // its dependencies and specs are being looked at
      active,     // its actions run
      ending,     // cancelled (by a stop, a restart or a failure): what it started is being stopped
      ended,      // nothing it started is left
    };
    std::string service;
    std::int64_t id = 0;
    std::vector<std::shared_ptr<ActionRunner>> actions;
    Phase phase = Phase::preparing;
    bool for_stop = false;  // cancelled by a stop: its end is no failure
    std::optional<std::string> failure;
    bool failed_even_if_stopped = false;  // a process could not be ended
    std::size_t running = 0;              // actions whose runner has not returned
  };
  struct Service {
    explicit Service(const asio::any_io_executor& executor) : changed(executor) {}

    sdk::ServiceConfig config;
    std::size_t size = 0;                          // of its config's JSON text
    ServiceState settled = ServiceState::created;  // while no run is under way: created, exited or failed
    std::optional<std::int64_t> pending_start;     // the job of a restart that waits for the last run to end
    bool starter_waiting = false;                  // a coroutine waits to begin the pending start
    std::int64_t run_id = 0;
    std::int64_t restarts = 0;
    std::shared_ptr<Run> run;  // the latest
    std::set<std::string> reported_missing;
    Wakeup changed;  // its state, or its run's, may have changed
  };
  struct StoredAction {
    sdk::ActionSpec spec;
    std::vector<HealthRules> health_checks;  // of the spec, read once
    std::size_t size = 0;                    // of its JSON text
  };

  [[nodiscard]] ServiceState state_of(const Service& service) const;
  [[nodiscard]] static bool under_way(const Service& service) {
    return service.run && service.run->phase != Run::Phase::ended;
  }
  // Makes room in the count of what is registered for a spec of `size`
  // bytes under `name` in `held` (at most `most` of that `kind`), replacing
  // the one there. The error names the limit it would pass.
  template <class Held>
  [[nodiscard]] std::expected<void, std::string> admit(const Held& held, const std::string& name, std::size_t size,
                                                       std::size_t most, std::string_view kind);
  // Starts a restart of the service, or joins the one that waits: its job.
  std::int64_t begin_restart(Service& service);
  // Ends what the service does now: a start that waits is dropped and the run
  // under way is cancelled. With `stop`, that end is no failure, and a
  // service with nothing under way counts as exited.
  void end_run(Service& service, bool stop);
  // Cancels the run: its actions stop, and so does its preparation.
  void cancel(Service& service, Run& run);
  void fail(Service& service, Run& run, const std::string& reason, bool even_if_stopped = false);
  // Begins the pending start once the run before it has ended.
  asio::awaitable<void> start_when_free(std::string name);
  asio::awaitable<void> until_ended(Service& service);
  asio::awaitable<void> drive(std::string name, std::shared_ptr<Run> run);
  asio::awaitable<void> drive_action(std::string name, std::shared_ptr<Run> run, std::shared_ptr<ActionRunner> runner);
  asio::awaitable<std::optional<std::string>> prepare_dependencies(std::string name, std::shared_ptr<Run> run);
  std::optional<std::string> make_runners(Service& service, Run& run);

  asio::any_io_executor executor_;
  const ActionLogs& logs_;
  ActionSettings settings_;
  std::map<std::string, StoredAction> actions_;
  std::map<std::string, Service> services_;
  std::size_t registered_bytes_ = 0;
  std::int64_t next_job_ = 1;
  bool shutting_down_ = false;
};

}  // namespace zarn_proc_dev
