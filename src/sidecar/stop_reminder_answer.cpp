/*
 * Settles the pending reminder by its key: stopping passes the key to stop_listening, keeping
 * takes the reminder out of the record, and a failure of either returns before the window update.
 */
#include "sidecar/stop_reminder_answer.h"

#include "base/clock.h"
#include "sidecar/listening.h"
#include "sidecar/tray_status.h"

namespace corvalune::sidecar {

Result<RecordingStopReminder> take_stop_reminder(CaptureState& state, std::string_view key) {
  const MonotonicInstant now = base::clock().monotonic_now();
  auto taken = state.with_record([&](CaptureStateRecord& s) -> std::optional<RecordingStopReminder> {
    auto& fields = s.stop_reminder;
    // Check and removal share one hold of the state lock, so two keep-recording answers cannot
    // both take one reminder. A pending reminder without a key matches no answer, not even an
    // empty one.
    if (s.phase != Phase::listening || s.finalizing || !fields.pending || fields.pending->key != key) {
      return std::nullopt;
    }
    RecordingStopReminder reminder = std::move(*fields.pending);
    fields.pending.reset();
    if (reminder.silence) {
      // track_silence clears this at the first valid sample above kSilenceLevel, from either
      // source.
      fields.suppressed_until_sound = true;
    } else {
      fields.dismissed_meeting = reminder.meeting;
      fields.snooze_until = now + kMeetingReminderSnooze;
    }
    return reminder;
  });
  if (!taken) return fail(uncoded, std::string(listening_text::kReminderGone));
  return std::move(*taken);
}

Result<void> answer_recording_stop_reminder(Services& services, CaptureState& state, Sidecar& sidecar,
                                            const std::string& key, bool stop) {
  if (stop) {
    TRY(stop_listening(services, state, sidecar, key));
  } else {
    TRY(take_stop_reminder(state, key));
  }
  update_recording_stop_reminder(services);
  return ok();
}

}  // namespace corvalune::sidecar
