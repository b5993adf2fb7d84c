#pragma once
// Starting and stopping a recording: the checks before the capture service is asked to listen or to
// stop, the commands written, the locks held meanwhile, and the recording state afterwards. The phase
// becomes listening only when the service confirms; a stop marks the recording finalizing until the
// final transcript has arrived.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "detected_meetings/start_refusal.h"
#include "sidecar/services.h"

namespace corvalune::sidecar {

class CaptureState;
struct CaptureStateRecord;
class Sidecar;
struct StopReminderFields;

using detected_meetings::StartRefusal;
using detected_meetings::StartRefusalError;

namespace listening_text {
inline constexpr std::string_view kEnrolling = "Finish or cancel voice enrollment before listening.";
inline constexpr std::string_view kPausingPhoneImport =
    "Pausing the phone recording's transcription so listening can start.";
inline constexpr std::string_view kImportRunning = "Finish or cancel the audio import before listening.";
inline constexpr std::string_view kReminderGone = "This recording reminder is no longer active.";
inline constexpr std::string_view kNameNeedsListening = "Start listening before naming this recording.";
inline constexpr std::string_view kFinishingLabel = "Finishing current transcription…";
inline constexpr std::string_view kListenNotConfirmed =
    "The capture service did not start listening. Restart audio setup and try again.";
// A refusal in the error phase whose error text is empty.
inline constexpr std::string_view kNotReadyAfterError = "Listening could not start.";
}  // namespace listening_text

// The vocabulary ("hotwords") and language guide ("language_guide") members that the listen and
// transcribe_file commands carry; a setting that cannot be read counts as empty.
void add_transcription_hints(Services& services, nlohmann::json& command);

// What in the recording state stands in the way of listening, as the kind of refusal: an enrollment, an
// import, engines still loading, or none of these (`other`). Also read when the capture service itself
// refuses, since its refusal carries words only.
StartRefusal start_refusal_kind(const CaptureStateRecord& state);

// Writes `listen` when the engines are ready and nothing is in the way: true when written, false when a
// recording is already running (nothing done), else the refusal (with its kind) or the write's failure
// (of kind `other`).
Result<bool, StartRefusalError> start_listening(Services& services, CaptureState& state, Sidecar& sidecar);

// Writes `stop` for the running recording and marks it finalizing; nothing to do while not listening or
// already finalizing. With a reminder key, the key must be that of the pending stop reminder.
Result<void> stop_listening(Services& services, CaptureState& state, Sidecar& sidecar,
                            std::optional<std::string> reminder_key = std::nullopt);

// Stops a running recording, else starts one (or pauses a running phone import so that listening can
// follow it). Nothing while a stop is being finalized.
Result<void> toggle_listening(Services& services, CaptureState& state, Sidecar& sidecar);

// True when a running phone import is being paused so that listening can start; `listen_after` asks the
// phone link to start listening once the import has stopped.
bool pause_phone_import_for_listening(Services& services, bool listen_after);

// Body of the phone link's listen thread after a paused import ended: starts listening, and shows a
// refusal in the recording state.
void listen_after_phone_import(Services& services);

// A snapshot of the state is in the listening phase.
bool is_listening(CaptureState& state);
// A recording is being captured now (never before the capture state exists).
bool listening_now(const Services& services);

// One command to the service: "The capture service is not running." before its handle exists.
Result<void> send_to_service(const Services& services, const nlohmann::json& command);

// Clears the stop reminder's pending question and its bookkeeping once a stop has been written.
void clear_stop_reminder(StopReminderFields& fields);

}  // namespace corvalune::sidecar
