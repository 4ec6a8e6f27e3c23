#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn_proc_dev {

// The first chain of services found that leads from `start` into a cycle,
// following `edges` (the services one waits for) among the registered ones:
// "a -> b -> a", or "a -> b -> c -> b" for a cycle that `start` only leads
// to. `reached` is given each service reached, once. Each service and each
// edge is looked at once at most, and however long the chains, the walk
// takes no more of the call stack. The views must stay valid meanwhile.
[[nodiscard]] std::optional<std::string> find_cycle(
    std::string_view start, const std::function<bool(std::string_view)>& registered,
    const std::function<std::vector<std::string_view>(std::string_view)>& edges,
    const std::function<void(std::string_view)>& reached);

// How many edges find_cycle has followed so far in this process, for measuring.
[[nodiscard]] std::uint64_t cycle_check_steps();

}  // namespace zarn_proc_dev
