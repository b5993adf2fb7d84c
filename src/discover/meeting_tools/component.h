#pragma once
// Meeting chat's part in the application's life: a request on a saved recording holds Discover's run slot
// like a run, so it is stopped with Discover's runs and owns nothing to stop itself. Its view is built here
// from what Discover shares, with its commands beside it.

#include <memory>

#include "base/data_folder.h"
#include "base/service_registry.h"
#include "command/module.h"
#include "discover/meeting_tools/commands.h"
#include "discover/meeting_tools/module_graph.h"
#include "discover/meeting_tools/services.h"

namespace corvalune::discover::meeting_tools {

Result<std::unique_ptr<ChatServices>> build_chat(const base::ServiceRegistry& shared);

inline constexpr command::Module<ChatServices> kModule{
    .component = {.name = graph::kGraph.name("meeting_chat"),
                  .takes = base::takes<discover::RunServices, base::DataFolder>},
    .build = build_chat,
    .install = install_meeting_chat_commands,
    .commands = kCommands};

}  // namespace corvalune::discover::meeting_tools
