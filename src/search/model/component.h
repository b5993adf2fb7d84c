#pragma once
// The search model's part in the application's life: the manager is made once start-up has resolved the
// data folder, where the model is installed (without one it counts as missing), before the capture
// service's first launch; at exit the check that runs beside each capture service launch, which may be
// downloading, stops: it must not outlive the window it reports to.

#include <memory>

#include "base/component.h"
#include "base/data_folder.h"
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
  const base::DataFolder& data_folder;
};

Result<std::unique_ptr<Lifecycle>> build_lifecycle(const base::ServiceRegistry& shared);
Result<void> create_manager(Lifecycle& lifecycle, const base::StartContext&);
void stop_checks(Lifecycle& lifecycle);
// search_model_state, over the manager's slot.
Result<void> install_commands(command::Registrar& registrar, Lifecycle& lifecycle);

inline constexpr command::Module<Lifecycle> kModule{
    .component = {.name = graph::kGraph.name("search_model"),
                  .takes = base::takes<base::Slot<SearchModelManager>, search::embedding::Embedder,
                                       base::Environment, base::DataFolder, shell::ShellRef,
                                       base::Slot<store::StoreHandle>,
                                       base::Slot<model_download_source::ModelDownloadSourceState>,
                                       recording_events::RecordingObservers>,
                  .steps = {{"create search model manager", create_manager}},
                  .quiesce = stop_checks},
    .build = build_lifecycle,
    .install = install_commands,
    .commands = kCommands};

}  // namespace corvalune::search::model
