#include "zarn_proc_sdk/blocking_client.hpp"

#include <exception>
#include <optional>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace zarn_proc_sdk {
namespace {

template <class T>
asio::awaitable<void> store(asio::awaitable<Result<T>> operation, std::optional<Result<T>>& result) {
  result.emplace(co_await std::move(operation));
}

// Runs one operation of the coroutine API to its end on an event loop of its
// own, on this thread. Nothing outlives it: the loop returns only once the
// operation and the connection tasks it started are done.
template <class T>
Result<T> run_to_completion(asio::awaitable<Result<T>> operation) {
  std::optional<Result<T>> result;
  std::exception_ptr failure;
  try {
    asio::io_context loop(1);
    asio::co_spawn(loop, store(std::move(operation), result), [&](std::exception_ptr error) { failure = error; });
    loop.run();
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    // Only resource exhaustion gets here (no memory, no descriptor for the loop).
    return std::unexpected(Error(error.what()));
  }
  return std::move(*result);
}

Result<BlockingClient> blocking(Result<ProcessManagerClient> client) {
  if (!client) return std::unexpected(std::move(client.error()));
  return BlockingClient(std::move(*client));
}

}  // namespace

Result<BlockingClient> BlockingClient::connect(std::string socket_path, ClientSettings settings) {
  return blocking(run_to_completion(zarn_proc_sdk::connect(std::move(socket_path), settings)));
}

Result<BlockingClient> BlockingClient::connect_default(ClientSettings settings) {
  return blocking(run_to_completion(zarn_proc_sdk::connect_default(settings)));
}

BlockingClient::BlockingClient(ProcessManagerClient client) : client_(std::move(client)) {}

template <methods::Listed M>
Result<typename M::Output> BlockingClient::call(M method, typename M::Input params) const {
  return run_to_completion(client_.call(method, std::move(params)));
}

// The blocking call of every listed method, compiled here beside the
// definition: data that names each one makes the compiler emit them all.
template <class... Ms>
constexpr auto blocking_calls_of(const std::tuple<Ms...>& /*methods*/) {
  return std::tuple{&BlockingClient::call<Ms>...};
}
extern const auto listed_blocking_calls = blocking_calls_of(methods::all);

Result<ServiceStatusOutput> BlockingClient::start_and_wait(ServiceConfig config, std::vector<ActionSpec> action_specs,
                                                           std::string service_name, Clock::duration timeout,
                                                           Reporter& reporter) const {
  return run_to_completion(zarn_proc_sdk::start_and_wait(client_, std::move(config), std::move(action_specs),
                                                         std::move(service_name), timeout, reporter));
}

Result<ServiceStatusOutput> BlockingClient::start_and_wait(ServiceRegistration registration, Clock::duration timeout,
                                                           Reporter& reporter) const {
  return run_to_completion(zarn_proc_sdk::start_and_wait(client_, std::move(registration), timeout, reporter));
}

Result<ServiceStatusOutput> BlockingClient::stop_and_wait(std::string service_name, Clock::duration timeout,
                                                          Reporter& reporter) const {
  return run_to_completion(zarn_proc_sdk::stop_and_wait(client_, std::move(service_name), timeout, reporter));
}

}  // namespace zarn_proc_sdk
