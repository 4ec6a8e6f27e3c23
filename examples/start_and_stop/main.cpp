// Registers a service of one action with the process manager, starts it and
// waits until it runs, then stops it and waits until it is down, printing
// the status that ended each wait:
//   start_and_stop [SOCKET]    (the socket found from the environment by default)
//   started: running (pid 4242)
//   stopped: exited
#include <chrono>
#include <iostream>
#include <string>

#include <zarn_proc_sdk/blocking_client.hpp>

namespace sdk = zarn_proc_sdk;

int main(int argc, char** argv) {
  auto client = argc > 1 ? sdk::BlockingClient::connect(argv[1]) : sdk::BlockingClient::connect_default();
  if (!client) {
    std::cerr << client.error() << '\n';
    return 1;
  }

  sdk::ServiceDefinition definition("core", "example_sleeper", "Sleeps, for the example", "", "");
  definition.add_action(sdk::ActionSpec::create("example_sleeper", "/bin/sleep 600"));
  // The registration names the service; no reporter is needed.
  auto started = client->start_and_wait(sdk::to_config(std::move(definition)), std::chrono::seconds(30));
  if (!started) {
    std::cerr << started.error() << '\n';
    return 1;
  }
  std::cout << "started: " << started->state.value_or("no state");
  if (started->pid) std::cout << " (pid " << *started->pid << ')';
  std::cout << '\n';

  auto stopped = client->stop_and_wait("example_sleeper", std::chrono::milliseconds(15'000));
  if (!stopped) {
    std::cerr << stopped.error() << '\n';
    return 1;
  }
  std::cout << "stopped: " << stopped->state.value_or("no state") << '\n';
}
