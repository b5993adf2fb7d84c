#pragma once
// Support's part in the application: nothing runs of its own, only the page commands, which reach the
// shell, telemetry's last capture problem and the support service's address. Their view is built here
// from the shared services.

#include <memory>

#include "base/service_registry.h"
#include "command/module.h"
#include "support/module_graph.h"
#include "support/support.h"

namespace corvalune::support {

Result<std::unique_ptr<Services>> build_services(const base::ServiceRegistry& shared);

inline constexpr command::Module<Services> kModule{
    .component =
        {.name = graph::kGraph.name("support"),
         .takes = base::takes<shell::ShellRef, base::Slot<telemetry::TelemetryManager>, base::Environment>},
    .build = build_services,
    .install = install_support_commands,
    .commands = kCommands};

}  // namespace corvalune::support
