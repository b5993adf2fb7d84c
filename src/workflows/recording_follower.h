#pragma once
// The meeting workflows as they follow the capture service's recordings: a finished recording is queued
// for follow-up detection and the intent automations while either has a reason to look at it.

#include "base/slot.h"

namespace corvalune::recording_events {
class RecordingObservers;
}

namespace corvalune::workflows {

class MeetingWorkflows;

// Subscribes the meeting workflows to `recordings`; nothing happens before they exist.
void follow_recordings(recording_events::RecordingObservers& recordings,
                       base::Slot<MeetingWorkflows>& manager);

}  // namespace corvalune::workflows
