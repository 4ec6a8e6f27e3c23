/*
 * Walks an action's spec from its name down to its health checks and stops at the first problem,
 * so one error comes back even when several fields are wrong. Optional fields that are unset pass,
 * and no default is filled in for them here. The rules gathered on the way are what ActionRunner
 * later probes with.
 */
#include "zarn_proc_dev/supervision/action_check.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zarn_proc_dev/logs/log_name.hpp"
#include "zarn_proc_dev/supervision/health_check.hpp"
#include "zarn_proc_sdk/protocol/service_records.hpp"

namespace zarn_proc_dev {
namespace {

// Unset and 0 both pass; a set -1 is refused.
std::expected<void, std::string> not_negative(std::string_view field, const std::optional<std::int64_t>& value) {
  if (value && *value < 0) return std::unexpected(fmt::format("`{}` must be 0 or more, not {}", field, *value));
  return {};
}

// The index only serves the error text: retries of -1 in the second check is reported as
// `health_checks[1].health_check_policy.retries`.
std::expected<HealthRules, std::string> check_health(const zarn_proc_sdk::HealthCheck& check, std::size_t index) {
  const std::string at = fmt::format("health_checks[{}]", index);
  if (const auto& policy = check.health_check_policy) {
    // Each pair deduces its name as const char*, so names of different lengths still give the one
    // element type a braced list needs.
    for (const auto& [field, value] :
         {std::pair{"interval_ms", policy->interval_ms}, std::pair{"retries", policy->retries},
          std::pair{"start_period_ms", policy->start_period_ms}, std::pair{"timeout_ms", policy->timeout_ms}}) {
      if (auto fine = not_negative(fmt::format("{}.health_check_policy.{}", at, field), value); !fine) {
        return std::unexpected(fine.error());
      }
    }
  }
  // Reached only once no policy number is negative.
  return parse_health_check(check, at);
}

}  // namespace

std::expected<std::vector<HealthRules>, std::string> checked_health_rules(const zarn_proc_sdk::ActionSpec& spec) {
  if (auto fine = check_log_name(spec.name); !fine) return std::unexpected(fine.error());
  if (auto fine = not_negative("stop_timeout_ms", spec.stop_timeout_ms); !fine) return std::unexpected(fine.error());
  if (const auto& retry = spec.retry_policy) {
    for (const auto& [field, value] : {std::pair{"retry_policy.delay_ms", retry->delay_ms},
                                       std::pair{"retry_policy.max_attempts", retry->max_attempts},
                                       std::pair{"retry_policy.max_delay_ms", retry->max_delay_ms},
                                       std::pair{"retry_policy.stability_period_ms", retry->stability_period_ms},
                                       std::pair{"retry_policy.start_timeout_ms", retry->start_timeout_ms}}) {
      if (auto fine = not_negative(field, value); !fine) return std::unexpected(fine.error());
    }
  }
  std::vector<HealthRules> checks;
  if (spec.health_checks) {
    for (std::size_t i = 0; i < spec.health_checks->size(); ++i) {
      auto rules = check_health((*spec.health_checks)[i], i);
      if (!rules) return std::unexpected(rules.error());
      checks.push_back(std::move(*rules));
    }
  }
  // Entry i belongs to health check i, as a failure returns early. Empty without checks: watch()
  // then goes by the startup grace alone.
  return checks;
}

}  // namespace zarn_proc_dev
