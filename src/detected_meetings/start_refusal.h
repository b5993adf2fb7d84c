#pragma once
// Why listening could not start, as a kind set where the start is refused (the capture bridge's own
// checks, or its reading of the recording state when the capture service refuses), beside the sentence
// the person reads. The detected-meeting window explains a refusal by its kind, never by its words.

#include <string>

#include "base/result.h"

namespace corvalune::detected_meetings {

enum class StartRefusal {
  other,       // anything else: the window sends the person to the app's audio and transcription setup
  preparing,   // transcription (or the speaker engines) are still loading
  enrolling,   // a voice enrollment is under way
  audio_task,  // an audio import or a phone recording's transcription holds the capture service
};

using StartRefusalError = Error<StartRefusal>;

// The detected-meeting window's message for a refused start of this kind.
std::string explain_start_refusal(StartRefusal refusal);

}  // namespace corvalune::detected_meetings
