#pragma once
// The main window's control over follow-up detection and its results: the workflows state view, the
// workflow settings and the detection switch (both written against the revision the page last read),
// detection of one recording, retry, opening a suggested step's draft, dismissal of a suggestion, and
// clearing the detection history. Drafting, dismissing and clearing keep the reminder panel in step.

#include "base/result.h"
#include "base/slot.h"
#include "command/handler.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::follow_up_reminder {
class FollowUpReminder;
}

namespace corvalune::workflows {

class MeetingWorkflows;

struct CommandServices {
  base::Slot<store::StoreHandle>& store;
  base::Slot<MeetingWorkflows>& manager;
  base::Slot<follow_up_reminder::FollowUpReminder>& reminder;
};

// The commands installed below, each with its owner, execution and the windows that may call it.
inline constexpr command::CommandInfo kFollowupCommands[] = {
    {"workflow_state", 14, command::kSync},
    {"save_workflow_settings", 14, command::kSync},
    {"set_meeting_followup_detection", 14, command::kSync},
    {"detect_meeting_followups", 14, command::kSync},
    {"dismiss_workflow_suggestion", 14, command::kSync},
    {"open_workflow_draft", 14, command::kSync},
    {"retry_workflow_detection", 14, command::kSync},
    {"clear_workflow_history", 14, command::kSync},
};

// workflow_state, save_workflow_settings, set_meeting_followup_detection, detect_meeting_followups,
// retry_workflow_detection, open_workflow_draft, dismiss_workflow_suggestion, clear_workflow_history.
Result<void> install_followup_commands(command::Registrar& registrar, CommandServices& services);

}  // namespace corvalune::workflows
