#pragma once
// The recording settings of the capture service bridge that start-up restores from their settings rows
// (troubleshooting audio, vocabulary, language guide, model download source) and the settings view's
// commands that read and change them.

#include "base/result.h"
#include "command/handler.h"
#include "sidecar/services.h"

namespace corvalune::sidecar {

// The commands installed below, each with its owner, execution and the windows that may call it.
inline constexpr command::CommandInfo kRecordingSettingsCommands[] = {
    {"name_speaker", 3, command::kSync},
    {"start_speaker_enrollment", 3, command::kSync},
    {"set_transcription_pipeline", 3, command::kSync},
    {"set_audio_devices", 3, command::kSync},
    {"refresh_audio_devices", 3, command::kSync},
    {"recording_privacy", 3, command::kSync},
    {"set_save_troubleshooting_audio", 3, command::kSync},
    {"transcription_vocabulary", 3, command::kSync},
    {"set_transcription_vocabulary", 3, command::kSync},
    {"transcription_language_guide", 3, command::kSync},
    {"set_transcription_language_guide", 3, command::kSync},
    {"cancel_speaker_enrollment", 3, command::kSync},
    {"delete_speaker_profile", 3, command::kSync},
    {"model_download_source", 3, command::kSync},
    {"set_model_download_source", 3, command::kSync},
    {"model_storage", 3, command::kTask},
    {"remove_language_model", 3, command::kTask},
    {"remove_transcription_model", 3, command::kTask},
};

// Installs recording_privacy, set_save_troubleshooting_audio, transcription_vocabulary,
// set_transcription_vocabulary, transcription_language_guide, set_transcription_language_guide,
// model_download_source and set_model_download_source, then the commands of voice profiles, devices,
// the transcription pipeline and model storage (speaker_commands.h, device_commands.h,
// model_storage_commands.h).
Result<void> install_recording_settings_commands(command::Registrar& registrar, Services& services);

// Builds RecordingPrivacyState, VocabularyState, TranscriptionLanguageGuideState and
// ModelDownloadSourceState from their settings rows and registers them in that order. A store that is
// missing or unavailable, a read failure or an unusable value gives that state's default, silently.
void register_recording_settings_states(Services& services);

}  // namespace corvalune::sidecar
