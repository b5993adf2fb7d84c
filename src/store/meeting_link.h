#pragma once
// Attaching a calendar meeting to a recording row.

#include <cstdint>
#include <string>

#include "base/result.h"
#include "store/recording_types.h"

namespace corvalune::store {

class Connection;
class StoreHandle;

// Attaches the meeting to a recording row, on the connection its caller holds (every caller does, inside
// the step that creates or saves the row). A recording that has a title keeps it; one without takes the
// meeting's. Updating no row is not an error.
Result<void> attach_calendar_event(Connection& db, std::int64_t recording_id, const LinkedMeeting& meeting);

// Attaches the meeting to the recording in progress, or keeps it for the recording about to start. The
// recording takes the meeting's title when it has none or still carries `replaced_title` (the title of
// the meeting linked before, compared trimmed); a title the user typed stays. True when the title was
// taken. Failures read "attach the meeting to this recording: {}".
Result<bool> attach_meeting_to_recording(StoreHandle& store, const LinkedMeeting& meeting,
                                         const std::string& replaced_title);

}  // namespace corvalune::store
