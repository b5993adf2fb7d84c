// Closing an imported recording.

#include "sidecar/audio_import.h"
#include "sidecar/completion.h"
#include "store/sql.h"
#include "store/store_handle.h"

namespace corvalune::sidecar {

Result<void> persist_imported_audio(store::StoreHandle& store, std::int64_t recording_id,
                                    std::optional<std::int64_t> duration_ms,
                                    std::optional<std::string> import_digest) {
  namespace text = audio_import_text;
  if (duration_ms && *duration_ms < 1) return fail(uncoded, std::string(text::kDurationNotPositive));
  if (!duration_ms && import_digest) return fail(uncoded, std::string(text::kDigestNeedsDuration));

  // One hold of the write lock from the check to the finish, so nothing can take the import's place as
  // the recording in progress in between.
  auto gate = TRY(store.write_gate());
  {
    auto db = TRY(store.connection());
    auto in_progress = TRY(store.in_progress().recording.lock());
    if (*in_progress != recording_id) return fail(uncoded, std::string(text::kNoLongerOpen));
    // The capture service times utterances from the file's start; their wall-clock time follows from
    // the recording's start.
    TRY(store::execute_with_id(*db,
                               "UPDATE utterances SET ts = (SELECT started_at FROM sessions WHERE id = ?1) + "
                               "start_ms / 1000 WHERE session_id = ?1",
                               recording_id));
  }
  return finish_live_recording(store, gate, RecordingCompletion{duration_ms, std::move(import_digest)});
}

}  // namespace corvalune::sidecar
