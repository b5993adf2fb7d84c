/*
 * Builds the run queue and the automation scheduler and connects them to the store, the language
 * model, telemetry and the page. The build functions only take shared services from the registry;
 * the queue and the scheduler are made later and put into slots. Starting and stopping go through
 * those slots and do nothing while a slot is empty, so a stop may follow a creation that did not
 * happen.
 */
#include "role_workflows/component.h"

#include <utility>

#include "base/ignore_failure.h"
#include "integrations/commands.h"
#include "language_model/bridge.h"
#include "role_workflows/model_client.h"
#include "shell/shell.h"
#include "store/store_handle.h"
#include "telemetry/events.h"
#include "telemetry/manager.h"
#include "workflow_analysis/speech_acts.h"

namespace corvalune::role_workflows {
namespace {

// The diagnostics kind of a workflow run that failed.
constexpr int kWorkflowExecutionFailed = 6;

}  // namespace

// The event carries no data, only JSON null: the page learns that something changed and has to
// read the rest itself.
void announce_workflows(const shell::ShellRef& shell) {
  base::ignore_failure(shell().emit("corvalune://workflows", "null"),
                       "a page that misses it reads the workflows at its next visit");
}

Result<std::unique_ptr<Runs>> build_runs(const base::ServiceRegistry& shared) {
  auto [store, bridge, telemetry, shell, discover, actions] =
      TRY((shared.take<base::Slot<store::StoreHandle>, base::Slot<language_model::LanguageModelBridge>,
                       base::Slot<telemetry::TelemetryManager>, shell::ShellRef,
                       language_model::DiscoverProbe, integrations::ActionWorkflowHooks>()));
  auto runs = std::make_unique<Runs>(store, bridge, telemetry, shell, discover);
  // A connection made or an action taken may free the run that waited on it.
  actions.start_next_queued_run = [&slot = runs->runs] {
    // The slot is read at each call because create_runs fills it only after this hook is set. The
    // captured reference stays good when the pointer is returned, as the Runs object itself does
    // not move.
    if (auto queue = slot.get()) queue->start_next_queued_run();
  };
  return runs;
}

Result<void> create_runs(Runs& runs) {
  runs.runs.set(std::make_shared<WorkflowRuns>(
      RunnerServices{.store = runs.store,
                     .model =
                         [&bridge = runs.language_model](std::shared_ptr<RunHandle> handle) {
                           // The bridge is looked up for each request, so the queue may be created
                           // before the slot holds one.
                           return bridge_model(bridge.get(), std::move(handle));
                         },
                     .speech_acts = workflow_analysis::speech_act_pass(),
                     .discover_active = [&discover = runs.discover] { return discover.research_running(); },
                     .count_failure =
                         [&telemetry = runs.telemetry] {
                           // Without a telemetry manager the failure goes uncounted and the run is
                           // not affected.
                           if (auto manager = telemetry.get()) {
                             manager->count_diagnostic(kWorkflowExecutionFailed, telemetry::kNoSlot, 0);
                           }
                         },
                     .runs_changed = [&shell = runs.shell] { announce_workflows(shell); }}));
  return ok();
}

void provide_runs(base::ServiceRegistry& shared, Runs& runs) {
  shared.provide(runs.runs);
  shared.provide(runs.commands);
}

Result<void> start_queued_runs(Runs& runs, const base::StartContext&) {
  if (auto queue = runs.runs.get()) queue->start_next_queued_run();
  return ok();
}

void request_runs_stop(Runs& runs) {
  if (auto queue = runs.runs.get()) queue->request_stop();
}

void stop_runs(Runs& runs) {
  if (auto queue = runs.runs.get()) queue->stop();
}

// The order matches kCommands: definitions, inbox, runs, automations. A new group of commands
// belongs in both places.
Result<void> install_commands(command::Registrar& registrar, Runs& runs) {
  TRY(install_definition_commands(registrar, runs.commands));
  TRY(install_inbox_commands(registrar, runs.commands));
  TRY(install_run_commands(registrar, runs.commands));
  return install_automation_commands(registrar, runs.commands);
}

Result<std::unique_ptr<Automations>> build_automations(const base::ServiceRegistry& shared) {
  auto [store, runs, shell] =
      TRY((shared.take<base::Slot<store::StoreHandle>, base::Slot<WorkflowRuns>, shell::ShellRef>()));
  // The reference members have to be bound in the initializer; the scheduler's slot stays empty
  // until start_automations.
  return std::unique_ptr<Automations>(new Automations{.scheduler = {}, .store = store, .runs = runs, .shell = shell});
}

Result<void> start_automations(Automations& automations, const base::StartContext&) {
  auto scheduler = std::make_shared<AutomationScheduler>(
      automations.store, automations.runs, std::chrono::seconds(5),
      [&shell = automations.shell] { announce_workflows(shell); });
  // A failed start does not fail this step, so the application goes on. The scheduler is put into
  // its slot either way, and stop_automations will still call stop on it.
  base::ignore_failure(scheduler->start(), "automations wait for the next start of the application");
  automations.scheduler.set(std::move(scheduler));
  return ok();
}

// The module names this as its quiesce step and has no stop step, so this is the one call that
// ends the scheduler.
void stop_automations(Automations& automations) {
  if (auto scheduler = automations.scheduler.get()) scheduler->stop();
}

}  // namespace corvalune::role_workflows
