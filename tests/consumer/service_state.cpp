/*
 * Turns a coroutine query for one service's state into a plain blocking call: describe_state runs
 * it on an io_context of its own and returns the text it left.
 */
#include "service_state.hpp"

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <zarn_proc_sdk/factory.hpp>

namespace {

// The coroutine API, as a program built on Asio uses it.
boost::asio::awaitable<void> ask(std::string service, std::string& answer) {
  auto client = co_await zarn_proc_sdk::connect_default();
  if (!client) {
    answer = "error: " + client.error().text();
    co_return;
  }
  zarn_proc_sdk::ServiceStatusInput query{.name = service};
  auto status = co_await client->service_status(std::move(query));
  answer = status ? service + ": " + status->state.value_or("no state") : "error: " + status.error().text();
}

}  // namespace

std::string describe_state(const std::string& service) {
  std::string answer;
  boost::asio::io_context io;
  // answer is shared by reference, which holds because run() returns only after the coroutine has
  // finished.
  boost::asio::co_spawn(io, ask(service, answer), boost::asio::detached);
  io.run();
  return answer;
}
