// Prints the state of a service of the process manager, with the pid of its
// first action and how often it was restarted, when the manager says them:
//   print_state [SERVICE]    (zarn_books by default)
//   zarn_books: running (pid 4242, restarts 1)
#include <iostream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <zarn_proc_sdk/factory.hpp>

boost::asio::awaitable<int> print_state(std::string service) {
  auto client = co_await zarn_proc_sdk::connect_default();
  if (!client) {
    std::cerr << client.error().text() << '\n';
    co_return 1;
  }
  zarn_proc_sdk::ServiceStatusInput query{.name = service};
  auto status = co_await client->service_status(query);
  if (!status) {
    std::cerr << status.error().text() << '\n';
    co_return 1;
  }
  std::string details;
  if (status->pid) details = "pid " + std::to_string(*status->pid);
  if (status->restarts) details += (details.empty() ? "" : ", ") + ("restarts " + std::to_string(*status->restarts));
  std::cout << service << ": " << status->state.value_or("no state") << (details.empty() ? "" : " (" + details + ")")
            << '\n';
  co_return 0;
}

int main(int argc, char** argv) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, print_state(argc > 1 ? argv[1] : "zarn_books"), boost::asio::use_future);
  io.run();
  return done.get();
}
