#pragma once
// The transcription vocabulary as the application registers it: nothing to start or stop (the settings pass builds its
// state from its row); its page commands read and change it.

#include <memory>

#include "base/component.h"
#include "base/service_registry.h"
#include "command/module.h"
#include "transcription_vocabulary/commands.h"
#include "transcription_vocabulary/module_graph.h"

namespace corvalune::transcription_vocabulary {

Result<std::unique_ptr<CommandServices>> build_services(const base::ServiceRegistry& shared);

inline constexpr command::Module<CommandServices> kModule{
    .component = {.name = graph::kGraph.name("transcription_vocabulary"),
                  .takes = base::takes<base::Slot<VocabularyState>, base::Slot<store::StoreHandle>>},
    .build = build_services,
    .install = install_commands,
    .commands = kCommands};

}  // namespace corvalune::transcription_vocabulary
