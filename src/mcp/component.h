#pragma once
// The MCP service's part in the application's life: its record exists before the shell, its listener
// starts once the store is open (when MCP access is on), and it stops at exit. The listener sees the
// application (the recording's state, the calendars' upcoming meetings, the agendas) through the view
// built here for each of its starts.

#include <memory>

#include "base/component.h"
#include "base/data_folder.h"
#include "base/service_registry.h"
#include "base/slot.h"
#include "command/module.h"
#include "mcp/commands.h"
#include "mcp/host.h"
#include "mcp/module_graph.h"
#include "mcp/service.h"

namespace corvalune::calendar {
struct ManagerSource;
}
namespace corvalune::sidecar {
class CaptureState;
}

namespace corvalune::mcp {

// What the component and the MCP settings page's commands reach: the service's slot, owned by the
// application, and the application as the listener sees it.
struct Lifecycle {
  CommandServices services;
};

Result<std::unique_ptr<Lifecycle>> build_lifecycle(const base::ServiceRegistry& shared);
Result<void> create_service(Lifecycle& lifecycle);
Result<void> start_service(Lifecycle& lifecycle, const base::StartContext&);
void stop_listener(Lifecycle& lifecycle);
Result<void> install_commands(command::Registrar& registrar, Lifecycle& lifecycle);

inline constexpr command::Module<Lifecycle> kModule{
    .component = {.name = graph::kGraph.name("mcp"),
                  .takes = base::takes<shell::ShellRef, base::Slot<store::StoreHandle>,
                                       base::Slot<McpService>, base::Environment, base::DataFolder,
                                       base::Slot<sidecar::CaptureState>, calendar::ManagerSource>,
                  .create = create_service,
                  .steps = {{"start MCP service", start_service}},
                  .quiesce = stop_listener},
    .build = build_lifecycle,
    .install = install_commands,
    .commands = kCommands};

}  // namespace corvalune::mcp
