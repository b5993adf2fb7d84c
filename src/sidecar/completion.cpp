#include "sidecar/completion.h"

#include "store/recording_edits.h"
#include "store/recording_types.h"
#include "store/store_handle.h"
#include "workflows/forget_recording.h"

namespace corvalune::sidecar {

Result<void> delete_recording(store::StoreHandle& store, std::int64_t recording_id) {
  return store::delete_saved_recording(store, recording_id, workflows::forget_recording);
}

void link_live_recording_to_meeting(Services&, store::StoreHandle&) {
  // Nothing to do at the end of a recording: the calendar links the meeting that is on when listening
  // starts (its follower hears recording_started), and the store links meetings known before the recording row
  // existed when it creates the row.
}

void reset_running_summary(Services& services) {
  services.observers.recording_ending();
}

Result<void> finish_live_recording(store::StoreHandle& store, std::optional<RecordingCompletion> completion) {
  auto gate = TRY(store.write_gate());
  return finish_live_recording(store, gate, std::move(completion));
}

Result<void> finish_live_recording(store::StoreHandle& store, const base::GateHold& write_lock,
                                   std::optional<RecordingCompletion> completion) {
  store::RecordingEnd end = store::RecordingEnd::from_utterances();
  if (completion && completion->duration_ms) {
    end = store::RecordingEnd::imported(std::move(completion->import_digest), *completion->duration_ms);
  }
  return store.finish_recording(write_lock, end);
}

}  // namespace corvalune::sidecar
