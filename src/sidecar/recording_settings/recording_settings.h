#pragma once
// The recording settings of the capture service bridge that start-up restores from their settings rows
// (troubleshooting audio, vocabulary, language guide, model download source; each module answers its own
// commands), and the settings view's commands of the capture service itself.

#include "base/result.h"
#include "command/handler.h"
#include "model_download_source/commands.h"
#include "sidecar/services.h"

namespace corvalune::sidecar {

// The commands installed below, each with its owner, execution and the windows that may call it.
inline constexpr command::CommandInfo kRecordingSettingsCommands[] = {
    {"name_speaker", 3, command::kSync},
    {"start_speaker_enrollment", 3, command::kSync},
    {"set_transcription_pipeline", 3, command::kSync},
    {"set_audio_devices", 3, command::kSync},
    {"refresh_audio_devices", 3, command::kSync},
    {"cancel_speaker_enrollment", 3, command::kSync},
    {"delete_speaker_profile", 3, command::kSync},
    {"model_storage", 3, command::kTask},
    {"remove_language_model", 3, command::kTask},
    {"remove_transcription_model", 3, command::kTask},
};

// Installs the commands of voice profiles, devices, the transcription pipeline and model storage
// (speaker_commands.h, device_commands.h, model_storage_commands.h). The settings it registers below answer
// their own commands, in their modules.
Result<void> install_recording_settings_commands(command::Registrar& registrar, Services& services);

// What changing the model download source asks of the capture service: it refuses while listening, while
// finishing, during a voice enrollment and while the search model downloads; a saved change sets a running
// service up again.
model_download_source::CaptureHooks download_source_hooks(Services& services);

// Builds RecordingPrivacyState, VocabularyState, TranscriptionLanguageGuideState and
// ModelDownloadSourceState from their settings rows and registers them in that order. A store that is
// missing or unavailable, a read failure or an unusable value gives that state's default, silently.
void register_recording_settings_states(Services& services);

}  // namespace corvalune::sidecar
