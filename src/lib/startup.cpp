// The services' life, run from the components (lib/components.cpp) in the order the types they take,
// provide and tell give: each component is created (before the shell exists), started (its
// named steps, once the event loop is ready; a storage failure ends start-up after setting the start-up
// gate) and, at exit, the order runs backward twice: first every component stops taking new work
// (`quiesce`: checks, loops, listeners, key watch, network waits), then each is stopped (`stop`); once the
// event loop has ended, a third time for what only the ended loop lets finish (`join`). An error while
// creating or starting runs the same exit pass, so what started is stopped in reverse.

#include "lib/startup.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ranges>

#include <fmt/format.h>

#include "base/with_context.h"
#include "lib/component.h"
#include "lib/services.h"
#include "storage_startup/component.h"
#include "storage_startup/startup_stop.h"

namespace corvalune::lib {
namespace {

void record(base::Guarded<std::vector<std::string>>& list, std::string_view name) {
  list.with_locked([&](std::vector<std::string>& names) { names.emplace_back(name); });
}

std::span<const Component> listed_components(Services& services) {
  return services.components ? services.components() : registered_components();
}

// The registered components in start order, from the types each takes, provides and tells. The
// registration is checked by the tests, so a cycle or a type nobody provides never reaches a user; should
// one slip through, create_services refuses it before anything is created.
Result<std::vector<const Component*>> components_in_order(Services& services) {
  return base::with_context(start_order(listed_components(services), shared_services(services)),
                            "order the application's components");
}

// One exit hook of every component that has it, in reverse start order, each recorded in the trace.
void run_exit_hook(Services& services, void (*Component::*hook)(Services&),
                   base::Guarded<std::vector<std::string>> StartupTrace::*traced) {
  // An order that cannot be made was refused by create_services, before anything was created: there is
  // nothing to stop, and its fault has been told once already.
  auto order = components_in_order(services);
  if (!order) return;
  for (const Component* component : *order | std::views::reverse) {
    if (!(component->*hook)) continue;
    (component->*hook)(services);
    if (auto trace = services.trace) record((*trace).*traced, component->name);
  }
}

using Clock = std::chrono::steady_clock;

StartupProfile::Timing& timing_of(StartupProfile& profile, std::string_view component) {
  for (StartupProfile::Timing& timing : profile.timings) {
    if (timing.component == component) return timing;
  }
  return profile.timings.emplace_back(StartupProfile::Timing{.component = component});
}

std::string milliseconds(std::chrono::nanoseconds time) {
  return fmt::format("{:.3f} ms", std::chrono::duration<double, std::milli>(time).count());
}

// A type as the profile shows it: without the application's own namespace.
std::string_view shown_type(base::ServiceType type) {
  std::string_view name = type.name;
  if (name.starts_with("corvalune::")) name.remove_prefix(std::string_view("corvalune::").size());
  return name;
}

// What makes `edges`' component wait: each component it starts after with the type that made the edge
// ("told" where it tells that type to the other's taking, rather than taking what the other provides).
std::string described_edges(const std::vector<StartEdge>& edges) {
  if (edges.empty()) return "after no other";
  std::string text = "after ";
  for (const StartEdge& edge : edges) {
    if (&edge != &edges.front()) text += ", ";
    text += fmt::format("{} ({}{})", edge.after->name, edge.told ? "told " : "", shown_type(edge.type));
  }
  return text;
}

// A name or type as a DOT string: quoted, its quotes and backslashes escaped.
std::string dot_string(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + '"';
}

// The components as nodes (numbered by start position) and each edge of the plan from the component
// started first to the one that waits for it, labelled with the type that made it; a told edge is dashed.
std::string startup_graph(const StartPlan& plan) {
  std::string text = "digraph startup {\n  rankdir=LR;\n  node [shape=box];\n";
  for (std::size_t i = 0; i < plan.order.size(); ++i)
    text += fmt::format("  {} [label={}];\n", dot_string(plan.order[i]->name),
                        dot_string(fmt::format("{} {}", i + 1, plan.order[i]->name)));
  for (std::size_t i = 0; i < plan.order.size(); ++i) {
    for (const StartEdge& edge : plan.after[i])
      text += fmt::format("  {} -> {} [label={}{}];\n", dot_string(edge.after->name),
                          dot_string(plan.order[i]->name), dot_string(shown_type(edge.type)),
                          edge.told ? ", style=dashed" : "");
  }
  return text + "}\n";
}

// The start order with each component's times and the exit hooks it has: quiesce, stop and join run over
// the same list backward, so the exit order can be read from it too. Then, per component, the edges that
// gave the order, so a type that only orders (a marker nothing reads) shows what it orders.
void print_profile(Services& services, const StartupProfile& profile) {
  auto plan = base::with_context(start_plan(listed_components(services), shared_services(services)),
                                 "order the application's components");
  if (!plan) return;
  const std::vector<const Component*>& order = plan->order;
  std::chrono::nanoseconds created{}, started{};
  std::string text = fmt::format("[corvalune] start order ({} components; exit runs it backward):\n", order.size());
  std::size_t position = 0;
  for (const Component* component : order) {
    StartupProfile::Timing timing{};
    bool ran = false;
    for (const StartupProfile::Timing& recorded : profile.timings) {
      if (recorded.component != component->name) continue;
      timing = recorded;
      ran = recorded.started;
    }
    created += timing.create;
    started += timing.start;
    std::string exit;
    for (auto [hook, name] : {std::pair{component->quiesce, "quiesce"}, std::pair{component->stop, "stop"},
                              std::pair{component->join, "join"}}) {
      if (!hook) continue;
      if (!exit.empty()) exit += ' ';
      exit += name;
    }
    // A hook the component does not have shows as "-", a step start-up did not reach as "not run".
    const std::string create = component->create ? milliseconds(timing.create) : "-";
    const std::string start = component->steps.empty() ? "-" : ran ? milliseconds(timing.start) : "not run";
    text += fmt::format("[corvalune] {:>3} {:<28} create {:>10}  start {:>10}{}{}\n", ++position, component->name,
                        create, start, exit.empty() ? "" : "  exit: ", exit);
  }
  text += "[corvalune] what each starts after (the type that made each edge):\n";
  for (std::size_t i = 0; i < order.size(); ++i)
    text += fmt::format("[corvalune]     {:<28} {}\n", order[i]->name, described_edges(plan->after[i]));
  text += fmt::format("[corvalune] start-up: created in {}, started in {}\n", milliseconds(created),
                      milliseconds(started));
  if (profile.graph) text += startup_graph(*plan);
  std::fputs(text.c_str(), stderr);
}

}  // namespace

Result<void> build_providers(Services& services, const base::ServiceTypes& takes) {
  const base::ServiceRegistry& shared = shared_services(services);
  for (const base::ServiceType type : takes) {
    if (shared.provider_of(type)) continue;
    for (const Component& component : listed_components(services)) {
      if (!component.build || std::ranges::find(component.provides, type) == component.provides.end())
        continue;
      TRY(component.build(services));
      break;
    }
  }
  return ok();
}

Result<void> block_startup(Services& services, const std::string& failure,
                           std::optional<storage_startup::StorageFailureKind> known) {
  auto* stop = TRY(ModuleLine<storage_startup::kModule>::view(services));
  return storage_startup::block_startup(stop->targets, failure, known);
}

Result<void> block_startup(Services& services, const store::OpenError& failure) {
  auto* stop = TRY(ModuleLine<storage_startup::kModule>::view(services));
  return storage_startup::block_startup(stop->targets, failure);
}

Result<void> create_services(Services& services) {
  const auto order = TRY(components_in_order(services));
  // Every view first, in start order: a module that asks for a type it does not declare, or declares one
  // it never asks for, is refused before any component is created.
  // A component's create time in the start-up profile counts the building of its view too.
  for (const Component* component : order) {
    if (!component->build) continue;
    const auto began = Clock::now();
    TRY(component->build(services));
    if (services.profile) timing_of(*services.profile, component->name).create += Clock::now() - began;
  }
  for (const Component* component : order) {
    if (!component->create) continue;
    const auto began = Clock::now();
    TRY(base::with_context(component->create(services), fmt::format("create {}", component->name)));
    if (services.profile) timing_of(*services.profile, component->name).create += Clock::now() - began;
  }
  // Every view is built: what runs from here on holds what it took.
  shared_services(services).freeze();
  return ok();
}

Result<void> setup_app(Services& services) {
  StartContext context;
  const auto order = TRY(components_in_order(services));
  // Printed however start-up ends: a storage failure or a step that failed is when the times matter most.
  struct PrintAtEnd {
    Services& services;
    ~PrintAtEnd() {
      if (services.profile) print_profile(services, *services.profile);
    }
  } print_at_end{services};
  for (const Component* component : order) {
    const auto began = Clock::now();
    for (const StartStep& step : component->steps) {
      if (auto trace = services.trace) record(trace->steps, step.name);
      auto next = step.run(services, context);
      if (services.profile) {
        StartupProfile::Timing& timing = timing_of(*services.profile, component->name);
        timing.start = Clock::now() - began;
        timing.started = true;
      }
      if (TRY(std::move(next)) == Next::end) return ok();
    }
  }
  return ok();
}

void stop_services(Services& services) {
  // Once only: a failed start-up runs the exit pass itself, and the loop's exit event comes after it.
  if (services.stopped.exchange(true)) return;
  // Every stop does nothing for a component that never started (start-up stopped early, or a test built
  // only part of the application). What ends only with the loop is joined after it (join_after_loop):
  // the exit event may come while the loop still runs.
  run_exit_hook(services, &Component::quiesce, &StartupTrace::quiesced);
  run_exit_hook(services, &Component::stop, &StartupTrace::stopped);
}

void join_after_loop(Services& services) {
  run_exit_hook(services, &Component::join, &StartupTrace::joined);
}

}  // namespace corvalune::lib
