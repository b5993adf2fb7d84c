#pragma once
// A component is one subsystem's part in the application's life: its name, the shared services it takes
// and provides (as C++ types), and what assembly does with it: create (before the shell exists), start
// (its named start-up steps, once the event loop is ready), quiesce (exit, first pass: it takes no new
// work), stop (exit, second pass: it is stopped and its threads joined) and join (once the event loop has
// ended: what only the ended loop lets finish). Nothing here is ordered by hand: a component starts after
// the provider of every type it takes and every other taker of a type it tells and, at exit, is quiesced,
// stopped and joined before them.

#include <algorithm>
#include <array>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/component.h"
#include "base/result.h"
#include "base/service_registry.h"
#include "base/with_context.h"
#include "command/command_info.h"
#include "command/module.h"

namespace corvalune::command {
class Registrar;
}

namespace corvalune::lib {

struct Services;

using base::StartContext;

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
  // The shared services it takes and provides: it starts after the component that provides each type it
  // takes (a type assembly itself provides orders nothing).
  base::ServiceTypes takes = {};
  // Slots of assembly's it only keeps a reference to, whoever fills them: they order nothing.
  base::ServiceTypes holds = {};
  base::ServiceTypes provides = {};
  // Types it takes whose other takers it calls while it runs: it starts after each of them and stops before.
  base::ServiceTypes tells = {};
  // Builds its module's view without creating the component, when something asks for the view before
  // start-up reaches it (a test, or the view of a module that takes what this one provides); none for a
  // component of lib's own.
  Result<void> (*build)(Services&) = nullptr;
  // Builds what the component owns before the shell exists; an error ends the program after the exit pass.
  Result<void> (*create)(Services&) = nullptr;
  // Its start-up steps, run one after the other.
  base::FixedList<StartStep, 4> steps = {};
  void (*quiesce)(Services&) = nullptr;
  void (*stop)(Services&) = nullptr;
  // After the shell's loop has returned and before the shell is destroyed.
  void (*join)(Services&) = nullptr;
};

// Why a component starts after `after`: it takes `type`, which `after` provides, or it tells `type` (`told`),
// which `after` takes too.
struct StartEdge {
  const Component* after;
  base::ServiceType type;
  bool told = false;
};

// The start order with the edges that made it: `after[i]` are the edges of `order[i]`.
struct StartPlan {
  std::vector<const Component*> order;
  std::vector<std::vector<StartEdge>> after;
};

// The components in the order they start: each after the providers of the types it takes and after every
// other taker of a type it tells, otherwise in the order they are listed. `assembled` says whether assembly
// itself provides a type (then it orders nothing). Refuses a type no component and not assembly provides
// ("a takes T, which no module provides"), a type two components provide, a type it tells but does not
// take or that no other component takes, a name listed twice, and a cycle (naming it: "a → b → a").
Result<std::vector<const Component*>> start_order(std::span<const Component> components,
                                                  bool (*assembled)(const void* context,
                                                                    base::ServiceType) = nullptr,
                                                  const void* context = nullptr);
// The same, with what `shared` holds before any module is built as what assembly provides.
Result<std::vector<const Component*>> start_order(std::span<const Component> components,
                                                  const base::ServiceRegistry& shared);
// The order with each component's edges, refused as start_order refuses.
Result<StartPlan> start_plan(std::span<const Component> components,
                             bool (*assembled)(const void* context, base::ServiceType) = nullptr,
                             const void* context = nullptr);
Result<StartPlan> start_plan(std::span<const Component> components, const base::ServiceRegistry& shared);

// The application's components, one registration line each (lib/components.cpp).
std::span<const Component> registered_components();

// One registration line: the installer of a module's handlers and the rows of the commands it installs
// (declared beside it in the module): lib's own (`{install_shell_commands, kShellCommands}`), or a
// module's, derived from its `kModule` (ModuleLine below).
struct CommandInstall {
  Result<void> (*install)(command::Registrar&, Services&);
  std::span<const command::CommandInfo> rows;
};

// The shared services the modules build their views from: what assembly owns (lib/services.cpp), then
// what each module provides from the view it built, in start order; and the views they built.
base::ServiceRegistry& shared_services(Services& services);
class ModuleViews;
ModuleViews& module_views(Services& services);
// Before a view is built outside the start order (a test asks for one module's view): builds the views of
// the listed components that provide a type in `takes` which nobody has shared yet. In start order every
// provider was built before, and this does nothing.
Result<void> build_providers(Services& services, const base::ServiceTypes& takes);

// The views of the modules that describe themselves, each built once (when its component is created, or
// when first asked before that) and destroyed with the services, after every component has stopped, the
// last built first.
class ModuleViews {
 public:
  ModuleViews() = default;
  ModuleViews(const ModuleViews&) = delete;
  ModuleViews& operator=(const ModuleViews&) = delete;
  ~ModuleViews() {
    while (!views_.empty()) views_.pop_back();
  }

  // The view built for `module`, or null.
  template <class View>
  View* find(const void* module) const {
    for (const Built& built : views_) {
      if (built.module == module) return static_cast<View*>(built.view.get());
    }
    return nullptr;
  }
  template <class View>
  View* keep(const void* module, std::unique_ptr<View> view) {
    View* kept = view.get();
    views_.push_back(Built{module, std::shared_ptr<void>(std::move(view))});
    return kept;
  }
  // Marks `module` as being built, so a build that comes back to it (two views that take each other,
  // asked for outside the start order, which refuses such a cycle) fails instead of recursing.
  bool begin_building(const void* module) {
    if (std::ranges::find(building_, module) != building_.end()) return false;
    building_.push_back(module);
    return true;
  }
  void end_building(const void* module) { std::erase(building_, module); }

 private:
  struct Built {
    const void* module;
    std::shared_ptr<void> view;  // its deleter is the view's own
  };
  std::vector<Built> views_;
  std::vector<const void*> building_;
};

// The registration of a module that describes itself (command/module.h): its component, bound to the view
// it builds, and its command line.
template <const auto& module>
struct ModuleLine {
  using View = typename std::remove_cvref_t<decltype(module)>::View;

  // Built once, from the shared services, then sharing what the module provides; a service nobody
  // provides fails with the module's name and the service's type.
  static Result<View*> view(Services& services) {
    ModuleViews& views = module_views(services);
    if (View* built = views.template find<View>(&module)) return built;
    base::ServiceRegistry& shared = shared_services(services);
    const std::string_view name = module.component.name;
    const auto& takes = module.component.takes;
    std::vector<base::ServiceType> declared(takes.begin(), takes.end());
    declared.insert(declared.end(), module.component.holds.begin(), module.component.holds.end());
    if (!views.begin_building(&module))
      return fail(uncoded, std::string("the view of ")
                      .append(name)
                      .append(" is asked for while it is built: what it takes needs what it provides"));
    auto providers = build_providers(services, takes);
    views.end_building(&module);
    TRY(std::move(providers));
    shared.taking_as(name, declared);
    auto built = module.build(shared);
    // What it declares is what it uses: a type it never asks for would order it for nothing.
    std::optional<std::string> unused;
    for (const base::ServiceType type : declared) {
      if (built && !unused && !shared.used(type))
        unused = std::string(name)
                     .append(" declares it takes ")
                     .append(type.name)
                     .append(", which its build never asks for");
    }
    shared.taking_as("", {});
    if (unused) return fail(uncoded, std::move(*unused));
    auto made = base::with_context(std::move(built), std::string("build the services of ").append(name));
    View* kept = views.keep(&module, TRY(std::move(made)));
    if (named(module.provide)) {
      shared.provide_as(name);
      module.provide(shared, *kept);
      shared.provide_as("assembly");
    }
    // What it shared is what it declares: the start order was derived from the declaration.
    for (const base::ServiceType type : shared.provided_by(name)) {
      if (std::ranges::find(module.component.provides, type) == module.component.provides.end())
        return fail(uncoded, std::string(name).append(" provides ").append(type.name).append(" without declaring it"));
    }
    return kept;
  }
  // Through a parameter: a named function's address is never null to the compiler, a hook left out is.
  template <class Hook>
  static bool named(Hook hook) {
    return hook != nullptr;
  }
  static Result<void> build(Services& services) {
    TRY(view(services));
    return ok();
  }
  static Result<void> create(Services& services) {
    View* built = TRY(view(services));
    if (!named(module.component.create)) return ok();
    return module.component.create(*built);
  }
  template <std::size_t step>
  static Result<Next> start(Services& services, StartContext& context) {
    View* built = TRY(view(services));
    TRY(module.component.steps[step].run(*built, context));
    return Next::go_on;
  }
  // An exit hook does nothing for a module whose view was never built: nothing of it started.
  template <auto hook>
  static void on_exit(Services& services) {
    if (View* built = module_views(services).template find<View>(&module)) (module.component.*hook)(*built);
  }
  static Result<void> install(command::Registrar& registrar, Services& services) {
    View* built = TRY(view(services));
    return module.install(registrar, *built);
  }

  static Component component() {
    const auto& described = module.component;
    Component bound{.name = described.name,
                    .takes = described.takes,
                    .holds = described.holds,
                    .provides = described.provides,
                    .tells = described.tells,
                    .build = &build,
                    .create = &create};
    if (named(described.quiesce))
      bound.quiesce = &on_exit<&std::remove_cvref_t<decltype(described)>::quiesce>;
    if (named(described.stop)) bound.stop = &on_exit<&std::remove_cvref_t<decltype(described)>::stop>;
    if (named(described.join)) bound.join = &on_exit<&std::remove_cvref_t<decltype(described)>::join>;
    bound.steps = [&]<std::size_t... step>(std::index_sequence<step...>) {
      return base::FixedList<StartStep, 4>{StartStep{described.steps[step].name, &start<step>}...};
    }
    (std::make_index_sequence<described.steps.size()>{});
    return bound;
  }
  static constexpr bool has_commands = !module.commands.empty();
  static constexpr CommandInstall command_install() { return {&install, module.commands}; }
};

// The view `module` built, for lib's own handlers (tray clicks, window events, its commands): they run
// once every view is built, so this finds it; null when its build failed, which ended start-up.
template <const auto& module>
typename ModuleLine<module>::View* built_view(Services& services) {
  auto view = ModuleLine<module>::view(services);
  return view ? *view : nullptr;
}

// The list of modules that describe themselves, one entry each: the components and the command lines
// are both derived from it.
template <const auto&... modules>
struct ModuleList {
  static std::array<Component, sizeof...(modules)> components() {
    return {ModuleLine<modules>::component()...};
  }
  static constexpr std::size_t command_count =
      (std::size_t{0} + ... + (ModuleLine<modules>::has_commands ? 1 : 0));
  static constexpr std::array<CommandInstall, command_count> command_installs() {
    std::array<CommandInstall, command_count> lines{};
    std::size_t at = 0;
    ((ModuleLine<modules>::has_commands ? void(lines[at++] = ModuleLine<modules>::command_install())
                                        : void()),
     ...);
    return lines;
  }
};

// Two lists joined, the first one's entries first.
template <class T, std::size_t N, std::size_t M>
constexpr std::array<T, N + M> joined(const std::array<T, N>& first, const std::array<T, M>& second) {
  std::array<T, N + M> all{};
  for (std::size_t i = 0; i < N; ++i) all[i] = first[i];
  for (std::size_t i = 0; i < M; ++i) all[N + i] = second[i];
  return all;
}

// Every module's page commands, one registration line each beside the components (lib/components.cpp),
// installed in this order; the command table joins their rows in the same order.
std::span<const CommandInstall> registered_command_installs();

}  // namespace corvalune::lib
