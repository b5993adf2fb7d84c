/*
 * Keeps a bounded list of answered detections, stores a meeting title, and turns a refused start
 * into a sentence for the window. A title passes validation first, then goes to the recording in
 * progress or waits in the store's pending slot. The three functions share no state of their own.
 */
#include "detected_meetings/handled.h"
#include "detected_meetings/start_refusal.h"

#include <algorithm>

#include "store/store_handle.h"
#include "store/titles_labels.h"

namespace corvalune::detected_meetings {

void remember_handled(HandledDetections& detections, const std::string& identifier) {
  auto ring = detections.ring.lock();
  if (!ring) return;  // a poisoned ring skips the whole step that needs it
  // An identifier already held keeps its place and adds nothing, so repeats can't push others out;
  // a 257th distinct one drops the oldest from the front.
  if (std::find((*ring)->begin(), (*ring)->end(), identifier) != (*ring)->end()) return;
  (*ring)->push_back(identifier);
  while ((*ring)->size() > kHandledRingSize) (*ring)->pop_front();
  if (auto snoozed = detections.snoozed_until.lock()) (*snoozed)->erase(identifier);
}

Result<std::string> queue_pending(store::StoreHandle& store, std::string_view title) {
  const std::string checked = TRY(store::validate_session_name(title));
  // The write gate keeps the recording from being created between the check and the choice below.
  auto gate = TRY(store.write_gate());
  if (const auto recording = store.recording_in_progress()) {
    TRY(store::rename_session(store, *recording, checked));
    return checked;
  }
  // Reached only when nothing is recording; a later call overwrites the title waiting here.
  auto pending = TRY(store.in_progress().pending_title.lock());
  *pending = checked;
  return checked;
}

std::string explain_start_refusal(StartRefusal refusal) {
  switch (refusal) {
    case StartRefusal::preparing:
      return "Transcription is still preparing. Try again when it finishes.";
    case StartRefusal::enrolling:
      return "Finish or cancel voice enrollment in Corvalune, then try again.";
    case StartRefusal::audio_task:
      return "Corvalune is finishing another audio task. Try again in a moment.";
    case StartRefusal::other:
      break;
  }
  return "Corvalune couldn't start listening. Open the app to check audio and transcription setup, then try "
         "again.";
}

}  // namespace corvalune::detected_meetings
