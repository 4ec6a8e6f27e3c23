#include "zarn_proc_sdk/blocking_client.hpp"

#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "zarn_proc_sdk/client_settings.hpp"
#include "zarn_proc_sdk/error.hpp"
#include "zarn_proc_sdk/factory.hpp"
#include "zarn_proc_sdk/lifecycle.hpp"
#include "zarn_proc_sdk/openrpc_client.hpp"
#include "zarn_proc_sdk/protocol/methods.hpp"
#include "zarn_proc_sdk/protocol/service_records.hpp"
#include "zarn_proc_sdk/reporter.hpp"
#include "zarn_proc_sdk/timeout.hpp"

namespace zarn_proc_sdk {
namespace {

namespace asio = boost::asio;

template <class T>
asio::awaitable<void> store(asio::awaitable<Result<T>> operation, std::optional<Result<T>>& result) {
  result.emplace(co_await std::move(operation));
}

// Runs one operation of the coroutine API to its end on an event loop of its
// own, on this thread. Nothing outlives it: the loop returns only once the
// operation and the connection tasks it started are done. A stop asked for
// by `stop` cancels the operation on its loop, which then ends at once.
template <class T>
Result<T> run_to_completion(asio::awaitable<Result<T>> operation, const std::stop_token& stop) {
  if (stop.stop_requested()) return std::unexpected(Error::cancelled());
  std::optional<Result<T>> result;
  std::exception_ptr failure;
  try {
    asio::io_context loop(1);
    asio::cancellation_signal cancel;
    asio::co_spawn(loop, store(std::move(operation), result),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error) { failure = error; }));
    // The signal is emitted on the loop's thread, where the operation runs;
    // the callback may come on any thread. Ends before the loop does.
    const std::stop_callback on_stop(
        stop, [&] { asio::post(loop, [&] { cancel.emit(asio::cancellation_type::terminal); }); });
    loop.run();
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    // Only resource exhaustion gets here (no memory, no descriptor for the
    // loop): a cancelled operation ends with its error.
    return std::unexpected(Error(error.what()));
  }
  return std::move(*result);
}

Result<BlockingClient> blocking(Result<ProcessManagerClient> client) {
  if (!client) return std::unexpected(std::move(client.error()));
  return BlockingClient(std::move(*client));
}

}  // namespace

Result<BlockingClient> BlockingClient::connect(std::string socket_path, ClientSettings settings, std::stop_token stop) {
  return blocking(run_to_completion(zarn_proc_sdk::connect(std::move(socket_path), settings), stop));
}

Result<BlockingClient> BlockingClient::connect_default(ClientSettings settings, std::stop_token stop) {
  return blocking(run_to_completion(zarn_proc_sdk::connect_default(settings), stop));
}

BlockingClient::BlockingClient(ProcessManagerClient client)
    : client_(std::make_unique<ProcessManagerClient>(std::move(client))) {}
BlockingClient::BlockingClient(BlockingClient&& other) noexcept = default;
BlockingClient& BlockingClient::operator=(BlockingClient&& other) noexcept = default;
BlockingClient::~BlockingClient() = default;

template <methods::Listed M>
Result<typename M::Output> BlockingClient::call(M method, typename M::Input params, std::stop_token stop) const {
  return run_to_completion(client_->call(method, std::move(params)), stop);
}

// The blocking call of every listed method, compiled here beside the
// definition: data that names each one makes the compiler emit them all.
template <class... Ms>
constexpr auto blocking_calls_of(const std::tuple<Ms...>& /*methods*/) {
  return std::tuple{&BlockingClient::call<Ms>...};
}
extern const auto listed_blocking_calls = blocking_calls_of(methods::all);

Result<ServiceStatusOutput> BlockingClient::start_and_wait(ServiceConfig config, std::vector<ActionSpec> action_specs,
                                                           std::string service_name, Timeout timeout,
                                                           ReporterRef reporter, std::stop_token stop) const {
  return run_to_completion(zarn_proc_sdk::start_and_wait(*client_, std::move(config), std::move(action_specs),
                                                         std::move(service_name), timeout, reporter),
                           stop);
}

Result<ServiceStatusOutput> BlockingClient::start_and_wait(ServiceRegistration registration, Timeout timeout,
                                                           ReporterRef reporter, std::stop_token stop) const {
  return run_to_completion(zarn_proc_sdk::start_and_wait(*client_, std::move(registration), timeout, reporter), stop);
}

Result<ServiceStatusOutput> BlockingClient::stop_and_wait(std::string service_name, Timeout timeout,
                                                          ReporterRef reporter, std::stop_token stop) const {
  return run_to_completion(zarn_proc_sdk::stop_and_wait(*client_, std::move(service_name), timeout, reporter), stop);
}

}  // namespace zarn_proc_sdk
