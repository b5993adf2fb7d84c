#pragma once
// The reminder panel's answer to "Stop recording?": stop now, or keep recording (which quiets the
// reminder until sound returns, or for a while after the meeting ended).

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"
#include "sidecar/services.h"
#include "sidecar/state.h"

namespace corvalune::sidecar {

class Sidecar;

// After a "keep recording" answer to a meeting-ended reminder, the reminder stays quiet this long.
inline constexpr std::chrono::seconds kMeetingReminderSnooze{300};

// The keep-recording answer: takes the pending reminder with `key` out of the state. A silence reminder
// then waits for sound; a meeting reminder is dismissed for its meeting and snoozed. "This recording
// reminder is no longer active." when no recording runs, it is finalizing, or the key is not pending.
Result<RecordingStopReminder> take_stop_reminder(CaptureState& state, std::string_view key);

// `stop` true stops the recording through the reminder's key; false keeps recording. On success the
// reminder window follows the changed state.
Result<void> answer_recording_stop_reminder(Services& services, CaptureState& state, Sidecar& sidecar,
                                            const std::string& key, bool stop);

}  // namespace corvalune::sidecar
