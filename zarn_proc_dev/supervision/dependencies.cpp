#include "zarn_proc_dev/supervision/dependencies.hpp"

#include <set>

namespace zarn_proc_dev {
namespace {

std::uint64_t steps_followed = 0;  // only the io_context's one thread changes it

}  // namespace

std::uint64_t cycle_check_steps() { return steps_followed; }

// Depth first, with a stack of its own rather than the call stack: a chain
// of services may be as long as the services that may be registered.
std::optional<std::string> find_cycle(const std::string& start,
                                      const std::function<bool(const std::string&)>& registered,
                                      const std::function<std::vector<std::string>(const std::string&)>& edges) {
  struct Step {
    std::vector<std::string> next;  // the services that `path`'s last one waits for
    std::size_t at = 0;             // the next of them to look at
  };
  std::set<std::string> seen{start};
  std::vector<std::string> path{start};
  std::vector<Step> steps{Step{.next = edges(start)}};
  while (!steps.empty()) {
    Step& step = steps.back();
    if (step.at == step.next.size()) {
      steps.pop_back();
      path.pop_back();
      continue;
    }
    const std::string next = step.next[step.at++];
    ++steps_followed;
    if (!registered(next)) continue;
    if (next == start) {
      path.push_back(next);
      std::string text;
      for (const auto& name : path) text += (text.empty() ? "" : " -> ") + name;
      return text;
    }
    if (!seen.insert(next).second) continue;
    path.push_back(next);
    steps.push_back(Step{.next = edges(next)});
  }
  return std::nullopt;
}

}  // namespace zarn_proc_dev
