#pragma once
// The role workflows' part in the application's life, as two components: the run queue with its one run
// thread (created with the application, started on the runs queued before the last exit, stopped before
// the language model it asks and the store it writes) and the automations that queue runs (started once
// the store is open, stopped before the queue). The queue's module installs every role-workflow command.

#include <array>
#include <cstddef>
#include <iterator>
#include <memory>
#include <span>

#include "base/component.h"
#include "base/service_registry.h"
#include "base/slot.h"
#include "command/module.h"
#include "language_model/discover_probe.h"
#include "role_workflows/commands.h"
#include "role_workflows/manager.h"
#include "role_workflows/module_graph.h"
#include "role_workflows/scheduler.h"

namespace corvalune::integrations {
struct ActionWorkflowHooks;
}
namespace corvalune::language_model {
class LanguageModelBridge;
}
namespace corvalune::shell {
class ShellRef;
}
namespace corvalune::telemetry {
class TelemetryManager;
}

namespace corvalune::role_workflows {

// The run queue, set when the component is created, its commands' view, and what a run reaches (all of
// that owned by the application).
struct Runs {
  Runs(base::Slot<store::StoreHandle>& store_slot, base::Slot<language_model::LanguageModelBridge>& bridge,
       base::Slot<telemetry::TelemetryManager>& telemetry_slot, const shell::ShellRef& shell_ref,
       const language_model::DiscoverProbe& probe)
      : commands{.store = store_slot, .runs = &runs},
        store(store_slot),
        language_model(bridge),
        telemetry(telemetry_slot),
        shell(shell_ref),
        discover(probe) {}

  base::Slot<WorkflowRuns> runs;
  // The commands' view, over `runs`; the meeting workflows fill its hooks (how a cancelled run's steps are
  // marked, what follows an automation save).
  CommandServices commands;
  base::Slot<store::StoreHandle>& store;
  base::Slot<language_model::LanguageModelBridge>& language_model;
  base::Slot<telemetry::TelemetryManager>& telemetry;
  const shell::ShellRef& shell;
  // Workflow runs wait while a Discover research run is active.
  const language_model::DiscoverProbe& discover;
};

// Tells the page to read the workflows again: runs, definitions and the meeting workflows alike.
void announce_workflows(const shell::ShellRef& shell);

Result<std::unique_ptr<Runs>> build_runs(const base::ServiceRegistry& shared);
Result<void> create_runs(Runs& runs);
// Shares the queue's slot (the automations queue runs on it) and the commands' view.
void provide_runs(base::ServiceRegistry& shared, Runs& runs);
Result<void> start_queued_runs(Runs& runs, const base::StartContext&);
// No new run starts at exit; the active one stops at its next check and is left to the recovery at the
// next start.
void request_runs_stop(Runs& runs);
// Its thread is joined in the second pass.
void stop_runs(Runs& runs);
Result<void> install_commands(command::Registrar& registrar, Runs& runs);

// Every role-workflow command, in the order they are installed.
inline constexpr auto kCommands = [] {
  std::array<command::CommandInfo, std::size(kDefinitionCommands) + std::size(kInboxCommands) +
                                       std::size(kRunCommands) + std::size(kAutomationCommands)>
      all{};
  std::size_t at = 0;
  for (const auto& rows : {std::span<const command::CommandInfo>(kDefinitionCommands),
                           std::span<const command::CommandInfo>(kInboxCommands),
                           std::span<const command::CommandInfo>(kRunCommands),
                           std::span<const command::CommandInfo>(kAutomationCommands)}) {
    for (const command::CommandInfo& row : rows) all[at++] = row;
  }
  return all;
}();

inline constexpr command::Module<Runs> kRunsModule{
    .component =
        {.name = graph::kGraph.name("workflow_runs"),
         .takes = base::takes<base::Slot<store::StoreHandle>, base::Slot<language_model::LanguageModelBridge>,
                              base::Slot<telemetry::TelemetryManager>, shell::ShellRef,
                              language_model::DiscoverProbe, integrations::ActionWorkflowHooks>,
         .provides = base::provides<base::Slot<WorkflowRuns>, decltype(Runs::commands)>,
         .create = create_runs,
         .steps = {{"start queued workflow runs", start_queued_runs}},
         .quiesce = request_runs_stop,
         .stop = stop_runs},
    .build = build_runs,
    .provide = provide_runs,
    .install = install_commands,
    .commands = kCommands};

// The scheduler, set when it starts, and the store and queue it reads and fills.
struct Automations {
  base::Slot<AutomationScheduler> scheduler;
  base::Slot<store::StoreHandle>& store;
  base::Slot<WorkflowRuns>& runs;
  const shell::ShellRef& shell;
};

Result<std::unique_ptr<Automations>> build_automations(const base::ServiceRegistry& shared);
Result<void> start_automations(Automations& automations, const base::StartContext&);
void stop_automations(Automations& automations);

// It queues runs.
inline constexpr command::Module<Automations> kAutomationsModule{
    .component = {.name = graph::kGraph.name("automations"),
                  .takes =
                      base::takes<base::Slot<store::StoreHandle>, base::Slot<WorkflowRuns>, shell::ShellRef>,
                  .steps = {{"start automations", start_automations}},
                  .quiesce = stop_automations},
    .build = build_automations};

}  // namespace corvalune::role_workflows
