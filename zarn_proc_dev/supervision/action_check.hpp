#pragma once

#include <expected>
#include <string>
#include <vector>

#include "zarn_proc_dev/supervision/health_check.hpp"
#include "zarn_proc_sdk/protocol/service_records.hpp"

namespace zarn_proc_dev {

// The health checks of an action as it was set, read once for all its runs,
// once it is checked that zarn_proc_dev can act on the whole action: no
// negative duration or count, one probe per health check, ports and URLs it
// can probe. The error names the field ("`retry_policy.delay_ms` must be 0
// or more, not -5").
[[nodiscard]] std::expected<std::vector<HealthRules>, std::string> checked_health_rules(
    const zarn_proc_sdk::ActionSpec& spec);

}  // namespace zarn_proc_dev
