#pragma once
// The microphone choice and the transcription pipeline choice: each is written to its small file in the
// data folder first (a temporary file renamed over the old one) and only then taken into memory, so a
// failed write leaves the file, the handle and the recording state as they were.

#include <string_view>

#include "base/result.h"
#include "command/handler.h"
#include "sidecar/services.h"

namespace corvalune::sidecar {

namespace device_text {
inline constexpr std::string_view kAudioDevicesFile = "audio-devices.json";
inline constexpr std::string_view kPipelineFile = "pipeline.json";
inline constexpr std::string_view kNoDataDirectory = "no writable application data directory";
inline constexpr std::string_view kStopBeforeMicrophone = "Stop listening before changing the microphone.";
inline constexpr std::string_view kStopBeforePipeline =
    "Stop listening before changing the transcription pipeline.";
inline constexpr std::string_view kImportBeforePipeline =
    "Wait for the audio import to finish before changing the transcription pipeline.";
inline constexpr std::string_view kOnePipelineOnly = "This machine can only run one transcription pipeline.";
inline constexpr std::string_view kRemovalBeforePipeline =
    "Wait for the model removal to finish before changing the transcription pipeline.";
}  // namespace device_text

// Installs set_audio_devices, refresh_audio_devices and set_transcription_pipeline.
Result<void> install_device_commands(command::Registrar& registrar, Services& services);

}  // namespace corvalune::sidecar
