#pragma once
// The small operations that end a recording's life in the store and hand it on: deleting a recording,
// linking the recording in progress to the calendar's current meeting, resetting the running summary,
// finishing the recording in progress and queueing the follow-up detection. The stop path (event
// dispatch and the recording-lost handling) runs them when a recording stops; imports and the
// recording list use the delete and finish operations.

#include <cstdint>
#include <optional>
#include <string>

#include "base/guarded.h"
#include "base/result.h"
#include "sidecar/services.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::sidecar {

// How an imported recording ends: the audio's duration and its import digest. The live path passes
// none, and the end then follows from the last utterance.
struct RecordingCompletion {
  std::optional<std::int64_t> duration_ms;
  std::optional<std::string> import_digest;
};

// Deletes the recording and everything that depends on it (its workflow bookkeeping included) in one
// transaction. A recording still in progress is forgotten there, so neither a later live utterance nor
// the final transcript brings its speech back. "Saved session not found." when there is no such row.
Result<void> delete_recording(store::StoreHandle& store, std::int64_t recording_id);

// Called as the recording in progress finishes; does nothing, since the calendar links the current
// meeting when listening starts.
void link_live_recording_to_meeting(Services& services, store::StoreHandle& store);

// Switches live assistance off and starts the running summary afresh for the next recording.
void reset_running_summary(Services& services);

// Finishes the recording in progress under the store's write lock: paragraphs merged, the end time
// written (from the completion's duration, else from the last utterance) and the recording closed.
Result<void> finish_live_recording(store::StoreHandle& store, std::optional<RecordingCompletion> completion);
// The same for a caller that already holds the write lock (so a check before it and the finish are one
// step).
Result<void> finish_live_recording(store::StoreHandle& store, const base::GateHold& write_lock,
                                   std::optional<RecordingCompletion> completion);

}  // namespace corvalune::sidecar
