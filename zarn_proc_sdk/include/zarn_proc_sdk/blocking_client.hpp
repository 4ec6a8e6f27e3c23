#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "zarn_proc_sdk/client_settings.hpp"
#include "zarn_proc_sdk/error.hpp"
#include "zarn_proc_sdk/protocol/methods.hpp"
#include "zarn_proc_sdk/protocol/service_records.hpp"
#include "zarn_proc_sdk/reporter.hpp"
#include "zarn_proc_sdk/timeout.hpp"
#include "zarn_proc_sdk/typed_calls.hpp"

/// @file
/// The client for programs that are not built on Asio.

namespace zarn_proc_sdk {

class ProcessManagerClient;

/// The client for programs that are not built on Asio: each call blocks the
/// calling thread until it is done, running its exchange on an event loop of
/// its own, and returns what the call of ProcessManagerClient of the same
/// name returns. Calls from several threads may overlap. This header
/// includes nothing of Asio.
///
/// Every call takes a `std::stop_token` last: once stop is requested, the
/// call ends at once (nothing more is sent, its connection is closed) with
/// Error::cancelled() (`OperationFailure::Cancelled`); a token whose stop
/// was requested before the call sends nothing.
///
/// Besides the errors of the calls underneath, each call fails with an
/// error without a kind when no event loop can be made (out of memory, no
/// file descriptor left).
///
/// A client moves (with its request ids); one moved from may only be
/// assigned to or destroyed.
///
/// @code
/// auto client = zarn_proc_sdk::BlockingClient::connect_default();
/// if (!client) { std::cerr << client.error().text() << '\n'; return 1; }
/// auto status = client->service_status("zarn_books");
/// @endcode
class BlockingClient : public TypedCalls<BlockingClient> {
 public:
  /// zarn_proc_sdk::connect(): the client for `socket_path`, once a probe
  /// connection to it has succeeded; a `Connection` error otherwise.
  [[nodiscard]] static Result<BlockingClient> connect(std::string socket_path, ClientSettings settings = {},
                                                      std::stop_token stop = {});

  /// zarn_proc_sdk::connect_default(): connect() to default_socket_path();
  /// a `Connection` error that names that socket otherwise.
  [[nodiscard]] static Result<BlockingClient> connect_default(ClientSettings settings = {}, std::stop_token stop = {});

  /// Wraps a coroutine client, which keeps its socket and request ids.
  explicit BlockingClient(ProcessManagerClient client);
  /// Takes over the other client's socket, limits and request ids.
  BlockingClient(BlockingClient&& other) noexcept;
  /// Takes over the other client's socket, limits and request ids.
  BlockingClient& operator=(BlockingClient&& other) noexcept;
  ~BlockingClient();

  /// ProcessManagerClient::call(), blocking: calls `method`, one of
  /// methods::all, with `params`. The typed calls (TypedCalls) make it.
  template <methods::Listed M>
  [[nodiscard]] Result<typename M::Output> call(M method, typename M::Input params, std::stop_token stop = {}) const;

  /// zarn_proc_sdk::start_and_wait(), blocking; `reporter` is called on the
  /// calling thread.
  [[nodiscard]] Result<ServiceStatusOutput> start_and_wait(ServiceConfig config, std::vector<ActionSpec> action_specs,
                                                           std::string service_name, Timeout timeout,
                                                           ReporterRef reporter = silent_reporter(),
                                                           std::stop_token stop = {}) const;
  /// zarn_proc_sdk::start_and_wait() of what to_config() made, blocking;
  /// `reporter` is called on the calling thread.
  [[nodiscard]] Result<ServiceStatusOutput> start_and_wait(ServiceRegistration registration, Timeout timeout,
                                                           ReporterRef reporter = silent_reporter(),
                                                           std::stop_token stop = {}) const;
  /// zarn_proc_sdk::stop_and_wait(), blocking; `reporter` is called on the
  /// calling thread.
  [[nodiscard]] Result<ServiceStatusOutput> stop_and_wait(std::string service_name, Timeout timeout,
                                                          ReporterRef reporter = silent_reporter(),
                                                          std::stop_token stop = {}) const;

  /// The coroutine client underneath, for code that has an event loop
  /// (include <zarn_proc_sdk/openrpc_client.hpp> to use it).
  [[nodiscard]] const ProcessManagerClient& client() const { return *client_; }

 private:
  std::unique_ptr<ProcessManagerClient> client_;
};

}  // namespace zarn_proc_sdk
