#include "zarn_books/status_command.hpp"

#include <fmt/format.h>

#include "zarn_proc_sdk/display.hpp"

namespace zarn_books {

std::string render_state(const std::optional<std::string>& state) {
  return zarn_proc_sdk::display::optional_text(state);
}

Command run_status(Console& console, const Settings& settings) {
  using zarn_proc_sdk::Error;
  auto client = co_await zarn_proc_sdk::connect_default(settings.client);
  if (!client) co_return std::unexpected(std::move(client.error()));
  zarn_proc_sdk::ServiceStatusInput query{.name = std::string(SERVICE_NAME), .context = {}};
  auto status = co_await client->service_status(std::move(query));
  if (!status) co_return std::unexpected(Error(status.error().display()));
  console.out(fmt::format("Service: {}", SERVICE_NAME));
  console.out(fmt::format("Status:  {}", render_state(status->state)));
  co_return CommandOutcome{};
}

}  // namespace zarn_books
