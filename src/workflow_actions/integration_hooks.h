#pragma once
// The integrations' hooks into the workflows, over the application's slots: a role-workflow run's
// service step is checked, marked and completed around its action, the run queue goes on, a meeting
// workflow's suggestion records its action's outcome (and the reminder panel follows), and sends
// without a known outcome are counted for the diagnostics batch. Each hook does nothing useful before
// what it reaches exists: the store's hooks answer that it is not open, the others do nothing.

#include "base/slot.h"
#include "integrations/commands.h"

namespace corvalune::store {
class StoreHandle;
}
namespace corvalune::workflows {
class MeetingWorkflows;
}
namespace corvalune::role_workflows {
class WorkflowRuns;
}
namespace corvalune::follow_up_reminder {
class FollowUpReminder;
}
namespace corvalune::telemetry {
class TelemetryManager;
}

namespace corvalune::workflow_actions {

// What the hooks reach, all of it the application's and outliving them.
struct HookTargets {
  base::Slot<store::StoreHandle>& store;
  base::Slot<workflows::MeetingWorkflows>& meeting_workflows;
  base::Slot<role_workflows::WorkflowRuns>& workflow_runs;
  base::Slot<follow_up_reminder::FollowUpReminder>& follow_up_reminder;
  base::Slot<telemetry::TelemetryManager>& telemetry;
};

integrations::ActionWorkflowHooks integration_hooks(const HookTargets& targets);

}  // namespace corvalune::workflow_actions
