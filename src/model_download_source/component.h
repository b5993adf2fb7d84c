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

// The capture service's questions, which it fills in as its state is built (none before: a change is
// then neither refused nor applied to a running service), and the commands' view over them.
struct Lifecycle {
  Lifecycle(base::Slot<ModelDownloadSourceState>& state, base::Slot<store::StoreHandle>& store)
      : commands{.state = state, .store = store, .capture = capture} {}

  CaptureHooks capture;
  CommandServices commands;
};

Result<std::unique_ptr<Lifecycle>> build_lifecycle(const base::ServiceRegistry& shared);
// Shares the capture service's questions, for the capture service to fill in.
void provide_capture_hooks(base::ServiceRegistry& shared, Lifecycle& lifecycle);
Result<void> install_module_commands(command::Registrar& registrar, Lifecycle& lifecycle);

inline constexpr command::Module<Lifecycle> kModule{
    .component = {.name = graph::kGraph.name("model_download_source"),
                  .takes = base::takes<base::Slot<ModelDownloadSourceState>, base::Slot<store::StoreHandle>>,
                  .provides = base::provides<CaptureHooks>},
    .build = build_lifecycle,
    .provide = provide_capture_hooks,
    .install = install_module_commands,
    .commands = kCommands};

}  // namespace corvalune::model_download_source
