#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "zarn_proc_sdk/error.hpp"
#include "zarn_proc_sdk/factory.hpp"
#include "zarn_proc_sdk/lifecycle.hpp"
#include "zarn_proc_sdk/openrpc_client.hpp"
#include "zarn_proc_sdk/service_records.hpp"

namespace zarn_proc_sdk {

// The client for programs that are not built on Asio: each call blocks the
// calling thread until it is done, running its exchange on an event loop of
// its own, and returns the result record or the Error. Calls from several
// threads may overlap.
//
//   auto client = zarn_proc_sdk::BlockingClient::connect_default();
//   if (!client) { std::cerr << client.error().text() << '\n'; return 1; }
//   auto status = client->service_status({.name = "zarn_books"});
//   if (!status) { std::cerr << status.error().text() << '\n'; return 1; }
//   std::cout << status->state.value_or("no state") << '\n';
class BlockingClient {
 public:
  // Finds the socket as connect_default() does and checks that it accepts.
  [[nodiscard]] static Result<BlockingClient> connect_default(ClientSettings settings = {});

  explicit BlockingClient(ProcessManagerClient client);

  [[nodiscard]] Result<ActionSetOutput> action_set(ActionSetInput params) const;
  [[nodiscard]] Result<ServiceSetOutput> service_set(ServiceSetInput params) const;
  [[nodiscard]] Result<ServiceRestartOutput> service_restart(ServiceRestartInput params) const;
  [[nodiscard]] Result<ServiceStopOutput> service_stop(ServiceStopInput params) const;
  [[nodiscard]] Result<ServiceStatusOutput> service_status(ServiceStatusInput params) const;

  // start_and_wait and stop_and_wait of lifecycle.hpp; `reporter` is called
  // on the calling thread.
  [[nodiscard]] Result<void> start_and_wait(ServiceConfig config, std::vector<ActionSpec> action_specs,
                                            std::string service_name, std::chrono::seconds timeout,
                                            Reporter& reporter) const;
  [[nodiscard]] Result<void> stop_and_wait(std::string service_name, std::chrono::seconds timeout,
                                           Reporter& reporter) const;

  // The coroutine client underneath, for code that has an event loop.
  [[nodiscard]] const ProcessManagerClient& client() const { return client_; }

 private:
  ProcessManagerClient client_;
};

}  // namespace zarn_proc_sdk
