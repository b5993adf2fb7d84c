#pragma once
// The phone link's part in the application's life: its import queue follows the capture service's
// recordings from its creation, its managed link is created once the store is open, in the data folder,
// and shut down at exit. Its view of the application is built here from the shared services, with its
// page commands beside it; it fills the capture service's phone hooks, so imports that end or pause there
// reach its inbox.

#include <memory>

#include "base/component.h"
#include "base/service_registry.h"
#include "command/module.h"
#include "phone_link/commands.h"
#include "phone_link/module_graph.h"
#include "phone_link/services.h"

namespace corvalune::phone_link {

Result<std::unique_ptr<Services>> build_services(const base::ServiceRegistry& shared);
Result<void> follow_capture(Services& services);
Result<void> start_phone_link(Services& services, const base::StartContext&);
void stop_phone_link(Services& services);

inline constexpr command::Module<Services> kModule{
    .component = {.name = graph::kGraph.name("phone_link"),
                  .takes = base::takes<shell::ShellRef, base::Slot<store::StoreHandle>, sidecar::Services,
                                       base::Environment, base::DataFolder>,
                  .create = follow_capture,
                  .steps = {{"create phone link", start_phone_link}},
                  .quiesce = stop_phone_link},
    .build = build_services,
    .install = install_phone_link_commands,
    .commands = kCommands};

}  // namespace corvalune::phone_link
