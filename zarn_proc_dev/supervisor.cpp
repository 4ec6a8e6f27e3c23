#include "zarn_proc_dev/supervisor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zarn_proc_dev/process.hpp"
#include "zarn_proc_dev/say.hpp"

namespace zarn_proc_dev {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds reap_poll{20};

asio::awaitable<void> sleep_for(asio::any_io_executor executor, std::chrono::milliseconds duration) {
  asio::steady_timer timer(executor, duration);
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace

std::int64_t Supervisor::Service::alive() const {
  return std::count_if(processes.begin(), processes.end(), [](const Process& process) { return process.alive; });
}

Supervisor::Supervisor(asio::any_io_executor executor, std::filesystem::path log_dir,
                       std::chrono::milliseconds startup_grace)
    : executor_(std::move(executor)), log_dir_(std::move(log_dir)), startup_grace_(startup_grace) {}

sdk::ActionSetOutput Supervisor::set_action(sdk::ActionSetInput input) {
  std::string name = input.spec.name;
  actions_.insert_or_assign(std::move(name), std::move(input.spec));
  return {.ok = true};
}

sdk::ServiceSetOutput Supervisor::set_service(sdk::ServiceSetInput input) {
  const std::string name = input.config.service.name;
  auto [it, inserted] = services_.try_emplace(name);
  Service& service = it->second;
  service.config = std::move(input.config);
  if (service.alive() == 0) service.state = "created";
  return {.ok = true};
}

std::expected<sdk::ServiceRestartOutput, std::string> Supervisor::restart(const sdk::ServiceRestartInput& input) {
  const auto found = services_.find(input.name);
  if (found == services_.end()) return std::unexpected("unknown service: " + input.name);
  Service& service = found->second;
  service.state = service.alive() > 0 ? "stopping" : "starting";
  if (service.run_id > 0) ++service.restarts;
  asio::co_spawn(executor_, restart_job(input.name, ++service.generation), asio::detached);
  return sdk::ServiceRestartOutput{.job_id = next_job_++, .ok = true};
}

std::expected<sdk::ServiceStopOutput, std::string> Supervisor::stop(const sdk::ServiceStopInput& input) {
  const auto found = services_.find(input.name);
  if (found == services_.end()) return std::unexpected("unknown service: " + input.name);
  Service& service = found->second;
  const std::int64_t alive = service.alive();
  ++service.generation;
  if (alive == 0) {
    service.state = "exited";
  } else {
    service.state = "stopping";
    asio::co_spawn(executor_, stop_job(input.name, service.generation, "exited"), asio::detached);
  }
  return sdk::ServiceStopOutput{.cancelled = alive, .ok = true};
}

std::expected<sdk::ServiceStatusOutput, std::string> Supervisor::status(const sdk::ServiceStatusInput& input) const {
  const auto found = services_.find(input.name);
  if (found == services_.end()) return std::unexpected("unknown service: " + input.name);
  const Service& service = found->second;
  sdk::ServiceStatusOutput status{.name = input.name, .restarts = service.restarts, .state = service.state};
  if (service.run_id > 0) status.current_run_id = service.run_id;
  if (service.state == "running" && !service.processes.empty()) status.pid = service.processes.front().pid;
  return status;
}

void Supervisor::child_exited(pid_t pid, int wait_status) {
  for (auto& [name, service] : services_) {
    for (Process& process : service.processes) {
      if (process.pid != pid || !process.alive) continue;
      process.alive = false;
      const std::string how = describe_wait_status(wait_status);
      if (service.stopping) {
        log(process.action, fmt::format("zarn_proc_dev: {} (pid {}) stopped: {}", process.action, pid, how));
        return;
      }
      fail(service, process.action, fmt::format("{} (pid {}) {} on its own", process.action, pid, how));
      return;
    }
  }
}

asio::awaitable<void> Supervisor::shutdown() {
  std::vector<std::string> names;
  for (auto& [name, service] : services_) {
    ++service.generation;
    names.push_back(name);
  }
  for (const auto& name : names) {
    co_await stop_processes(name);
    services_.at(name).state = "exited";
  }
}

void Supervisor::kill_all() {
  for (auto& [name, service] : services_) {
    for (const Process& process : service.processes) {
      if (process.alive) signal_group(process.pid, SIGKILL);
    }
  }
}

asio::awaitable<void> Supervisor::restart_job(std::string name, std::uint64_t generation) {
  co_await stop_processes(name);
  Service& service = services_.at(name);
  if (service.generation != generation) co_return;
  service.state = "starting";
  ++service.run_id;
  service.processes.clear();
  if (!start_processes(service)) co_return;
  if (startup_grace_.count() > 0) co_await sleep_for(executor_, startup_grace_);
  if (service.generation != generation || service.state != "starting") co_return;
  if (service.alive() == static_cast<std::int64_t>(service.processes.size())) service.state = "running";
}

asio::awaitable<void> Supervisor::stop_job(std::string name, std::uint64_t generation, std::string final_state) {
  co_await stop_processes(name);
  Service& service = services_.at(name);
  if (service.generation == generation) service.state = std::move(final_state);
}

// Sends each live process its stop signal, gives it its stop timeout, then
// kills what is left; returns once all of them have been reaped.
asio::awaitable<void> Supervisor::stop_processes(std::string name) {
  Service& service = services_.at(name);
  struct Pending {
    pid_t pid;
    Clock::time_point kill_at;
    bool killed = false;
  };
  std::vector<Pending> pending;
  for (const Process& process : service.processes) {
    if (!process.alive) continue;
    signal_group(process.pid, process.stop_signal);
    pending.push_back({process.pid, Clock::now() + process.stop_timeout});
  }
  if (pending.empty()) co_return;
  service.stopping = true;
  for (;;) {
    bool any_alive = false;
    for (Pending& entry : pending) {
      const auto process = std::find_if(service.processes.begin(), service.processes.end(),
                                        [&](const Process& candidate) { return candidate.pid == entry.pid; });
      if (process == service.processes.end() || !process->alive) continue;
      any_alive = true;
      if (!entry.killed && Clock::now() >= entry.kill_at) {
        log(process->action,
            fmt::format("zarn_proc_dev: {} (pid {}) did not stop in time; killing it", process->action, entry.pid));
        signal_group(entry.pid, SIGKILL);
        entry.killed = true;
      }
    }
    if (!any_alive) break;
    co_await sleep_for(executor_, reap_poll);
  }
  // Another stop may still be waiting for the same processes.
  service.stopping = service.alive() > 0;
}

bool Supervisor::start_processes(Service& service) {
  const std::vector<std::string> names = service.config.service.actions.value_or(std::vector<std::string>{});
  for (const std::string& action : names) {
    const auto found = actions_.find(action);
    if (found == actions_.end()) {
      fail(service, action, fmt::format("{}: no action of this name was set", action));
      return false;
    }
    const sdk::ActionSpec& spec = found->second;
    if (spec.interpreter && *spec.interpreter != "exec") {
      fail(service, action, fmt::format("{}: interpreter '{}' is not supported, only exec", action, *spec.interpreter));
      return false;
    }
    const auto stop_signal = signal_number(spec.stop_signal.value_or("SIGTERM"));
    if (!stop_signal) {
      fail(service, action, fmt::format("{}: unknown stop signal '{}'", action, *spec.stop_signal));
      return false;
    }
    Launch launch{.argv = split_words(spec.script),
                  .extra_env = spec.env.value_or(std::map<std::string, std::string>{}),
                  .dir = spec.dir,
                  .log = log_path(action)};
    const auto pid = spawn(launch);
    if (!pid) {
      fail(service, action, fmt::format("{}: {}", action, pid.error()));
      return false;
    }
    log(action, fmt::format("zarn_proc_dev: started {} (pid {}): {}", action, *pid, spec.script));
    service.processes.push_back(Process{
        .action = action,
        .pid = *pid,
        .stop_signal = *stop_signal,
        .stop_timeout = spec.stop_timeout_ms
                            ? std::chrono::milliseconds(std::max<std::int64_t>(*spec.stop_timeout_ms, 0))
                            : default_stop_timeout,
    });
  }
  return true;
}

// The service failed: say why in the action's log and stop what still runs.
void Supervisor::fail(Service& service, const std::string& action, const std::string& reason) {
  log(action, "zarn_proc_dev: " + reason);
  say(reason);
  service.state = "failed";
  asio::co_spawn(executor_, stop_job(service.config.service.name, ++service.generation, "failed"), asio::detached);
}

void Supervisor::log(const std::string& action, const std::string& line) const {
  const int fd = open(log_path(action).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = line + "\n";
  [[maybe_unused]] const auto written = ::write(fd, text.data(), text.size());
  close(fd);
}

std::filesystem::path Supervisor::log_path(const std::string& action) const {
  // Action names come from clients: keep them from leaving the log folder.
  std::string file = action;
  for (char& c : file) {
    if (c == '/' || c == '\0') c = '_';
  }
  if (file.empty() || file == "." || file == "..") file = "_" + file;
  return log_dir_ / (file + ".log");
}

}  // namespace zarn_proc_dev
