// Prints the state of a service of the process manager:
//   print_state [SERVICE]    (zarn_books by default)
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
  std::cout << service << ": " << status->state.value_or("no state") << '\n';
  co_return 0;
}

int main(int argc, char** argv) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, print_state(argc > 1 ? argv[1] : "zarn_books"), boost::asio::use_future);
  io.run();
  return done.get();
}
