#include "zarn_proc_dev/supervision/dependencies.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn_proc_dev {

void DependencyGraph::set(std::string_view name, const std::vector<std::string>& waits_for) {
  ++version_;
  auto [place, added] = numbers_.try_emplace(std::string(name), nodes_.size());
  const std::size_t number = place->second;
  if (added) {
    nodes_.push_back(Node{.name = std::string(name), .waits_for = {}, .not_yet = {}, .acyclic_as_of = 0});
    // Those that waited for it by name now wait for it by number.
    if (const auto awaited = awaited_.find(name); awaited != awaited_.end()) {
      for (const std::size_t waiting : awaited->second) {
        Node& node = nodes_[waiting];
        std::erase(node.not_yet, name);
        node.waits_for.push_back(number);
      }
      awaited_.erase(awaited);
    }
  }
  Node& node = nodes_[number];
  for (const auto& other : node.not_yet) {
    auto& waiting = awaited_.find(other)->second;
    waiting.erase(std::find(waiting.begin(), waiting.end(), number));
    if (waiting.empty()) awaited_.erase(other);
  }
  node.waits_for.clear();
  node.not_yet.clear();
  for (const auto& other : waits_for) {
    if (const auto found = numbers_.find(other); found != numbers_.end()) {
      node.waits_for.push_back(found->second);
    } else {
      node.not_yet.push_back(other);
      awaited_[other].push_back(number);
    }
  }
}

std::size_t DependencyGraph::held() const {
  std::size_t held = nodes_.size() + awaited_.size();
  for (const Node& node : nodes_) held += node.waits_for.size() + node.not_yet.size();
  for (const auto& [name, waiting] : awaited_) held += waiting.size();
  return held;
}

// Depth first, with a stack of its own rather than the call stack: a chain
// of services may be as long as the services that may be registered.
std::optional<std::string> DependencyGraph::find_cycle(std::string_view name) {
  const auto found = numbers_.find(name);
  if (found == numbers_.end() || nodes_[found->second].acyclic_as_of == version_) return std::nullopt;
  enum class Mark : unsigned char { unseen, on_path, done };
  struct Step {
    std::size_t node;
    std::size_t at = 0;  // the next of what it waits for to look at
  };
  std::vector<Mark> marks(nodes_.size(), Mark::unseen);
  std::vector<Step> path{Step{.node = found->second}};
  std::vector<std::size_t> reached{found->second};
  marks[found->second] = Mark::on_path;
  while (!path.empty()) {
    Step& step = path.back();
    const auto& waits_for = nodes_[step.node].waits_for;
    if (step.at == waits_for.size()) {
      marks[step.node] = Mark::done;
      path.pop_back();
      continue;
    }
    const std::size_t next = waits_for[step.at++];
    ++steps_;
    if (marks[next] == Mark::done) continue;
    if (marks[next] == Mark::on_path) {
      std::string chain;
      for (const Step& on_path : path) chain += nodes_[on_path.node].name + " -> ";
      return chain + nodes_[next].name;
    }
    marks[next] = Mark::on_path;
    reached.push_back(next);
    path.push_back(Step{.node = next});
  }
  for (const std::size_t node : reached) nodes_[node].acyclic_as_of = version_;
  return std::nullopt;
}

}  // namespace zarn_proc_dev
