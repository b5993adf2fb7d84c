#pragma once
// Start at login: the user's choice, stored in the "open_at_login" row, applied to the system at every
// start (the shell writes its autostart entry), and the page's commands that read and change it.

#include <memory>

#include "base/component.h"
#include "base/service_registry.h"
#include "base/slot.h"
#include "command/module.h"
#include "start_at_login/module_graph.h"

namespace corvalune::shell {
class ShellRef;
}
namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::start_at_login {

// What the component and the commands reach (owned by the application).
struct Lifecycle {
  const shell::ShellRef& shell;
  base::Slot<store::StoreHandle>& store;
};

Result<std::unique_ptr<Lifecycle>> build_lifecycle(const base::ServiceRegistry& shared);
// Applies the stored choice: "off" removes the entry; anything else (a first start included) registers
// it, and stores "on" when nothing was stored. Failures are logged and start-up goes on.
Result<void> apply_stored_choice(Lifecycle& lifecycle, const base::StartContext&);
Result<void> install_commands(command::Registrar& registrar, Lifecycle& lifecycle);

// The commands installed below, each with its owner, execution and the windows that may call it.
inline constexpr command::CommandInfo kCommands[] = {
    {"open_at_login", 1, command::kSync},
    {"set_open_at_login", 1, command::kSync},
};

inline constexpr command::Module<Lifecycle> kModule{
    .component = {.name = graph::kGraph.name("autostart"),
                  .takes = base::takes<shell::ShellRef, base::Slot<store::StoreHandle>>,
                  .steps = {{"apply start at login", apply_stored_choice}}},
    .build = build_lifecycle,
    .install = install_commands,
    .commands = kCommands};

}  // namespace corvalune::start_at_login
