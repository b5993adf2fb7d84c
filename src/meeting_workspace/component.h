#pragma once
// The meeting workspace as the application registers it: nothing to start or stop, only the commands
// over a saved recording's agenda, documents and chat drafts.

#include <memory>

#include "base/data_folder.h"
#include "base/service_registry.h"
#include "command/module.h"
#include "meeting_workspace/commands.h"
#include "meeting_workspace/module_graph.h"

namespace corvalune::meeting_workspace {

Result<std::unique_ptr<Services>> build_services(const base::ServiceRegistry& shared);
void provide_draft_sources(base::ServiceRegistry& shared, Services& services);

inline constexpr command::Module<Services> kModule{
    .component = {.name = graph::kGraph.name("meeting_workspace"),
                  .takes = base::takes<base::Slot<store::StoreHandle>, shell::ShellRef, base::Environment,
                                       base::DataFolder>,
                  .provides = base::provides<summary::DraftSources>},
    .build = build_services,
    .provide = provide_draft_sources,
    .install = install_workspace_commands,
    .commands = kCommands};

}  // namespace corvalune::meeting_workspace
