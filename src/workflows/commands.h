#pragma once
// The main window's control over follow-up detection and its results: the workflows state view, the
// workflow settings and the detection switch (both written against the revision the page last read),
// detection of one recording, retry, dismissal of a suggestion, and clearing the detection history.

#include "base/result.h"
#include "base/slot.h"
#include "command/handler.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::workflows {

class WorkflowManager;

struct CommandServices {
  base::Slot<store::StoreHandle>& store;
  base::Slot<WorkflowManager>& manager;
};

// workflow_state, save_workflow_settings, set_meeting_followup_detection, detect_meeting_followups,
// retry_workflow_detection, dismiss_workflow_suggestion, clear_workflow_history.
Result<void> install_followup_commands(command::Registrar& registrar, CommandServices& services);

}  // namespace corvalune::workflows
