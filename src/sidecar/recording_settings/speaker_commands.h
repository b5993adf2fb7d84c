#pragma once
// Naming a live speaker and the voice profiles of the capture service: a name reaches the live rows
// (state and store) only after the service confirmed that it saved the voice profile; enrolment,
// its cancellation and profile deletion are commands to the service, whose progress comes back in the
// recording state.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "command/handler.h"
#include "sidecar/services.h"

namespace corvalune::sidecar {

class CaptureState;
class Sidecar;

namespace speaker_text {
inline constexpr std::string_view kNoSpeaker =
    "This passage has no identified speaker. Only a real speaker label can be named.";
inline constexpr std::string_view kNotPresent = "That speaker is not present in the live transcript.";
inline constexpr std::string_view kNotConfirmed =
    "The voice profile save was not confirmed. The transcript was not renamed.";
inline constexpr std::string_view kRenameFailedPrefix = "Rename speaker: ";
inline constexpr std::string_view kProfileNameBounds = "A profile name must be between 1 and 60 characters.";
inline constexpr std::string_view kReservedName =
    "Names such as S1 and Speaker 1 are reserved for temporary speaker labels.";
inline constexpr std::string_view kEnrolWhileListening = "Stop listening before enrolling a voice.";
inline constexpr std::string_view kEnrolDuringImport =
    "Wait for the audio import to finish before enrolling a voice.";
inline constexpr std::string_view kDeleteWhileListening = "Stop listening before deleting a voice profile.";
}  // namespace speaker_text

// Names the live speaker `speaker` `name`: the service saves a voice profile, and once it confirms (within
// the handle's speaker-name wait), the meeting-side live rows of that label take the name in the store
// and in the state, which is then published.
Result<void> name_speaker(Services& services, CaptureState& state, Sidecar& sidecar,
                          const std::optional<std::string>& speaker, std::string_view name);

// Installs name_speaker, start_speaker_enrollment, cancel_speaker_enrollment and delete_speaker_profile.
Result<void> install_speaker_commands(command::Registrar& registrar, Services& services);

}  // namespace corvalune::sidecar
