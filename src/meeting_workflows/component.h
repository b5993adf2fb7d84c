#pragma once
// The meeting workflows' part in the application's life: the manager, whose worker runs the follow-up
// detection of meeting_followups on finished recordings, and the follow-up reminder's queue, which announces
// the new suggestions, exist from assembly on, so a finished recording reaches them at once; once the
// store is open the manager reads its state and its settings travel with history files; at exit the
// running detection's model request ends first and its worker is stopped before the language model and
// the store go. The follow-up commands and the reminder panel's are installed from here, and the hooks
// that other modules call around the workflows (a run cancelled, an automation saved, a recording
// deleted, an action a suggestion proposed) are filled as the view is built.

#include <array>
#include <cstddef>
#include <iterator>
#include <memory>

#include "app_window/windows.h"
#include "base/component.h"
#include "base/service_registry.h"
#include "base/slot.h"
#include "command/module.h"
#include "follow_up_reminder/commands.h"
#include "follow_up_reminder/reminder.h"
#include "meeting_workflows/module_graph.h"
#include "workflows/commands.h"
#include "workflows/manager.h"

namespace corvalune::telemetry {
class TelemetryManager;
}
namespace corvalune::recording_events {
class RecordingObservers;
}
namespace corvalune::recordings {
struct Services;
}

namespace corvalune::history_transfer {
class WorkflowSettings;
}
namespace corvalune::language_model {
class LanguageModelBridge;
}
namespace corvalune::integrations {
struct ActionWorkflowHooks;
}
namespace corvalune::role_workflows {
struct CommandServices;
}
namespace corvalune::shell {
class ShellRef;
}

namespace corvalune::meeting_workflows {

// The manager and the reminder queue, set when the component is created, the commands' views over them,
// and what the detection reaches (owned by the application).
struct MeetingWorkflowsLifecycle {
  MeetingWorkflowsLifecycle(base::Slot<store::StoreHandle>& store_slot,
                            const app_window::Windows& application_windows,
                            base::Slot<language_model::LanguageModelBridge>& bridge,
                            const shell::ShellRef& shell_ref,
                            base::Slot<history_transfer::WorkflowSettings>& transfer)
      : commands{store_slot, manager, reminder},
        reminder_commands{reminder},
        store(store_slot),
        windows(application_windows),
        language_model(bridge),
        shell(shell_ref),
        settings_transfer(transfer) {}

  base::Slot<workflows::MeetingWorkflows> manager;
  // The new suggestions waiting for review behind the reminder panel.
  base::Slot<follow_up_reminder::FollowUpReminder> reminder;
  // The follow-up commands' view, over `manager` and `reminder`, and the panel's, over `reminder`.
  workflows::CommandServices commands;
  follow_up_reminder::CommandServices reminder_commands;
  base::Slot<store::StoreHandle>& store;
  // The windows the reminder panel opens among.
  const app_window::Windows& windows;
  base::Slot<language_model::LanguageModelBridge>& language_model;
  const shell::ShellRef& shell;
  // Where history files find the workflow settings; set once the store is open.
  base::Slot<history_transfer::WorkflowSettings>& settings_transfer;
};

Result<std::unique_ptr<MeetingWorkflowsLifecycle>> build_meeting_workflows(
    const base::ServiceRegistry& shared);
Result<void> create_meeting_workflows(MeetingWorkflowsLifecycle& lifecycle);
Result<void> start_meeting_workflows(MeetingWorkflowsLifecycle& lifecycle, const base::StartContext&);
// The running detection's model request ends now and its results are dropped.
void cancel_detection(MeetingWorkflowsLifecycle& lifecycle);
void stop_meeting_workflows(MeetingWorkflowsLifecycle& lifecycle);
Result<void> install_commands(command::Registrar& registrar, MeetingWorkflowsLifecycle& lifecycle);

// The follow-up commands, then the reminder panel's.
inline constexpr auto kCommands = [] {
  std::array<command::CommandInfo,
             std::size(workflows::kFollowupCommands) + std::size(follow_up_reminder::kCommands)>
      all{};
  std::size_t at = 0;
  for (const command::CommandInfo& row : workflows::kFollowupCommands) all[at++] = row;
  for (const command::CommandInfo& row : follow_up_reminder::kCommands) all[at++] = row;
  return all;
}();

// A detection stops before the language model it asks and the store it writes; it fills the run
// commands' hooks, so the run queue's view exists before it.
inline constexpr command::Module<MeetingWorkflowsLifecycle> kModule{
    .component = {.name = graph::kGraph.name("workflows"),
                  .takes = base::takes<base::Slot<store::StoreHandle>, app_window::Windows,
                                       base::Slot<language_model::LanguageModelBridge>, shell::ShellRef,
                                       base::Slot<history_transfer::WorkflowSettings>,
                                       base::Slot<telemetry::TelemetryManager>,
                                       recording_events::RecordingObservers, role_workflows::CommandServices,
                                       integrations::ActionWorkflowHooks, recordings::Services>,
                  .create = create_meeting_workflows,
                  .steps = {{"start workflows", start_meeting_workflows}},
                  .quiesce = cancel_detection,
                  .stop = stop_meeting_workflows},
    .build = build_meeting_workflows,
    .install = install_commands,
    .commands = kCommands};

}  // namespace corvalune::meeting_workflows
