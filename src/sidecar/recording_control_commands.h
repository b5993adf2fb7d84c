#pragma once
// The frontend's commands on the recording: start, stop and toggle listening, retry the capture
// service, read and name the recording in progress, answer the stop reminder, and import an audio file
// (start, cancel, dismiss).

#include "base/result.h"
#include "command/handler.h"
#include "sidecar/services.h"

namespace corvalune::sidecar {

// The commands installed below, each with its owner, execution and the windows that may call it.
inline constexpr command::CommandInfo kRecordingControlCommands[] = {
    {"ui_state", 3, command::kSync},
    {"retry_transcription_engine", 3, command::kSync},
    {"toggle_listen", 3, command::kSync},
    {"start_listen", 3, command::kSync},
    {"stop_listen", 3, command::kSync},
    {"active_recording_title", 3, command::kSync},
    {"rename_active_recording", 3, command::kSync},
    {"import_audio_file", 3, command::kTask},
    {"cancel_audio_import", 3, command::kSync},
    {"dismiss_audio_import", 3, command::kSync},
    {"answer_recording_stop_reminder", 15, command::kSync, command::kRecordingStopReminderBit},
};

// Installs toggle_listen, start_listen, stop_listen, retry_transcription_engine, active_recording_title,
// rename_active_recording, answer_recording_stop_reminder, import_audio_file, cancel_audio_import and
// dismiss_audio_import. They reach the managed CaptureState ("state"), Sidecar ("sidecar") and
// StoreHandle ("store").
Result<void> install_recording_control_commands(command::Registrar& registrar, Services& services);

}  // namespace corvalune::sidecar
