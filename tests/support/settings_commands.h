#pragma once
// The commands of the settings the capture service reads (troubleshooting audio, vocabulary, language
// guide, model download source), installed from their modules as assembly installs them: for tests that
// install the capture service's own commands beside them.

#include "base/result.h"
#include "command/handler.h"
#include "history_transfer/component.h"
#include "lib/component.h"
#include "lib/services.h"
#include "model_download_source/component.h"
#include "recording_privacy/component.h"
#include "sidecar/component.h"
#include "transcription_language_guide/component.h"
#include "transcription_vocabulary/component.h"

namespace corvalune::testing {

inline Result<void> install_capture_setting_commands(command::Registrar& registrar, lib::Services& services) {
  TRY(lib::ModuleLine<recording_privacy::kModule>::install(registrar, services));
  TRY(lib::ModuleLine<transcription_vocabulary::kModule>::install(registrar, services));
  TRY(lib::ModuleLine<transcription_language_guide::kModule>::install(registrar, services));
  TRY(lib::ModuleLine<model_download_source::kModule>::install(registrar, services));
  // The capture service's state fills in the download source's questions as it is built.
  TRY(lib::ModuleLine<history_transfer::kModule>::view(services));
  TRY(lib::ModuleLine<sidecar::kStateModule>::view(services));
  return ok();
}

}  // namespace corvalune::testing
