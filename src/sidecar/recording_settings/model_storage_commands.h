#pragma once
// The settings view's model storage: the folders the capture service reported, measured, with the ones
// the current configuration does not use marked removable, and the two removals.

#include <string_view>

#include "base/result.h"
#include "command/handler.h"
#include "sidecar/services.h"

namespace corvalune::sidecar {

namespace model_storage_text {
inline constexpr std::string_view kTranscriptionRemovalFailed =
    "The transcription model could not be removed. Try again in a moment.";
inline constexpr std::string_view kLanguageRemovalFailed =
    "The built-in model could not be removed. Try again in a moment.";
inline constexpr std::string_view kSwitchModeFirst =
    "Switch to the other transcription mode before removing its model.";
inline constexpr std::string_view kChooseOtherProvider =
    "Choose Off or Ollama in Local AI before removing the built-in model.";
}  // namespace model_storage_text

// Installs model_storage, remove_transcription_model and remove_language_model.
Result<void> install_model_storage_commands(command::Registrar& registrar, Services& services);

}  // namespace corvalune::sidecar
