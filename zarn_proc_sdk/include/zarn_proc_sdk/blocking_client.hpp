#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "zarn_proc_sdk/error.hpp"
#include "zarn_proc_sdk/factory.hpp"
#include "zarn_proc_sdk/lifecycle.hpp"
#include "zarn_proc_sdk/openrpc_client.hpp"
#include "zarn_proc_sdk/protocol/methods.hpp"
#include "zarn_proc_sdk/protocol/service_records.hpp"

/// @file
/// The client for programs that are not built on Asio.

namespace zarn_proc_sdk {

/// The client for programs that are not built on Asio: each call blocks the
/// calling thread until it is done, running its exchange on an event loop of
/// its own, and returns what the call of ProcessManagerClient of the same
/// name returns. Calls from several threads may overlap.
///
/// Besides the errors of the calls underneath, each call fails with an
/// error without a kind when no event loop can be made (out of memory, no
/// file descriptor left).
///
/// @code
/// auto client = zarn_proc_sdk::BlockingClient::connect_default();
/// if (!client) { std::cerr << client.error().text() << '\n'; return 1; }
/// auto status = client->service_status({.name = "zarn_books"});
/// @endcode
class BlockingClient {
 public:
  /// zarn_proc_sdk::connect(): the client for `socket_path`, once a probe
  /// connection to it has succeeded; a `Connection` error otherwise.
  [[nodiscard]] static Result<BlockingClient> connect(std::string socket_path, ClientSettings settings = {});

  /// zarn_proc_sdk::connect_default(): connect() to default_socket_path();
  /// a `Connection` error that names that socket otherwise.
  [[nodiscard]] static Result<BlockingClient> connect_default(ClientSettings settings = {});

  /// Wraps a coroutine client, which keeps its socket and request ids.
  explicit BlockingClient(ProcessManagerClient client);

  /// ProcessManagerClient::call(), blocking: calls `method`, one of
  /// methods::all, with `params`.
  template <methods::Listed M>
  [[nodiscard]] Result<typename M::Output> call(M method, typename M::Input params) const;

  /// ProcessManagerClient::action_set(), blocking.
  [[nodiscard]] Result<ActionSetOutput> action_set(ActionSetInput params) const {
    return call(methods::action_set, std::move(params));
  }
  /// ProcessManagerClient::service_set(), blocking.
  [[nodiscard]] Result<ServiceSetOutput> service_set(ServiceSetInput params) const {
    return call(methods::service_set, std::move(params));
  }
  /// ProcessManagerClient::service_restart(), blocking.
  [[nodiscard]] Result<ServiceRestartOutput> service_restart(ServiceRestartInput params) const {
    return call(methods::service_restart, std::move(params));
  }
  /// ProcessManagerClient::service_stop(), blocking.
  [[nodiscard]] Result<ServiceStopOutput> service_stop(ServiceStopInput params) const {
    return call(methods::service_stop, std::move(params));
  }
  /// ProcessManagerClient::service_status(), blocking.
  [[nodiscard]] Result<ServiceStatusOutput> service_status(ServiceStatusInput params) const {
    return call(methods::service_status, std::move(params));
  }

  /// zarn_proc_sdk::start_and_wait(), blocking; `reporter` is called on the
  /// calling thread.
  [[nodiscard]] Result<ServiceStatusOutput> start_and_wait(ServiceConfig config, std::vector<ActionSpec> action_specs,
                                                           std::string service_name, Clock::duration timeout,
                                                           Reporter& reporter = silent_reporter()) const;
  /// zarn_proc_sdk::start_and_wait() of what to_config() made, blocking;
  /// `reporter` is called on the calling thread.
  [[nodiscard]] Result<ServiceStatusOutput> start_and_wait(ServiceRegistration registration, Clock::duration timeout,
                                                           Reporter& reporter = silent_reporter()) const;
  /// zarn_proc_sdk::stop_and_wait(), blocking; `reporter` is called on the
  /// calling thread.
  [[nodiscard]] Result<ServiceStatusOutput> stop_and_wait(std::string service_name, Clock::duration timeout,
                                                          Reporter& reporter = silent_reporter()) const;

  /// The coroutine client underneath, for code that has an event loop.
  [[nodiscard]] const ProcessManagerClient& client() const { return client_; }

 private:
  ProcessManagerClient client_;
};

}  // namespace zarn_proc_sdk
