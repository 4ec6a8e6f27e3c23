#include "zarn_proc_sdk/lifecycle.hpp"

#include <chrono>
#include <exception>
#include <expected>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zarn_proc_sdk/cancellation.hpp"
#include "zarn_proc_sdk/display.hpp"
#include "zarn_proc_sdk/error.hpp"
#include "zarn_proc_sdk/openrpc_client.hpp"
#include "zarn_proc_sdk/protocol/methods.hpp"
#include "zarn_proc_sdk/protocol/service_records.hpp"
#include "zarn_proc_sdk/protocol/states.hpp"
#include "zarn_proc_sdk/reporter.hpp"
#include "zarn_proc_sdk/timeout.hpp"

namespace zarn_proc_sdk {
namespace {

namespace asio = boost::asio;
using Outcome = Result<ServiceStatusOutput>;

class SilentReporter final : public Reporter {
 public:
  void line(std::string_view /*text*/) override {}
};

// "60s", or the largest finer unit that shows the timeout whole: "1500ms".
std::string describe_timeout(Clock::duration timeout) {
  using namespace std::chrono;
  // Units are tried from coarse to fine and the first that divides evenly is taken: 2500
  // microseconds leave a remainder in seconds and in milliseconds, so they print as "2500us". Zero
  // prints as "0s".
  if (timeout % seconds(1) == Clock::duration::zero())
    return fmt::format("{}s", duration_cast<seconds>(timeout).count());
  if (timeout % milliseconds(1) == Clock::duration::zero()) {
    return fmt::format("{}ms", duration_cast<milliseconds>(timeout).count());
  }
  if (timeout % microseconds(1) == Clock::duration::zero()) {
    return fmt::format("{}us", duration_cast<microseconds>(timeout).count());
  }
  return fmt::format("{}ns", duration_cast<nanoseconds>(timeout).count());
}

// The refusal of a negative timeout, before anything is sent; nothing for another.
std::optional<Error> refusal_of(Timeout timeout, std::string_view service_name, std::string_view which) {
  if (!timeout.negative()) return std::nullopt;
  return Error::operation(OperationFailure::InvalidArgument, fmt::format("{}: negative {} timeout ({})", service_name,
                                                                         which, describe_timeout(timeout.duration())));
}

// Calls the reporter; what it throws is the operation's failure, but for
// memory running out, which passes as it does everywhere else.
template <class Report>
std::optional<Error> report(Report call) {
  try {
    call();
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& error) {
    return Error::operation(OperationFailure::ReporterFailed, error.what());
  } catch (...) {
    return Error::operation(OperationFailure::ReporterFailed, "the reporter threw");
  }
}

// Waits one poll interval; false when the wait was cancelled.
asio::awaitable<bool> pause() {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, poll_interval);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return ec != asio::error::operation_aborted;
}

// What one poll of a wait found: the status, once it reached the goal; an
// error, once it failed; nothing while it is pending.
using Verdict = std::optional<Outcome>;

// Polls "service.status" until `judge` decides, or the deadline passes. The
// deadline is checked before each poll only: a poll that has started runs to
// its end, bounded by the exchange limit alone, and its answer counts.
template <class Judge>
asio::awaitable<Outcome> poll_until(const ProcessManagerClient& client, std::string service_name, Timeout timeout,
                                    std::string_view goal, ReporterRef reporter, std::string timeout_message,
                                    Judge judge) {
  const auto start = Clock::now();
  const auto deadline = timeout.deadline_from(start);
  for (;;) {
    if (deadline && Clock::now() > *deadline)
      co_return std::unexpected(Error::operation(OperationFailure::Timeout, timeout_message));
    if (auto failed = report([&] { reporter.get().waiting(goal, Clock::now() - start); })) {
      co_return std::unexpected(std::move(*failed));
    }
    auto status = co_await client.service_status(service_name);
    if (!status) co_return std::unexpected(status.error().within("service_status failed"));
    if (auto verdict = judge(std::move(*status))) co_return std::move(*verdict);
    if (!co_await pause()) {
      co_return std::unexpected(Error::cancelled().within(fmt::format("waiting for {} to {}", service_name, goal)));
    }
  }
}

}  // namespace

Reporter& silent_reporter() {
  static SilentReporter reporter;
  return reporter;
}

// GCC 12 with -O2 reports -Wmismatched-new-delete for these coroutines' frames:
// it sees the frame's aligned_alloc through Asio's inlined operator new but
// not the matching free in its operator delete. A false positive (GCC bug
// 109224); the build with Debian's flags and -Werror stops on it otherwise.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
namespace {

asio::awaitable<Outcome> wait_for_start(const ProcessManagerClient& client, std::string service_name, Timeout timeout,
                                        ReporterRef reporter) {
  const std::string timeout_message =
      fmt::format("{}: startup timeout ({})", service_name, describe_timeout(timeout.duration()));
  const auto judge = [&](ServiceStatusOutput status) -> Verdict {
    if (states::is_one_of(status.state, states::started)) {
      if (auto failed = report([&] {
            reporter.get().line(
                fmt::format("{} started (pid: {})", service_name, display::optional_integer(status.pid)));
          })) {
        return std::unexpected(std::move(*failed));
      }
      return Outcome(std::move(status));
    }
    if (states::is_one_of(status.state, states::start_failed)) {
      return std::unexpected(Error::operation(
          OperationFailure::FailedState,
          fmt::format("{}: startup failed \u2014 state '{}'", service_name, *status.state), status.state));
    }
    return std::nullopt;
  };
  co_return co_await poll_until(client, service_name, timeout, "start", reporter, timeout_message, judge);
}

asio::awaitable<Outcome> wait_for_stop(const ProcessManagerClient& client, std::string service_name, Timeout timeout,
                                       ReporterRef reporter) {
  const std::string timeout_message =
      fmt::format("{}: stop timeout ({})", service_name, describe_timeout(timeout.duration()));
  const auto judge = [&](ServiceStatusOutput status) -> Verdict {
    if (states::is_one_of(status.state, states::stopped)) {
      if (auto failed = report([&] { reporter.get().line(fmt::format("{} stopped", service_name)); })) {
        return std::unexpected(std::move(*failed));
      }
      return Outcome(std::move(status));
    }
    if (states::is_one_of(status.state, states::stop_failed)) {
      return std::unexpected(Error::operation(
          OperationFailure::FailedState, fmt::format("{}: stop failed \u2014 state '{}'", service_name, *status.state),
          status.state));
    }
    return std::nullopt;
  };
  co_return co_await poll_until(client, service_name, timeout, "stop", reporter, timeout_message, judge);
}

asio::awaitable<Outcome> start(const ProcessManagerClient& client, ServiceConfig config,
                               std::vector<ActionSpec> action_specs, std::string service_name, Timeout timeout,
                               ReporterRef reporter) {
  if (auto refused = refusal_of(timeout, service_name, "startup")) co_return std::unexpected(std::move(*refused));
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
  auto restarted = co_await client.service_restart(service_name);
  if (!restarted) {
    co_return std::unexpected(restarted.error().within(fmt::format("service_restart failed for {}", service_name)));
  }
  co_return co_await wait_for_start(client, std::move(service_name), timeout, reporter);
}

asio::awaitable<Outcome> stop(const ProcessManagerClient& client, std::string service_name, Timeout timeout,
                              ReporterRef reporter) {
  if (auto refused = refusal_of(timeout, service_name, "stop")) co_return std::unexpected(std::move(*refused));
  auto status = co_await client.service_status(service_name);
  if (!status) {
    co_return std::unexpected(status.error().within(fmt::format("service_status failed for {}", service_name)));
  }
  if (states::is_one_of(status->state, states::already_stopped)) {
    if (auto failed = report([&] { reporter.get().line(fmt::format("{} is already stopped", service_name)); })) {
      co_return std::unexpected(std::move(*failed));
    }
    co_return std::move(*status);
  }
  auto stopped = co_await client.service_stop(service_name);
  if (!stopped) {
    co_return std::unexpected(stopped.error().within(fmt::format("service_stop failed for {}", service_name)));
  }
  co_return co_await wait_for_stop(client, std::move(service_name), timeout, reporter);
}

asio::awaitable<Outcome> refused_or(std::optional<Error> refusal, asio::awaitable<Outcome> operation) {
  if (refusal) co_return std::unexpected(std::move(*refusal));
  co_return co_await std::move(operation);
}

}  // namespace

asio::awaitable<Outcome> start_and_wait(const ProcessManagerClient& client, ServiceConfig config,
                                        std::vector<ActionSpec> action_specs, std::string service_name, Timeout timeout,
                                        ReporterRef reporter) {
  return detail::cancellable(
      start(client, std::move(config), std::move(action_specs), std::move(service_name), timeout, reporter));
}

asio::awaitable<Outcome> start_and_wait(const ProcessManagerClient& client, ServiceRegistration registration,
                                        Timeout timeout, ReporterRef reporter) {
  std::string service_name = registration.config.service.name;
  return detail::cancellable(start(client, std::move(registration.config), std::move(registration.action_specs),
                                   std::move(service_name), timeout, reporter));
}

asio::awaitable<Outcome> wait_until_running(const ProcessManagerClient& client, std::string service_name,
                                            Timeout timeout, ReporterRef reporter) {
  auto refusal = refusal_of(timeout, service_name, "startup");
  return detail::cancellable(
      refused_or(std::move(refusal), wait_for_start(client, std::move(service_name), timeout, reporter)));
}

asio::awaitable<Outcome> stop_and_wait(const ProcessManagerClient& client, std::string service_name, Timeout timeout,
                                       ReporterRef reporter) {
  return detail::cancellable(stop(client, std::move(service_name), timeout, reporter));
}

asio::awaitable<Outcome> wait_until_stopped(const ProcessManagerClient& client, std::string service_name,
                                            Timeout timeout, ReporterRef reporter) {
  auto refusal = refusal_of(timeout, service_name, "stop");
  return detail::cancellable(
      refused_or(std::move(refusal), wait_for_stop(client, std::move(service_name), timeout, reporter)));
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace zarn_proc_sdk
