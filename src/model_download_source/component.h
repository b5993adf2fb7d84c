#pragma once
// The model download source as the application registers it: nothing to start or stop (the settings pass
// builds its state from its row); its page commands read and change it, asking the capture service first.

#include <memory>

#include "base/component.h"
#include "base/service_registry.h"
#include "command/module.h"
#include "model_download_source/commands.h"
#include "model_download_source/module_graph.h"

namespace corvalune::model_download_source {

Result<std::unique_ptr<CommandServices>> build_services(const base::ServiceRegistry& shared);

inline constexpr command::Module<CommandServices> kModule{.component = {.name = graph::kGraph.name("model_download_source")},
                                                          .build = build_services,
                                                          .install = install_commands,
                                                          .commands = kCommands};

}  // namespace corvalune::model_download_source
