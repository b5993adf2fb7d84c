#pragma once
// The provider layer's part in the application: nothing runs of its own; over the integrations' services
// it installs the provider clients' commands and fills the check of a connection's fields, which the
// integrations run before anything is saved.

#include <memory>

#include "base/component.h"
#include "base/service_registry.h"
#include "command/module.h"
#include "integrations/providers/commands.h"
#include "integrations/providers/module_graph.h"

namespace corvalune::integrations::providers {

// The integrations' services, owned by the integrations' view.
struct Lifecycle {
  integrations::Services& services;
};

Result<std::unique_ptr<Lifecycle>> build_lifecycle(const base::ServiceRegistry& shared);
Result<void> install_commands(command::Registrar& registrar, Lifecycle& lifecycle);

inline constexpr command::Module<Lifecycle> kModule{
    .component = {.name = graph::kGraph.name("integration_providers"),
                  .takes = base::takes<integrations::Services>},
    .build = build_lifecycle,
    .install = install_commands,
    .commands = kCommands};

}  // namespace corvalune::integrations::providers
