#include "lib/component.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

namespace corvalune::lib {
namespace {

// An edge of the start order: the component `to` starts before, for `type`.
struct Edge {
  std::size_t to;
  base::ServiceType type;
  bool told;
};

bool takes_type(const Component& component, base::ServiceType type) {
  return std::ranges::find(component.takes, type) != component.takes.end();
}

// The components each one starts after: the providers of the types it takes and the other takers of the
// types it tells.
// A provider of a type assembly also provides still orders its taker: it fills what assembly shares.
Result<std::vector<std::vector<Edge>>> edges_of(std::span<const Component> components,
                                                bool (*assembled)(const void*, base::ServiceType),
                                                const void* context) {
  std::map<const void*, std::size_t> provider;
  for (std::size_t i = 0; i < components.size(); ++i) {
    for (const base::ServiceType type : components[i].provides) {
      auto [at, added] = provider.emplace(type.key, i);
      if (!added)
        return fail(uncoded, fmt::format("{} and {} both provide {}", components[at->second].name, components[i].name,
                                type.name));
    }
  }
  std::vector<std::vector<Edge>> after(components.size());
  for (std::size_t i = 0; i < components.size(); ++i) {
    const Component& component = components[i];
    for (const base::ServiceType type : component.holds) {
      if (!assembled || !assembled(context, type))
        return fail(uncoded, fmt::format("{} holds {}, which assembly does not provide", component.name, type.name));
    }
    for (const base::ServiceType type : component.takes) {
      if (auto found = provider.find(type.key); found != provider.end()) {
        // A component that fills a slot assembly shares takes the slot too: no edge to itself.
        if (found->second != i) after[i].push_back({found->second, type, false});
      } else if (!assembled || !assembled(context, type)) {
        return fail(uncoded, fmt::format("{} takes {}, which no module provides", component.name, type.name));
      }
    }
    for (const base::ServiceType type : component.tells) {
      if (!takes_type(component, type))
        return fail(uncoded, fmt::format("{} tells {}, which it does not take", component.name, type.name));
      const std::size_t before = after[i].size();
      for (std::size_t other = 0; other < components.size(); ++other) {
        if (other != i && takes_type(components[other], type)) after[i].push_back({other, type, true});
      }
      // Telling a type nobody else takes calls no one: a leftover of a follower that moved, or a missing one.
      if (after[i].size() == before)
        return fail(uncoded, fmt::format("{} tells {}, which no other component takes", component.name, type.name));
    }
  }
  return after;
}

// The first cycle among the components not placed (each has an edge to another not placed, so following
// those edges must come back), written as the path that closes it.
std::string describe_cycle(std::span<const Component> components,
                           const std::vector<std::vector<Edge>>& after,
                           const std::vector<bool>& placed) {
  std::size_t at = 0;
  while (placed[at]) ++at;
  std::vector<std::size_t> path;
  std::vector<int> seen(components.size(), -1);
  while (seen[at] < 0) {
    seen[at] = static_cast<int>(path.size());
    path.push_back(at);
    for (const Edge& next : after[at]) {
      if (!placed[next.to]) {
        at = next.to;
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

Result<StartPlan> start_plan(std::span<const Component> components,
                             bool (*assembled)(const void*, base::ServiceType), const void* context) {
  std::set<std::string_view> names;
  for (const Component& component : components) {
    if (!names.insert(component.name).second)
      return fail(uncoded, fmt::format("the component {} is listed twice", component.name));
  }
  const auto after = TRY(edges_of(components, assembled, context));
  // Each round places the first listed component whose edges are all placed: the listing order decides
  // only between components that do not depend on each other.
  std::vector<bool> placed(components.size(), false);
  StartPlan plan;
  while (plan.order.size() < components.size()) {
    std::size_t ready = 0;
    while (ready < components.size() &&
           (placed[ready] || !std::ranges::all_of(after[ready], [&](const Edge& edge) { return placed[edge.to]; })))
      ++ready;
    if (ready == components.size())
      return fail(uncoded, "the components need each other in a cycle: " + describe_cycle(components, after, placed));
    placed[ready] = true;
    plan.order.push_back(&components[ready]);
    std::vector<StartEdge>& edges = plan.after.emplace_back();
    for (const Edge& edge : after[ready]) edges.push_back({&components[edge.to], edge.type, edge.told});
  }
  return plan;
}

Result<StartPlan> start_plan(std::span<const Component> components, const base::ServiceRegistry& shared) {
  return start_plan(
      components,
      [](const void* registry, base::ServiceType type) {
        return static_cast<const base::ServiceRegistry*>(registry)->provider_of(type) == "assembly";
      },
      &shared);
}

Result<std::vector<const Component*>> start_order(std::span<const Component> components,
                                                  bool (*assembled)(const void*, base::ServiceType),
                                                  const void* context) {
  return std::move(TRY(start_plan(components, assembled, context)).order);
}

Result<std::vector<const Component*>> start_order(std::span<const Component> components,
                                                  const base::ServiceRegistry& shared) {
  return std::move(TRY(start_plan(components, shared)).order);
}

}  // namespace corvalune::lib
