// Asks for a service's state with the coroutine client, within a deadline:
// the call is raced against a timer with ||, and whichever ends first
// cancels the other.
//   deadline [SERVICE [SOCKET]]    (zarn_books, at the socket found from the environment, by default)
//   zarn_books: running
//   zarn_books: no answer within 2s
#include <chrono>
#include <exception>
#include <iostream>
#include <string>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <zarn_proc_sdk/factory.hpp>

namespace asio = boost::asio;
namespace sdk = zarn_proc_sdk;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<int> print_state(std::string service, std::string socket_path) {
  auto client = co_await sdk::connect(socket_path);
  if (!client) {
    std::cerr << client.error() << '\n';
    co_return 1;
  }
  asio::steady_timer deadline(co_await asio::this_coro::executor, std::chrono::seconds(2));
  // By the name alone: a record made inside the co_await expression would be
  // an aggregate temporary there, which g++ 12 miscompiles. The client lives
  // in this frame until the race is over, as a call needs.
  auto raced = co_await (client->service_status(service) || deadline.async_wait(asio::use_awaitable));
  if (raced.index() == 1) {
    std::cout << service << ": no answer within 2s\n";
    co_return 1;
  }
  const auto& status = std::get<0>(raced);
  if (!status) {
    std::cerr << status.error() << '\n';
    co_return 1;
  }
  std::cout << service << ": " << status->state.value_or("no state") << '\n';
  co_return 0;
}

int main(int argc, char** argv) {
  const std::string service = argc > 1 ? argv[1] : "zarn_books";
  const std::string socket_path = argc > 2 ? argv[2] : sdk::default_socket_path();
  // One thread: the race needs no strand. On a pool of threads, run it in a strand.
  asio::io_context io;
  int exit_status = 1;
  asio::co_spawn(io, print_state(service, socket_path), [&](std::exception_ptr error, int status) {
    if (!error) exit_status = status;
  });
  io.run();
  return exit_status;
}
