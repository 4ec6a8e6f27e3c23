#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zarn_proc_dev {

// What the registered services wait for (the services each requires or
// comes after), kept by number so that a look at it costs no look-up by
// name: set() pays for the names it is given, once.
class DependencyGraph {
 public:
  // The service `name` now waits for the services named in `waits_for`;
  // one not registered yet counts from when it is.
  void set(std::string_view name, const std::vector<std::string>& waits_for);

  // The first chain of services found that leads from `name` into a cycle:
  // "a -> b -> a", or "a -> b -> c -> b" for a cycle that `name` only leads
  // to. It looks at each service and edge it reaches once at most; and a
  // service found free of cycles is not looked at again until the next
  // set(). However long the chains, it takes no more of the call stack.
  [[nodiscard]] std::optional<std::string> find_cycle(std::string_view name);

  // How many edges find_cycle has followed so far in this process, for measuring.
  [[nodiscard]] static std::uint64_t steps() { return steps_; }

  // How many services, names not registered yet and edges it holds, for
  // measuring: what the services set now wait for, however often each was
  // set before. Never fails.
  [[nodiscard]] std::size_t held() const;

 private:
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };
  template <class Value>
  using ByName = std::unordered_map<std::string, Value, NameHash, std::equal_to<>>;

  struct Node {
    std::string name;
    std::vector<std::size_t> waits_for;  // the registered ones
    std::vector<std::string> not_yet;    // the others, by name
    std::uint64_t acyclic_as_of = 0;     // no cycle is reachable from it in that version
  };

  std::vector<Node> nodes_;
  ByName<std::size_t> numbers_;
  ByName<std::vector<std::size_t>> awaited_;  // names not registered yet: the nodes that wait for them
  std::uint64_t version_ = 1;
  static inline std::uint64_t steps_ = 0;  // only the io_context's one thread changes it
};

}  // namespace zarn_proc_dev
