/*
 * Ties the workflow manager and the reminder panel to the rest of the application through slots
 * and callbacks. Building creates the lifecycle with both slots still empty and fills the hooks
 * that other modules call; creating puts the two objects into the slots; starting lets the manager
 * read the store and then offers the workflow settings for transfer. The hooks look into the slots
 * when they run, not when they are built, so they can be filled before anything exists behind
 * them. They keep references to the lifecycle and to shared services, which must outlive the last
 * call of a hook.
 */
#include "meeting_workflows/component.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "follow_up_reminder/reminder.h"
#include "history_transfer/services.h"
#include "integrations/commands.h"
#include "integrations/records.h"
#include "language_model/bridge.h"
#include "meeting_followups/detection.h"
#include "recording_events/observer.h"
#include "recordings/commands.h"
#include "role_workflows/commands.h"
#include "role_workflows/component.h"
#include "shell/shell.h"
#include "store/store_handle.h"
#include "telemetry/manager.h"
#include "workflow_actions/service_actions.h"
#include "workflow_analysis/speech_acts.h"
#include "workflows/recording_follower.h"
#include "workflows/recovery.h"
#include "workflows/settings_transfer.h"

namespace corvalune::meeting_workflows {
namespace {

// What the integrations do around an action a workflow proposed reaches the runs' steps and the meeting
// workflows' suggestions here.
void fill_action_hooks(integrations::ActionWorkflowHooks& hooks, MeetingWorkflowsLifecycle& lifecycle,
                       base::Slot<telemetry::TelemetryManager>& telemetry) {
  // The slot is captured, not the handle inside it: each hook asks for the store when it is
  // called, and returns the error of require_open if there is none at that moment.
  auto& store = lifecycle.store;
  hooks.prepare_review = [&store](const integrations::ActionOrigin& origin,
                                  const nlohmann::json& draft) -> Result<void> {
    auto opened = TRY(store::require_open(store));
    return workflow_actions::prepare_review(*opened, origin, draft);
  };
  hooks.mark_delivery_pending = [&store](const integrations::ActionOrigin& origin,
                                         const std::string& id) -> Result<void> {
    auto opened = TRY(store::require_open(store));
    return workflow_actions::mark_delivery_pending(*opened, origin, id);
  };
  hooks.record_delivery =
      [&store](const integrations::ActionOrigin& origin, const std::string& id, const std::string& outcome,
               const std::optional<std::string>& reference) -> Result<void> {
    auto opened = TRY(store::require_open(store));
    return workflow_actions::record_delivery(*opened, origin, id, outcome, reference);
  };
  // This hook returns nothing, so a failure has no way back to the integrations: without a manager
  // or an open store the outcome is dropped.
  hooks.record_suggestion_outcome =
      [&lifecycle](const integrations::ActionOrigin& origin, integrations::IntegrationProvider provider,
                   const std::string& id, const std::string& outcome,
                   const std::optional<std::string>& reference, std::int64_t time_ms) {
        // The local pointer keeps the manager alive until the outcome is recorded, and the change
        // callback below holds it as well.
        auto manager = lifecycle.manager.get();
        auto opened = store::require_open(lifecycle.store);
        if (!manager || !opened) return;
        workflow_actions::record_action_outcome(
            *manager, **opened, origin, integrations::provider_id(provider), id, outcome, reference, time_ms,
            [&reminder = lifecycle.reminder](const std::vector<std::string>& open) {
              // Without a panel the outcome is still recorded; only the scheduling of the open
              // suggestions is skipped.
              if (auto panel = reminder.get()) panel->schedule(open);
            },
            [manager] { manager->emit_changed(); });
      };
  hooks.count_diagnostic = [&telemetry](int kind, int detail) {
    if (auto manager = telemetry.get()) manager->count_diagnostic(kind, detail, 0);
  };
}

}  // namespace

Result<std::unique_ptr<MeetingWorkflowsLifecycle>> build_meeting_workflows(
    const base::ServiceRegistry& shared) {
  auto [store, windows, bridge, shell, transfer, telemetry] = TRY(
      (shared
           .take<base::Slot<store::StoreHandle>, app_window::Windows,
                 base::Slot<language_model::LanguageModelBridge>, shell::ShellRef,
                 base::Slot<history_transfer::WorkflowSettings>, base::Slot<telemetry::TelemetryManager>>()));
  auto [observers, run_commands, actions, recordings] =
      TRY((shared.take<recording_events::RecordingObservers, role_workflows::CommandServices,
                       integrations::ActionWorkflowHooks, recordings::Services>()));
  auto lifecycle = std::make_unique<MeetingWorkflowsLifecycle>(store, windows, bridge, shell, transfer);
  // The callbacks below capture this reference. It stays valid after the return because the
  // unique_ptr hands over the pointer and the object itself does not move.
  MeetingWorkflowsLifecycle& view = *lifecycle;
  // A finished recording reaches them from the moment they exist.
  workflows::follow_recordings(observers, view.manager);
  // The slots are passed rather than their contents, so this can be set before the manager, the
  // store handle or the reminder is there.
  recordings.recording_deleted = [&view] {
    workflows::recording_deleted(view.manager, view.store, view.reminder);
  };
  // A cancelled run goes through the same routine as an interrupted one, with "cancelled" as its
  // outcome. It works on the caller's connection, so it belongs to whatever transaction the caller
  // has open there.
  run_commands.cancel_rows = [](store::Connection& db, std::int64_t run) {
    return workflows::recover_interrupted_runs(db, run, "cancelled");
  };
  // Intent automations belong to the meeting workflows: a save, kept or refused, is read again.
  run_commands.automations_changed = [&view] {
    // Before the manager is created there is nothing to refresh; start_meeting_workflows reads the
    // store later anyway.
    if (auto manager = view.manager.get()) manager->refresh_from_store(view.store);
  };
  fill_action_hooks(actions, view, telemetry);
  return lifecycle;
}

// The reminder goes into its slot before the manager, so that a detection started by the new
// manager already finds it.
Result<void> create_meeting_workflows(MeetingWorkflowsLifecycle& lifecycle) {
  lifecycle.reminder.set(std::make_shared<follow_up_reminder::FollowUpReminder>(lifecycle.windows));
  lifecycle.manager.set(std::make_shared<workflows::MeetingWorkflows>(workflows::DetectionServices{
      .store = &lifecycle.store,
      .detect =
          [&lifecycle](workflows::DetectionContext& context) {
            // The bridge and the reminder are looked up for each detection, so a language model
            // that arrives after the manager was created is still used. Either may be null here
            // and is passed on as it is.
            return meeting_followups::run_detection({.bridge = lifecycle.language_model.get(),
                                                     .speech_acts = workflow_analysis::speech_act_pass(),
                                                     .reminder = lifecycle.reminder.get()},
                                                    context);
          },
      .emit_changed = [&shell = lifecycle.shell] { role_workflows::announce_workflows(shell); },
      .cancel_model_request =
          [&bridge = lifecycle.language_model](const std::string& id) {
            // With no bridge in the slot there is no request to end, and the cancellation does
            // nothing.
            if (auto running = bridge.get()) running->cancel_request(id);
          }}));
  return ok();
}

// An empty manager slot counts as success, so the application's start goes on without workflows.
// The refresh comes before the settings transfer is set: a history file then cannot reach the
// settings of a manager that was never told to read the store.
Result<void> start_meeting_workflows(MeetingWorkflowsLifecycle& lifecycle, const base::StartContext&) {
  auto manager = lifecycle.manager.get();
  if (!manager) return ok();
  manager->refresh_from_store(lifecycle.store);
  lifecycle.settings_transfer.set(std::make_shared<workflows::SettingsTransfer>(
      manager, lifecycle.store, [&shell = lifecycle.shell] { role_workflows::announce_workflows(shell); }));
  return ok();
}

// Kept apart from the stop so that it can run earlier at exit: it ends the pending detection but
// leaves the manager in its slot.
void cancel_detection(MeetingWorkflowsLifecycle& lifecycle) {
  if (auto manager = lifecycle.manager.get()) manager->cancel_pending_detection();
}

// The slot is not emptied, so a hook called after this still finds the manager, now stopped.
void stop_meeting_workflows(MeetingWorkflowsLifecycle& lifecycle) {
  if (auto manager = lifecycle.manager.get()) manager->stop();
}

// An error from the follow-up commands returns at once, and the reminder panel's commands are then
// not installed.
Result<void> install_commands(command::Registrar& registrar, MeetingWorkflowsLifecycle& lifecycle) {
  TRY(workflows::install_followup_commands(registrar, lifecycle.commands));
  return follow_up_reminder::install_reminder_commands(registrar, lifecycle.reminder_commands);
}

}  // namespace corvalune::meeting_workflows
