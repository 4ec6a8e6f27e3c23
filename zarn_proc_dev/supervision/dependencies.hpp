#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zarn_proc_dev {

// A chain of services ("a -> b -> a") that leads from `start` back to it,
// following `edges` (the services one waits for) among the registered ones.
// However long the chains, the walk takes no more of the call stack.
[[nodiscard]] std::optional<std::string> find_cycle(
    const std::string& start, const std::function<bool(const std::string&)>& registered,
    const std::function<std::vector<std::string>(const std::string&)>& edges);

// How many edges the cycle checks have followed so far in this process, for measuring.
[[nodiscard]] std::uint64_t cycle_check_steps();

}  // namespace zarn_proc_dev
