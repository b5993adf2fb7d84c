#pragma once
// The history export and import as the application registers them: two commands, over the capture
// service's control (which the capture service fills in once its state is restored) and the meeting
// workflows' settings (whose slot a component of this module shares first, empty, and the meeting
// workflows set once the store is open). Their view of the application is built here from the shared
// services.

#include <memory>

#include "base/component.h"
#include "base/service_registry.h"
#include "base/slot.h"
#include "command/module.h"
#include "history_transfer/history_commands.h"
#include "history_transfer/module_graph.h"
#include "history_transfer/services.h"

namespace corvalune::summary {
struct RunningSummaries;
}

namespace corvalune::history_transfer {

// The meeting workflows' settings as history files carry them: set by the meeting workflows.
struct WorkflowSettingsSlot {
  base::Slot<WorkflowSettings> slot;
};

inline Result<std::unique_ptr<WorkflowSettingsSlot>> build_workflow_settings(const base::ServiceRegistry&) {
  return std::make_unique<WorkflowSettingsSlot>();
}
inline void provide_workflow_settings(base::ServiceRegistry& shared, WorkflowSettingsSlot& settings) {
  shared.provide(settings.slot);
}

inline constexpr command::Module<WorkflowSettingsSlot> kSettingsModule{
    .component = {.name = graph::kGraph.name("workflow_settings"),
                  .provides = base::provides<base::Slot<WorkflowSettings>>},
    .build = build_workflow_settings,
    .provide = provide_workflow_settings};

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
                                       // An import that added recordings asks the summaries to catch up.
                                       base::Slot<WorkflowSettings>, summary::RunningSummaries>,
                  .provides = base::provides<base::Slot<CaptureControl>>},
    .build = build_lifecycle,
    .provide = provide_capture_control,
    .install = install_commands,
    .commands = kCommands};

}  // namespace corvalune::history_transfer
