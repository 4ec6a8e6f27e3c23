#include "zarn_proc_sdk/blocking_client.hpp"

#include <exception>
#include <optional>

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

Result<ActionSetOutput> BlockingClient::action_set(ActionSetInput params) const {
  return run_to_completion(client_.action_set(std::move(params)));
}

Result<ServiceSetOutput> BlockingClient::service_set(ServiceSetInput params) const {
  return run_to_completion(client_.service_set(std::move(params)));
}

Result<ServiceRestartOutput> BlockingClient::service_restart(ServiceRestartInput params) const {
  return run_to_completion(client_.service_restart(std::move(params)));
}

Result<ServiceStopOutput> BlockingClient::service_stop(ServiceStopInput params) const {
  return run_to_completion(client_.service_stop(std::move(params)));
}

Result<ServiceStatusOutput> BlockingClient::service_status(ServiceStatusInput params) const {
  return run_to_completion(client_.service_status(std::move(params)));
}

Result<void> BlockingClient::start_and_wait(ServiceConfig config, std::vector<ActionSpec> action_specs,
                                            std::string service_name, std::chrono::seconds timeout,
                                            Reporter& reporter) const {
  return run_to_completion(zarn_proc_sdk::start_and_wait(client_, std::move(config), std::move(action_specs),
                                                         std::move(service_name), timeout, reporter));
}

Result<void> BlockingClient::stop_and_wait(std::string service_name, std::chrono::seconds timeout,
                                           Reporter& reporter) const {
  return run_to_completion(zarn_proc_sdk::stop_and_wait(client_, std::move(service_name), timeout, reporter));
}

}  // namespace zarn_proc_sdk
