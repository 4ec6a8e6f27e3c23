#pragma once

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

}  // namespace zarn_proc_dev
