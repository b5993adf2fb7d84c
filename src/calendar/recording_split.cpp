/*
 * Hands the split to the store under the caller's gate hold, with the meeting converted to its
 * stored form.
 */
#include "calendar/recording_split.h"

namespace corvalune::calendar {

Result<void> split_recording(store::StoreHandle& store, const store::StoreHandle::WriteGateHold& gate,
                             const store::SplitPoint& at, const LinkedMeeting& meeting) {
  return store.split_recording(gate, at, meeting.to_store());
}

}  // namespace corvalune::calendar
