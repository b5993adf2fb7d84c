/*
 * Fills the Services slots of the meeting workflows, the run queue and the automations, and
 * describes to the component assembly how they are created, started and ended. The callbacks wired
 * here hold a reference to Services and look up its slots when they are called, so Services must
 * outlive the managers. The start functions follow creation and work on the store. At exit the
 * quiesce callbacks cut pending work short, and stop follows where a component has one. The
 * Services members let other code report changed automations, a cancelled run or a deletion.
 */
#include "lib/workflow_start.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "discover/discover_manager.h"
#include "follow_up_reminder/reminder.h"
#include "language_model/bridge.h"
#include "lib/lib_components.h"
#include "lib/module_graph.h"
#include "lib/services.h"
#include "meeting_followups/detection.h"
#include "role_workflows/manager.h"
#include "role_workflows/model_client.h"
#include "role_workflows/module_graph.h"
#include "role_workflows/scheduler.h"
#include "sidecar/services.h"
#include "telemetry/events.h"
#include "telemetry/manager.h"
#include "workflow_analysis/speech_acts.h"
#include "workflows/inbox.h"
#include "workflows/manager.h"
#include "workflows/module_graph.h"
#include "workflows/recording_follower.h"
#include "workflows/recovery.h"
#include "workflows/settings_transfer.h"

namespace corvalune::lib {
namespace {

// The diagnostics kind of a workflow run that failed.
constexpr int kWorkflowExecutionFailed = 6;

}  // namespace

// The follower is handed the slot rather than a manager, because the slot is still empty when it
// is registered. The reminder goes into its slot before the workflows do, so a detection begun
// through the new manager can find it.
void create_meeting_workflows(Services& services) {
  // A finished recording reaches them from the moment they exist.
  workflows::follow_recordings(services.capture.observers, services.meeting_workflows);
  services.follow_up_reminder.set(std::make_shared<follow_up_reminder::FollowUpReminder>(services.windows));
  services.meeting_workflows.set(std::make_shared<workflows::MeetingWorkflows>(workflows::DetectionServices{
      .store = &services.store,
      .detect =
          [&services](workflows::DetectionContext& context) {
            // The bridge and the reminder are looked up for each detection, so a detection works
            // with whatever the slots hold when it begins, not with what they held when the
            // manager was built.
            return meeting_followups::run_detection({.bridge = services.language_model.get(),
                                                     .speech_acts = workflow_analysis::speech_act_pass(),
                                                     .reminder = services.follow_up_reminder.get()},
                                                    context);
          },
      .emit_changed =
          [&services] {
            base::ignore_failure(services.shell().emit("corvalune://workflows", "null"),
                                 "the page reloads the workflows on its next visit");
          },
      .cancel_model_request =
          [&services](const std::string& id) {
            // With an empty slot there is no bridge to hold the request, so there is nothing to
            // cancel.
            if (auto bridge = services.language_model.get()) bridge->cancel_request(id);
          }}));
}

void create_workflow_runs(Services& services) {
  services.workflow_runs.set(std::make_shared<role_workflows::WorkflowRuns>(role_workflows::RunnerServices{
      .store = services.store,
      .model =
          [&services](std::shared_ptr<role_workflows::RunHandle> handle) {
            // The bridge is looked up when a model is asked for, not when the queue is built, and
            // the run's handle moves into the model made for it.
            return role_workflows::bridge_model(services.language_model.get(), std::move(handle));
          },
      .speech_acts = workflow_analysis::speech_act_pass(),
      .discover_active = [&services] { return services.discover_manager.active_run().has_value(); },
      .count_failure =
          [&services] {
            // Telemetry may be absent: the failure then goes uncounted, and the callback still
            // returns normally to the queue.
            if (auto telemetry = services.telemetry.get()) {
              telemetry->count_diagnostic(kWorkflowExecutionFailed, telemetry::kNoSlot, 0);
            }
          },
      .runs_changed =
          [&services] {
            base::ignore_failure(services.shell().emit("corvalune://workflows", "null"),
                                 "a page showing the run reads it at its next poll");
          }}));
}

// Without meeting workflows nothing happens and the settings slot is left as it was. The refresh
// comes first, so the transfer appears in its slot only once the manager it works on has been told
// to read the store.
void start_meeting_workflows(Services& services) {
  auto meeting = services.meeting_workflows.get();
  if (!meeting) return;
  meeting->refresh_from_store(services.store);
  services.workflow_settings.set(
      std::make_shared<workflows::SettingsTransfer>(meeting, services.store, [&services] {
        base::ignore_failure(services.shell().emit("corvalune://workflows", "null"),
                             "the page reloads on its next visit");
      }));
}

void start_workflow_runs(Services& services) {
  if (auto runs = services.workflow_runs.get()) runs->start_next_queued_run();
}

void start_automations(Services& services) {
  // The scheduler receives the slot of the run queue, not the queue itself, so the component has
  // to name "workflow_runs" among its needs.
  auto scheduler =
      std::make_shared<role_workflows::AutomationScheduler>(services.store, services.workflow_runs);
  // The start has to come before the move below, which leaves the local pointer empty. A failed
  // start does not keep the scheduler out of its slot, so the quiesce callback can still stop it
  // at exit.
  base::ignore_failure(scheduler->start(), "automations wait for the next start of the application");
  services.automation_scheduler.set(std::move(scheduler));
}

void Services::workflow_automations_changed() {
  if (auto meeting = meeting_workflows.get()) meeting->refresh_from_store(store);
}

// Cancelling goes through the recovery of interrupted runs, with this run's id and the word
// "cancelled". It works on the caller's connection, so its writes share a transaction the caller
// has open there.
Result<void> Services::cancel_workflow_run_rows(store::Connection& db, std::int64_t run) {
  return workflows::recover_interrupted_runs(db, run, "cancelled");
}

void Services::workflows_after_deletion() {
  auto meeting = meeting_workflows.get();
  if (!meeting) return;
  // The cached state has to go before the suggestions are read below, or the reminder could be
  // given keys of the deleted recording again.
  meeting->forget_cached_state(store);
  // The deleted recording's suggestions leave the reminder panel with it.
  std::optional<std::vector<std::string>> open;
  // The keys are copied out so that the lock is held only for this statement and not while the
  // reminder runs. If the lock fails or nothing is cached, `open` stays unset and the reminder
  // keeps its schedule; an empty list is different and is passed on, which tells it that no
  // suggestion is open.
  if (auto locked = meeting->lock(); locked && (*locked)->cached) {
    open = workflows::open_suggestion_keys((*locked)->cached->suggestions);
  }
  if (auto reminder = follow_up_reminder.get(); reminder && open) reminder->schedule(*open);
}

// A run stops before the language model it asks and the store it writes.
Component workflows_component() {
  return {.name = workflows::graph::kGraph.name("workflows"),
          .needs = graph::kGraph.needs({"store", "language_model", "integrations"}),
          .create = always_created<create_meeting_workflows>,
          .steps = {{"start workflows", always<start_meeting_workflows>}},
          // The running detection's model request ends now and its results are dropped.
          .quiesce =
              [](Services& s) {
                // Quiesce ends only the pending detection; the manager itself stays in its slot
                // until the stop callback below deals with it.
                if (auto meeting = s.meeting_workflows.get()) meeting->cancel_pending_detection();
              },
          .stop =
              [](Services& s) {
                if (auto meeting = s.meeting_workflows.get()) meeting->stop();
              }};
}

// No new run starts at exit; the active one stops at its next check and is left to the recovery at the
// next start. Its thread is joined in the second pass.
Component workflow_runs_component() {
  return {.name = role_workflows::graph::kGraph.name("workflow_runs"),
          .needs = role_workflows::graph::kGraph.needs({"store", "language_model", "integrations"}),
          .create = always_created<create_workflow_runs>,
          .steps = {{"start queued workflow runs", always<start_workflow_runs>}},
          .quiesce =
              [](Services& s) {
                if (auto runs = s.workflow_runs.get()) runs->request_stop();
              },
          .stop =
              [](Services& s) {
                if (auto runs = s.workflow_runs.get()) runs->stop();
              }};
}

// It queues runs.
Component automations_component() {
  // There is no create entry because the start step builds the scheduler itself. Stopping it
  // already in quiesce, with no later stop, keeps it from queueing runs while the run queue is
  // winding down.
  return {.name = role_workflows::graph::kGraph.name("automations"),
          .needs = role_workflows::graph::kGraph.needs({"store", "workflow_runs"}),
          .steps = {{"start automations", always<start_automations>}},
          .quiesce = [](Services& s) {
            if (auto scheduler = s.automation_scheduler.get()) scheduler->stop();
          }};
}

}  // namespace corvalune::lib
