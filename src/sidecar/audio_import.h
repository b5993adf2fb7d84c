#pragma once
// Transcribing an existing audio file into a new recording: a file the user picks, or a recording the
// phone link hands over. Only one import runs at a time, and never together with a live recording. The
// capture service reports progress, the transcript and the outcome as events; the common end of event
// dispatch then closes (or removes) the recording with persist_imported_audio.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "sidecar/services.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::sidecar {

class CaptureState;
class Sidecar;
struct CaptureStateRecord;

enum class PhonePlatform { iphone, android };

struct AudioImportRequest {
  std::optional<std::int64_t> duration_ms;  // the phone's own duration; absent for files
  std::filesystem::path path;
  std::string display_title;                   // shown in the recording state while the import runs
  std::optional<std::string> title;            // the recording's title; absent leaves it untitled
  std::optional<std::string> phone_import_id;  // the phone inbox id; present exactly for phone recordings
  PhonePlatform platform = PhonePlatform::iphone;
  std::optional<std::string> import_digest;
  std::int64_t started_at = 0;  // Unix seconds
};

namespace audio_import_text {
inline constexpr std::string_view kStopListening = "Stop listening before importing audio.";
inline constexpr std::string_view kAnotherImport = "Another audio import is still running.";
inline constexpr std::string_view kEnrolling = "Finish or cancel voice enrollment before importing audio.";
inline constexpr std::string_view kNotLocalFile = "The selected audio is not a local file.";
inline constexpr std::string_view kNotRegularFile = "The selected audio is not a regular file.";
inline constexpr std::string_view kNeedsName = "The imported recording needs a name.";
inline constexpr std::string_view kRecordingOpen =
    "A recording is still open. Stop it before importing audio.";
inline constexpr std::string_view kDurationNotPositive = "The imported audio duration must be positive.";
inline constexpr std::string_view kDigestNeedsDuration = "A phone import needs its audio duration.";
inline constexpr std::string_view kNoLongerOpen = "This import is no longer the open recording.";
inline constexpr std::string_view kDefaultTitle = "Imported audio";
inline constexpr std::string_view kNoImportRunning = "No audio import is running.";
inline constexpr std::string_view kStillRunning = "The audio import is still running. Cancel it first.";
inline constexpr std::string_view kPhoneNotLabelled = "[corvalune] the phone recording was not labelled: ";
}  // namespace audio_import_text

// The file dialog's filter for audio files.
inline constexpr std::string_view kAudioFilterName = "Audio";
inline constexpr std::string_view kAudioExtensions[] = {"wav", "m4a", "mp3", "aiff",
                                                        "aif", "caf", "mp4", "flac"};
// A recording title keeps at most this many characters.
inline constexpr std::size_t kMaxImportTitleChars = 120;

// Whether an import may start now: not while listening or finishing, not beside another running import,
// not during a voice enrolment, and only once the engines are ready (their refusal text otherwise).
Result<void> check_audio_import_allowed(const CaptureStateRecord& snapshot);

// Creates the import's recording row, makes it the store's recording in progress, records the running
// import in the recording state and asks the capture service to transcribe the file. The new
// recording's id; a refusal leaves the store and the state as they were.
Result<std::int64_t> start_audio_import(Services& services, AudioImportRequest request);

// The phone import id of the running import; none when no import runs, the running one came from a
// file, or the recording state is not registered.
std::optional<std::string> running_import(Services& services);

// Closes an imported recording: its utterances are re-timed from the recording's start, then the
// recording is finished (its end from `duration_ms` when given, else from the last utterance).
Result<void> persist_imported_audio(store::StoreHandle& store, std::int64_t recording_id,
                                    std::optional<std::int64_t> duration_ms,
                                    std::optional<std::string> import_digest);

// The recording title for a picked file: its name without the last extension, trimmed; "Imported audio"
// when nothing is left.
std::string imported_file_title(const std::filesystem::path& path);

// The picked-file import (a task: the file dialog waits for the user): the new recording's id, or none
// when the user cancelled the dialog.
Result<std::optional<std::int64_t>> import_audio_file(Services& services, CaptureState& state);

// Asks the capture service to stop the running import; its outcome arrives as an event.
Result<void> cancel_audio_import(CaptureState& state, Sidecar& sidecar);

// Removes a finished import's record (its failure message) from the state and publishes it.
Result<void> dismiss_audio_import(Services& services, CaptureState& state);

}  // namespace corvalune::sidecar
