#pragma once
// A component is one subsystem's part in the application's life: its name, the components it needs, and
// what assembly does with it: create (before the shell exists), start (its named start-up steps, once
// the event loop is ready), quiesce (exit, first pass: it takes no new work), stop (exit, second pass:
// it is stopped and its threads joined) and join (once the event loop has ended: what only the ended loop
// lets finish). Nothing here is ordered by hand: a component starts after every component it needs and,
// at exit, is quiesced, stopped and joined before them.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/component.h"
#include "base/result.h"

namespace corvalune::lib {

struct Services;

// What the start-up steps hand each other: the data folder, once resolved.
struct StartContext {
  std::filesystem::path data_dir;
};

// Whether start-up goes on after a step: a storage failure ends it (the start-up gate is set by then).
enum class Next { go_on, end };

struct StartStep {
  // As the start-up trace records it.
  std::string_view name;
  // An error ends start-up and runs the exit pass.
  Result<Next> (*run)(Services&, StartContext&) = nullptr;
};

struct Component {
  std::string_view name;
  // What must start before it and stop after it.
  base::ComponentNames needs = {};
  // Builds what the component owns before the shell exists; an error ends the program after the exit pass.
  Result<void> (*create)(Services&) = nullptr;
  // Its start-up steps, run one after the other.
  base::FixedList<StartStep, 4> steps = {};
  void (*quiesce)(Services&) = nullptr;
  void (*stop)(Services&) = nullptr;
  // After the shell's loop has returned and before the shell is destroyed.
  void (*join)(Services&) = nullptr;
};

// The components in the order they start: each after everything it needs, otherwise in the order they are
// listed. Refuses a need that names no listed component, a name listed twice, and a cycle (naming it:
// "a → b → a").
Result<std::vector<const Component*>> start_order(std::span<const Component> components);

// A module's own description bound to its services inside the application's (`part` returns the
// module's services struct from `Services`): the registration line of a module that describes itself.
template <auto part, const auto& description>
struct FromModule {
  static Result<Next> start(Services& services, StartContext&) {
    TRY(description.start(part(services)));
    return Next::go_on;
  }
  static void quiesce(Services& services) { description.quiesce(part(services)); }
  static void stop(Services& services) { description.stop(part(services)); }

  static constexpr Component component() {
    Component bound{.name = description.name, .needs = description.needs, .quiesce = &quiesce, .stop = &stop};
    if (!description.start_step.empty()) bound.steps = {StartStep{description.start_step, &start}};
    return bound;
  }
};

// The application's components, one registration line each (lib/components.cpp).
std::span<const Component> registered_components();

}  // namespace corvalune::lib
