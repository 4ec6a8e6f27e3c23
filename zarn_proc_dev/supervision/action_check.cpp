#include "zarn_proc_dev/supervision/action_check.hpp"

#include <optional>

#include <fmt/format.h>

#include "zarn_proc_dev/logs/log_name.hpp"
#include "zarn_proc_dev/supervision/health_check.hpp"

namespace zarn_proc_dev {
namespace {

std::expected<void, std::string> not_negative(std::string_view field, const std::optional<std::int64_t>& value) {
  if (value && *value < 0) return std::unexpected(fmt::format("`{}` must be 0 or more, not {}", field, *value));
  return {};
}

std::expected<void, std::string> check_health(const zarn_proc_sdk::HealthCheck& check, std::size_t index) {
  const std::string at = fmt::format("health_checks[{}]", index);
  if (const auto& policy = check.health_check_policy) {
    for (const auto& [field, value] :
         {std::pair{"interval_ms", policy->interval_ms}, std::pair{"retries", policy->retries},
          std::pair{"start_period_ms", policy->start_period_ms}, std::pair{"timeout_ms", policy->timeout_ms}}) {
      if (auto fine = not_negative(fmt::format("{}.health_check_policy.{}", at, field), value); !fine) return fine;
    }
  }
  const int kinds = int{check.http_url.has_value()} + int{check.openrpc_http_url.has_value()} +
                    int{check.openrpc_socket.has_value()} + int{check.tcp_port.has_value()};
  if (kinds != 1) {
    return std::unexpected(
        fmt::format("`{}` must name exactly one of http_url, openrpc_http_url, openrpc_socket and tcp_port", at));
  }
  if (check.tcp_port && (*check.tcp_port < 1 || *check.tcp_port > 65535)) {
    return std::unexpected(fmt::format("`{}.tcp_port` must be from 1 to 65535, not {}", at, *check.tcp_port));
  }
  for (const auto& [field, url] :
       {std::pair{"http_url", check.http_url}, std::pair{"openrpc_http_url", check.openrpc_http_url}}) {
    if (!url) continue;
    if (const auto target = parse_http_url(*url); !target) {
      return std::unexpected(fmt::format("`{}.{}` {}", at, field, target.error()));
    }
  }
  return {};
}

}  // namespace

std::expected<void, std::string> check_action(const zarn_proc_sdk::ActionSpec& spec) {
  if (auto fine = check_log_name(spec.name); !fine) return fine;
  if (auto fine = not_negative("stop_timeout_ms", spec.stop_timeout_ms); !fine) return fine;
  if (const auto& retry = spec.retry_policy) {
    for (const auto& [field, value] : {std::pair{"retry_policy.delay_ms", retry->delay_ms},
                                       std::pair{"retry_policy.max_attempts", retry->max_attempts},
                                       std::pair{"retry_policy.max_delay_ms", retry->max_delay_ms},
                                       std::pair{"retry_policy.stability_period_ms", retry->stability_period_ms},
                                       std::pair{"retry_policy.start_timeout_ms", retry->start_timeout_ms}}) {
      if (auto fine = not_negative(field, value); !fine) return fine;
    }
  }
  if (spec.health_checks) {
    for (std::size_t i = 0; i < spec.health_checks->size(); ++i) {
      if (auto fine = check_health((*spec.health_checks)[i], i); !fine) return fine;
    }
  }
  return {};
}

}  // namespace zarn_proc_dev
