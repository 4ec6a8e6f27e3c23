#include "zarn_books/status_command.hpp"

#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "zarn_books/console.hpp"
#include "zarn_books/runtime.hpp"
#include "zarn_books/settings.hpp"
#include "zarn_proc_sdk/display.hpp"
#include "zarn_proc_sdk/factory.hpp"
#include "zarn_proc_sdk/protocol/methods.hpp"

namespace zarn_books {

Command run_status(Console& console, const Settings& settings) {
  auto client = co_await zarn_proc_sdk::connect_default(settings.client);
  if (!client) co_return std::unexpected(std::move(client.error()));
  zarn_proc_sdk::ServiceStatusInput query{.name = std::string(SERVICE_NAME)};
  auto status = co_await client->service_status(std::move(query));
  if (!status) co_return std::unexpected(std::move(status.error()));
  console.out(fmt::format("Service: {}", SERVICE_NAME));
  console.out(fmt::format("Status:  {}", zarn_proc_sdk::display::optional_text(status->state)));
  co_return CommandOutcome{};
}

}  // namespace zarn_books
