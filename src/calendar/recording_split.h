#pragma once
// Giving an accepted meeting a recording of its own while a recording already runs.

#include "base/result.h"
#include "calendar/meeting.h"
#include "store/store_handle.h"

namespace corvalune::calendar {

// Closes the running recording at `at` with the utterances received so far and opens the meeting's own
// recording there, which capture continues into; the caller holds the store's write gate. A store
// failure is answered with its text, and the recording goes on as it was.
Result<void> split_recording(store::StoreHandle& store, const store::StoreHandle::WriteGateHold& gate,
                             const store::SplitPoint& at, const LinkedMeeting& meeting);

}  // namespace corvalune::calendar
