#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "zarn_proc_sdk/protocol/methods.hpp"
#include "zarn_proc_sdk/protocol/service_records.hpp"

/// @file
/// The typed calls, one for each method of methods::all, written once for
/// both clients.

namespace zarn_proc_sdk {

/// The typed calls of a client (ProcessManagerClient, BlockingClient), one
/// for each method of methods::all: each is the client's `call()` of that
/// method with the params given, followed by what else the client's `call()`
/// takes (BlockingClient: a `std::stop_token`), and returns what that
/// returns. Each fails as the client's `call()` does.
///
/// The calls that take only a service's name also take the name alone:
/// `co_await client.service_status("svc")` holds nothing in its `co_await`
/// expression that needs destroying, which g++ 12 would miscompile.
template <class Client>
class TypedCalls {
 public:
  /// Calls "action.set": stores an action.
  template <class... Rest>
  [[nodiscard]] auto action_set(ActionSetInput params, Rest&&... rest) const {
    return client().call(methods::action_set, std::move(params), std::forward<Rest>(rest)...);
  }
  /// Calls "service.set": stores a service.
  template <class... Rest>
  [[nodiscard]] auto service_set(ServiceSetInput params, Rest&&... rest) const {
    return client().call(methods::service_set, std::move(params), std::forward<Rest>(rest)...);
  }
  /// Calls "service.restart": starts a service, stopping it first when it runs.
  template <class... Rest>
  [[nodiscard]] auto service_restart(ServiceRestartInput params, Rest&&... rest) const {
    return client().call(methods::service_restart, std::move(params), std::forward<Rest>(rest)...);
  }
  /// Calls "service.restart" for the service `name`, in the context that the process manager picks.
  template <class... Rest>
  [[nodiscard]] auto service_restart(std::string_view name, Rest&&... rest) const {
    return service_restart(ServiceRestartInput{.name = std::string(name)}, std::forward<Rest>(rest)...);
  }
  /// Calls "service.stop": stops a service.
  template <class... Rest>
  [[nodiscard]] auto service_stop(ServiceStopInput params, Rest&&... rest) const {
    return client().call(methods::service_stop, std::move(params), std::forward<Rest>(rest)...);
  }
  /// Calls "service.stop" for the service `name`, in the context that the process manager picks.
  template <class... Rest>
  [[nodiscard]] auto service_stop(std::string_view name, Rest&&... rest) const {
    return service_stop(ServiceStopInput{.name = std::string(name)}, std::forward<Rest>(rest)...);
  }
  /// Calls "service.status": how a service is.
  template <class... Rest>
  [[nodiscard]] auto service_status(ServiceStatusInput params, Rest&&... rest) const {
    return client().call(methods::service_status, std::move(params), std::forward<Rest>(rest)...);
  }
  /// Calls "service.status" for the service `name`, in the context that the process manager picks.
  template <class... Rest>
  [[nodiscard]] auto service_status(std::string_view name, Rest&&... rest) const {
    return service_status(ServiceStatusInput{.name = std::string(name)}, std::forward<Rest>(rest)...);
  }

 protected:
  /// @cond
  TypedCalls() = default;
  ~TypedCalls() = default;
  TypedCalls(const TypedCalls&) = default;
  TypedCalls(TypedCalls&&) noexcept = default;
  TypedCalls& operator=(const TypedCalls&) = default;
  TypedCalls& operator=(TypedCalls&&) noexcept = default;
  /// @endcond

 private:
  [[nodiscard]] const Client& client() const { return static_cast<const Client&>(*this); }
};

}  // namespace zarn_proc_sdk
