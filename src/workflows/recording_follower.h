#pragma once
// The meeting workflows as they follow the recordings: a finished recording is queued for follow-up
// detection and the intent automations while either has a reason to look at it; a deleted one takes its
// pending detection and its suggestions with it.

#include "base/slot.h"

namespace corvalune::follow_up_reminder {
class FollowUpReminder;
}
namespace corvalune::recording_events {
class RecordingObservers;
}
namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::workflows {

class MeetingWorkflows;

// Subscribes the meeting workflows to `recordings`; nothing happens before they exist.
void follow_recordings(recording_events::RecordingObservers& recordings,
                       base::Slot<MeetingWorkflows>& manager);

// After a recording was deleted: pending detection is cancelled, the state read again, and the reminder
// panel keeps only the suggestions still open. Nothing before the manager exists.
void recording_deleted(const base::Slot<MeetingWorkflows>& manager,
                       const base::Slot<store::StoreHandle>& store,
                       const base::Slot<follow_up_reminder::FollowUpReminder>& reminder);

}  // namespace corvalune::workflows
