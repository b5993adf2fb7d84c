#pragma once
// The saved-recording commands as the application registers them: nothing to start or stop, only the
// commands over the store and the summaries. Their services are shared, so that the meeting workflows
// fill what follows a deletion as they build their view.

#include <memory>

#include "base/service_registry.h"
#include "base/slot.h"
#include "command/module.h"
#include "recordings/commands.h"
#include "recordings/module_graph.h"

namespace corvalune::recordings {

Result<std::unique_ptr<Services>> build_services(const base::ServiceRegistry& shared);
void provide_services(base::ServiceRegistry& shared, Services& services);

inline constexpr command::Module<Services> kModule{
    .component = {.name = graph::kGraph.name("recordings"),
                  .takes = base::takes<summary::Summaries>,
                  .holds = base::takes<base::Slot<store::StoreHandle>>,
                  .provides = base::provides<Services>},
    .build = build_services,
    .provide = provide_services,
    .install = install_recording_commands,
    .commands = kCommands};

}  // namespace corvalune::recordings
