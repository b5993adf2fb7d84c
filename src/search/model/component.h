#pragma once
// The search model's part in the application's life: the manager exists before the shell (the model is
// installed in the data folder; without one it counts as missing), and at exit the check that runs beside
// each capture service launch, which may be downloading, stops: it must not outlive the window it reports
// to.

#include <memory>

#include "base/component.h"
#include "base/service_registry.h"
#include "command/module.h"
#include "search/model/commands.h"
#include "search/model/manager.h"
#include "search/model/module_graph.h"

namespace corvalune::recording_events {
class RecordingObservers;
}

namespace corvalune::search::model {

// What the component reaches (all of it owned by the application).
struct Lifecycle {
  base::Slot<SearchModelManager>& manager;
  search::embedding::Embedder& embedder;
  const base::Environment& environment;
};

Result<std::unique_ptr<Lifecycle>> build_lifecycle(const base::ServiceRegistry& shared);
Result<void> create_manager(Lifecycle& lifecycle);
void stop_checks(Lifecycle& lifecycle);
// search_model_state, over the manager's slot.
Result<void> install_commands(command::Registrar& registrar, Lifecycle& lifecycle);

inline constexpr command::Module<Lifecycle> kModule{
    .component = {.name = graph::kGraph.name("search_model"),
                  .takes = base::takes<base::Slot<SearchModelManager>, search::embedding::Embedder,
                                       base::Environment, shell::ShellRef, base::Slot<store::StoreHandle>,
                                       base::Slot<model_download_source::ModelDownloadSourceState>,
                                       recording_events::RecordingObservers>,
                  .create = create_manager,
                  .quiesce = stop_checks},
    .build = build_lifecycle,
    .install = install_commands,
    .commands = kCommands};

}  // namespace corvalune::search::model
