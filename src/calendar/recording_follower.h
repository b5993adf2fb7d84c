#pragma once
// The calendar as it follows the capture service's recordings: a started recording takes the meeting that
// is on now, a refused start is shown in its status, and the link ends once the recording is saved.

#include <functional>

#include "base/slot.h"

namespace corvalune::recording_events {
class RecordingObservers;
}

namespace corvalune::calendar {

class CalendarManager;

// Subscribes the calendar to `recordings`; nothing happens before the calendar exists. `started` is told
// after the calendar took a started recording (whoever waits on the meeting's time looks again).
void follow_recordings(recording_events::RecordingObservers& recordings,
                       base::Slot<CalendarManager>& calendar, std::function<void()> started);

}  // namespace corvalune::calendar
