/*
 * Searches depth first from a start name for a way back to it and returns that way as text, such
 * as "a -> b -> a". The recursion shares one path, which drops a name again when nothing beyond it
 * leads back.
 */
#include "zarn_proc_dev/dependencies.hpp"

#include <set>

namespace zarn_proc_dev {
namespace {

bool leads_back(const std::string& at, const std::string& start,
                const std::function<bool(const std::string&)>& registered,
                const std::function<std::vector<std::string>(const std::string&)>& edges, std::set<std::string>& seen,
                std::vector<std::string>& path) {
  for (const auto& next : edges(at)) {
    if (!registered(next)) continue;
    // Compared before the look into seen, which holds start from the outset and would hide the
    // cycle.
    if (next == start) {
      path.push_back(next);
      return true;
    }
    // Ends the search on cycles that bypass start: with a -> b -> c -> b, the second b is skipped.
    if (!seen.insert(next).second) continue;
    path.push_back(next);
    if (leads_back(next, start, registered, edges, seen, path)) return true;
    path.pop_back();
  }
  return false;
}

}  // namespace

std::optional<std::string> find_cycle(const std::string& start,
                                      const std::function<bool(const std::string&)>& registered,
                                      const std::function<std::vector<std::string>(const std::string&)>& edges) {
  std::set<std::string> seen{start};
  std::vector<std::string> path{start};
  if (!leads_back(start, start, registered, edges, seen, path)) return std::nullopt;
  std::string text;
  for (const auto& name : path) text += (text.empty() ? "" : " -> ") + name;
  return text;
}

}  // namespace zarn_proc_dev
