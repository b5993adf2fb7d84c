#pragma once
// The update offer's part in the application's life: the manager exists before the shell, the check starts
// once the store is open (an earlier dismissal is read before the first check can publish an offer), and at
// exit the check, which may be waiting on the network, stops. Its view of the application is built here
// from the shared services, with its commands beside it.

#include <memory>

#include "base/component.h"
#include "base/service_registry.h"
#include "command/module.h"
#include "updates/commands.h"
#include "updates/module_graph.h"
#include "updates/update_manager.h"

namespace corvalune::updates {

Result<std::unique_ptr<Services>> build_services(const base::ServiceRegistry& shared);
Result<void> create_manager(Services& services);
Result<void> start_update_check(Services& services, const base::StartContext&);
void stop_update_check(Services& services);

inline constexpr command::Module<Services> kModule{
    .component = {.name = graph::kGraph.name("updates"),
                  .takes = base::takes<shell::ShellRef, app_window::Windows, base::Slot<store::StoreHandle>,
                                       base::Slot<tray::TrayState>, base::Slot<ui_language::UiLanguageState>,
                                       base::Slot<UpdateManager>, base::Environment>,
                  .needs = graph::kGraph.needs({"tray"}),
                  .create = create_manager,
                  .steps = {{"start update check", start_update_check}},
                  .quiesce = stop_update_check},
    .build = build_services,
    .install = install_update_commands,
    .commands = kCommands};

}  // namespace corvalune::updates
