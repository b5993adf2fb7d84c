#pragma once
// The history export and import as the application registers them: two commands, over the capture
// service's control (which the capture service fills in once its state is restored) and the meeting
// workflows' settings. Their view of the application is built here from the shared services.

#include <memory>

#include "base/component.h"
#include "base/service_registry.h"
#include "base/slot.h"
#include "command/module.h"
#include "history_transfer/history_commands.h"
#include "history_transfer/module_graph.h"
#include "history_transfer/services.h"

namespace corvalune::summary {
class Summaries;
}

namespace corvalune::history_transfer {

// The capture service's control, empty until the capture service fills it in (capture then counts as
// idle with no process running), and the commands' view over it.
struct Lifecycle {
  Lifecycle(const shell::ShellRef& shell, base::Slot<store::StoreHandle>& store,
            base::Slot<WorkflowSettings>& workflows)
      : commands{.shell = shell, .store = store, .capture = capture, .workflows = workflows} {}

  base::Slot<CaptureControl> capture;
  Services commands;
};

Result<std::unique_ptr<Lifecycle>> build_lifecycle(const base::ServiceRegistry& shared);
// Shares the capture control's slot, for the capture service to fill in.
void provide_capture_control(base::ServiceRegistry& shared, Lifecycle& lifecycle);
Result<void> install_commands(command::Registrar& registrar, Lifecycle& lifecycle);

inline constexpr command::Module<Lifecycle> kModule{
    .component = {.name = graph::kGraph.name("history_transfer"),
                  .takes = base::takes<shell::ShellRef, base::Slot<store::StoreHandle>,
                                       base::Slot<WorkflowSettings>, summary::Summaries>,
                  .provides = base::provides<base::Slot<CaptureControl>>,
                  // An import that added recordings asks the summaries to catch up.
                  .needs = graph::kGraph.needs({"summary"})},
    .build = build_lifecycle,
    .provide = provide_capture_control,
    .install = install_commands,
    .commands = kCommands};

}  // namespace corvalune::history_transfer
