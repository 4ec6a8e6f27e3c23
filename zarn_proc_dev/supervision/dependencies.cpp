#include "zarn_proc_dev/supervision/dependencies.hpp"

#include <set>

namespace zarn_proc_dev {
namespace {

std::uint64_t steps_followed = 0;  // only the io_context's one thread changes it

}  // namespace

std::uint64_t cycle_check_steps() { return steps_followed; }

// Depth first, with a stack of its own rather than the call stack: a chain
// of services may be as long as the services that may be registered.
std::optional<std::string> find_cycle(std::string_view start, const std::function<bool(std::string_view)>& registered,
                                      const std::function<std::vector<std::string_view>(std::string_view)>& edges,
                                      const std::function<void(std::string_view)>& reached) {
  struct Step {
    std::vector<std::string_view> next;  // the services that `path`'s last one waits for
    std::size_t at = 0;                  // the next of them to look at
  };
  std::set<std::string_view> on_path{start};
  std::set<std::string_view> done;  // everything reachable from these was looked at
  std::vector<std::string_view> path{start};
  std::vector<Step> steps{Step{.next = edges(start)}};
  reached(start);
  while (!steps.empty()) {
    Step& step = steps.back();
    if (step.at == step.next.size()) {
      on_path.erase(path.back());
      done.insert(path.back());
      path.pop_back();
      steps.pop_back();
      continue;
    }
    const std::string_view next = step.next[step.at++];
    ++steps_followed;
    if (!registered(next) || done.contains(next)) continue;
    if (on_path.contains(next)) {
      path.push_back(next);
      std::string text;
      for (const auto name : path) {
        if (!text.empty()) text += " -> ";
        text += name;
      }
      return text;
    }
    on_path.insert(next);
    reached(next);
    path.push_back(next);
    steps.push_back(Step{.next = edges(next)});
  }
  return std::nullopt;
}

}  // namespace zarn_proc_dev
