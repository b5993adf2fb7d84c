#pragma once
// A module that describes itself whole, in one constant of its own folder: its component (its part in
// the application's life, base/component.h), the page commands it installs with their rows, and how it
// builds its own view of the application from the shared services (base/service_registry.h), and what of
// its own it shares with the modules built after it. The application registers it with one line and
// holds the view it builds; nothing of the module is named anywhere else.

#include <memory>
#include <span>

#include "base/component.h"
#include "base/result.h"
#include "base/service_registry.h"
#include "command/command_info.h"

namespace corvalune::command {

class Registrar;

template <class ModuleView>
struct Module {
  using View = ModuleView;
  base::ModuleComponent<View> component;
  // Builds the view (what the module owns and what it reaches of the application) once, before the
  // component's create; a shared service it asks for that nobody provides fails start-up with its name.
  // The registry is frozen once every view is built: the build is the only place to take from it.
  Result<std::unique_ptr<View>> (*build)(const base::ServiceRegistry&) = nullptr;
  // Shares what the view owns (the slot of the module's running state, its observers) right after the
  // build, each type listed in the component's `provides` (sharing one it does not list fails start-up).
  // Views are built in start order, and a module that lists one of these types in its `takes` starts
  // after this one, wherever the two are listed.
  void (*provide)(base::ServiceRegistry&, View&) = nullptr;
  // Installs the handlers of `commands` on the dispatcher; none when the module answers no command.
  Result<void> (*install)(Registrar&, View&) = nullptr;
  std::span<const CommandInfo> commands = {};
};

}  // namespace corvalune::command
