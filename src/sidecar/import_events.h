#pragma once

#include "sidecar/services.h"
// The capture service's reports on a running audio import: progress and the transcript change the
// running-import record under the state lock; after it, the common end of event dispatch saves the
// imported transcript and closes, keeps or removes the import's recording by its outcome.

#include <string_view>

#include "base/sentence.h"

namespace corvalune::sidecar {

class CaptureState;
struct EventOutcome;

inline constexpr std::string_view kImportFailedText = "Transcribing the audio file failed.";
inline constexpr base::SentenceKey kSavingImportFailed = "Saving the imported transcript failed: {0}";
inline constexpr std::string_view kClosingImportFailed = "Closing the imported recording failed: ";
// The diagnostic counted for a failed import.
inline constexpr int kImportFailedDiagnostic = 5;

// After the state lock: saves the imported transcript and ends the import by its outcome. Nothing
// happens without an imported transcript or an outcome; a store that is not open skips the store steps.
void finish_import_event(Services& services, CaptureState& state, const EventOutcome& outcome);

}  // namespace corvalune::sidecar
