#include "lib/component.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

namespace corvalune::lib {
namespace {

// The first cycle among `pending` (components whose needs could not all be placed), written as the path
// that closes it. Every pending component has a pending need, so following those needs must come back.
std::string describe_cycle(std::span<const Component> components, const std::map<std::string_view, std::size_t>& index,
                           const std::vector<bool>& placed) {
  std::size_t at = 0;
  while (placed[at]) ++at;
  std::vector<std::size_t> path;
  std::vector<int> seen(components.size(), -1);
  while (seen[at] < 0) {
    seen[at] = static_cast<int>(path.size());
    path.push_back(at);
    for (const std::string_view need : components[at].needs) {
      const std::size_t next = index.at(need);
      if (!placed[next]) {
        at = next;
        break;
      }
    }
  }
  std::string text;
  for (std::size_t i = static_cast<std::size_t>(seen[at]); i < path.size(); ++i) {
    text += components[path[i]].name;
    text += " → ";
  }
  text += components[at].name;
  return text;
}

}  // namespace

Result<std::vector<const Component*>> start_order(std::span<const Component> components) {
  std::map<std::string_view, std::size_t> index;
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (!index.emplace(components[i].name, i).second)
      return fail(fmt::format("the component {} is listed twice", components[i].name));
  }
  for (const Component& component : components) {
    for (const std::string_view need : component.needs) {
      if (!index.contains(need))
        return fail(fmt::format("the component {} needs {}, which is not listed", component.name, need));
    }
  }
  // Each round places the first listed component whose needs are all placed: the listing order decides
  // only between components that do not depend on each other.
  std::vector<bool> placed(components.size(), false);
  std::vector<const Component*> order;
  while (order.size() < components.size()) {
    std::size_t ready = 0;
    while (ready < components.size() &&
           (placed[ready] || !std::ranges::all_of(components[ready].needs, [&](std::string_view need) {
             return placed[index.at(need)];
           })))
      ++ready;
    if (ready == components.size())
      return fail("the components need each other in a cycle: " + describe_cycle(components, index, placed));
    placed[ready] = true;
    order.push_back(&components[ready]);
  }
  return order;
}

}  // namespace corvalune::lib
