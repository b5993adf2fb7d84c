/*
 * Restores the recording settings at start-up, installs the speaker, device and model storage
 * commands, and supplies two hooks for changing the model download source. One hook says why a
 * change must be refused now, the other sets the audio service up again after a change was saved.
 * Both look up the capture state and the service handle when they are called, not when they are
 * made.
 */
#include "sidecar/recording_settings/recording_settings.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>


#include "command/handler.h"
#include "model_download_source/model_download_source.h"
#include "recording_privacy/recording_privacy.h"
#include "sidecar/process.h"
#include "sidecar/recording_settings/device_commands.h"
#include "sidecar/recording_settings/model_storage_commands.h"
#include "sidecar/recording_settings/speaker_commands.h"
#include "sidecar/services.h"
#include "sidecar/state.h"
#include "store/settings.h"
#include "store/store_handle.h"
#include "transcription_language_guide/language_guide.h"
#include "transcription_vocabulary/vocabulary.h"

namespace corvalune::sidecar {
namespace {

using model_download_source::ModelDownloadSourceState;
using recording_privacy::RecordingPrivacyState;
using transcription_language_guide::TranscriptionLanguageGuideState;
using transcription_vocabulary::VocabularyState;

// --- The download source's questions ---

namespace download_source_text {
// Returned unchanged as the reason for a refusal.
constexpr std::string_view kStopListening = "Stop listening before changing the model download source.";
constexpr std::string_view kEnrolling =
    "Finish or cancel voice enrollment before changing the model download source.";
constexpr std::string_view kDownloading =
    "Wait for the current model download to finish before changing its source.";
}  // namespace download_source_text

// None means that the change may go ahead. The first reason that applies is the one given:
// listening or finalizing, then voice enrollment, then a search model download.
std::optional<std::string> download_source_refusal(Services& services) {
  if (auto recording = services.state.get()) {
    const auto snapshot = recording->snapshot();
    if (snapshot.phase == Phase::listening || snapshot.finalizing)
      return std::string(download_source_text::kStopListening);
    if (snapshot.speaker_profiles_state == "enrolling") return std::string(download_source_text::kEnrolling);
  }
  // The callback may be unset and is tested before the call. This check also runs when there is no
  // capture state.
  if (services.search_model_downloading && services.search_model_downloading())
    return std::string(download_source_text::kDownloading);
  return std::nullopt;
}

Result<void> apply_download_source(Services& services) {
  auto sidecar = services.sidecar.get();
  auto recording = services.state.get();
  // With no service handle or no capture state there is nothing to restart, and that counts as
  // success.
  if (!sidecar || !recording) return ok();
  return restart_audio_setup(*sidecar, services, recording);
}

// --- Start-up ---

}  // namespace

// Stops at the first group that fails and returns its error, so the groups after it are not
// installed.
Result<void> install_recording_settings_commands(command::Registrar& registrar, Services& services) {
  TRY(install_speaker_commands(registrar, services));
  TRY(install_device_commands(registrar, services));
  return install_model_storage_commands(registrar, services);
}

// Both lambdas keep a reference to the services, which must therefore outlive the hooks.
model_download_source::CaptureHooks download_source_hooks(Services& services) {
  return {.refusal = [&services] { return download_source_refusal(services); },
          .apply_saved = [&services] { return apply_download_source(services); }};
}

void register_recording_settings_states(Services& services) {
  // Reads go through the store slot in the services by reference, and a missing value comes back
  // as none.
  auto read = [&store = services.store](std::string_view key) { return store::setting_or_none(store, key); };

  // Each setting's parser takes that optional text, so a state is registered whether or not a row
  // was found.
  services.recording_privacy.set(std::make_shared<RecordingPrivacyState>(
      recording_privacy::flag_from_setting(read(recording_privacy::kSettingKey))));
  services.vocabulary.set(std::make_shared<VocabularyState>(
      transcription_vocabulary::terms_from_setting(read(transcription_vocabulary::kSettingKey))));
  services.language_guide.set(std::make_shared<TranscriptionLanguageGuideState>(
      transcription_language_guide::languages_from_setting(read(transcription_language_guide::kSettingKey))));
  services.download_source.set(std::make_shared<ModelDownloadSourceState>(
      model_download_source::source_from_setting(read(model_download_source::kSettingKey))));
}

}  // namespace corvalune::sidecar
