#include "zarn_proc_sdk/lifecycle.hpp"

#include <fmt/format.h>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zarn_proc_sdk/display.hpp"

namespace zarn_proc_sdk {
namespace {

using Outcome = std::expected<void, Error>;

bool is_one_of(const std::optional<std::string>& state, std::initializer_list<std::string_view> states) {
  if (!state) return false;
  for (const auto candidate : states) {
    if (*state == candidate) return true;
  }
  return false;
}

asio::awaitable<void> pause() {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, poll_interval);
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// What one poll of a wait found.
enum class Verdict { reached, failed, pending };

// Polls "service.status" until `judge` decides, or the deadline passes. The
// deadline is checked before each poll only: a poll that has started runs to
// its end, bounded by the exchange limit alone, and its answer counts.
template <class Judge>
asio::awaitable<Outcome> poll_until(const ProcessManagerClient& client, std::string service_name,
                                    std::chrono::seconds timeout, std::string_view goal, Reporter& reporter,
                                    std::string timeout_message, Judge judge) {
  const auto start = Clock::now();
  const auto deadline = start + timeout;
  for (;;) {
    if (Clock::now() > deadline) co_return std::unexpected(Error(timeout_message));
    reporter.waiting(goal, Clock::now() - start);
    ServiceStatusInput query{.name = service_name};
    auto status = co_await client.service_status(std::move(query));
    if (!status) co_return std::unexpected(status.error().within("service_status failed"));
    auto verdict = judge(*status);
    if (!verdict) co_return std::unexpected(std::move(verdict.error()));
    if (*verdict) co_return Outcome{};
    co_await pause();
  }
}

}  // namespace

// GCC 12 with -O2 reports -Wmismatched-new-delete for this coroutine's frame:
// it sees the frame's aligned_alloc through Asio's inlined operator new but
// not the matching free in its operator delete. A false positive (GCC bug
// 109224); the build with Debian's flags and -Werror stops on it otherwise.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
asio::awaitable<Outcome> start_and_wait(const ProcessManagerClient& client, ServiceConfig config,
                                        std::vector<ActionSpec> action_specs, std::string service_name,
                                        std::chrono::seconds timeout, Reporter& reporter) {
  for (const ActionSpec& spec : action_specs) {
    ActionSetInput action{.spec = spec};
    auto stored = co_await client.action_set(std::move(action));
    if (!stored) {
      co_return std::unexpected(stored.error().within(fmt::format("action_set failed for {}", spec.name)));
    }
  }
  ServiceSetInput service{.config = std::move(config)};
  auto registered = co_await client.service_set(std::move(service));
  if (!registered) {
    co_return std::unexpected(registered.error().within(fmt::format("service_set failed for {}", service_name)));
  }
  ServiceRestartInput restart{.name = service_name};
  auto restarted = co_await client.service_restart(std::move(restart));
  if (!restarted) {
    co_return std::unexpected(restarted.error().within(fmt::format("service_restart failed for {}", service_name)));
  }
  co_return co_await wait_until_running(client, std::move(service_name), timeout, reporter);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

asio::awaitable<Outcome> wait_until_running(const ProcessManagerClient& client, std::string service_name,
                                            std::chrono::seconds timeout, Reporter& reporter) {
  const std::string timeout_message = fmt::format("{}: startup timeout ({}s)", service_name, timeout.count());
  const auto judge = [&](const ServiceStatusOutput& status) -> std::expected<bool, Error> {
    if (is_one_of(status.state, {"running", "ok"})) {
      reporter.line(fmt::format("{} started (pid: {})", service_name, display::optional_integer(status.pid)));
      return true;
    }
    if (is_one_of(status.state, {"failed", "error"})) {
      return std::unexpected(Error(fmt::format("{}: startup failed \u2014 state '{}'", service_name, *status.state)));
    }
    return false;
  };
  co_return co_await poll_until(client, service_name, timeout, "start", reporter, timeout_message, judge);
}

asio::awaitable<Outcome> stop_and_wait(const ProcessManagerClient& client, std::string service_name,
                                       std::chrono::seconds timeout, Reporter& reporter) {
  ServiceStatusInput query{.name = service_name};
  auto status = co_await client.service_status(std::move(query));
  if (!status) {
    co_return std::unexpected(status.error().within(fmt::format("service_status failed for {}", service_name)));
  }
  if (is_one_of(status->state, {"created", "exited", "halted"})) {
    reporter.line(fmt::format("{} is already stopped", service_name));
    co_return Outcome{};
  }
  ServiceStopInput stop{.name = service_name};
  auto stopped = co_await client.service_stop(std::move(stop));
  if (!stopped) {
    co_return std::unexpected(stopped.error().within(fmt::format("service_stop failed for {}", service_name)));
  }
  co_return co_await wait_until_stopped(client, std::move(service_name), timeout, reporter);
}

asio::awaitable<Outcome> wait_until_stopped(const ProcessManagerClient& client, std::string service_name,
                                            std::chrono::seconds timeout, Reporter& reporter) {
  const std::string timeout_message = fmt::format("{}: stop timeout ({}s)", service_name, timeout.count());
  const auto judge = [&](const ServiceStatusOutput& status) -> std::expected<bool, Error> {
    if (is_one_of(status.state, {"exited", "halted"})) {
      reporter.line(fmt::format("{} stopped", service_name));
      return true;
    }
    if (is_one_of(status.state, {"error", "failed"})) {
      return std::unexpected(Error(fmt::format("{}: stop failed \u2014 state '{}'", service_name, *status.state)));
    }
    return false;
  };
  co_return co_await poll_until(client, service_name, timeout, "stop", reporter, timeout_message, judge);
}

}  // namespace zarn_proc_sdk
