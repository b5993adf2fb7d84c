#pragma once
// The settings view's download source commands: model_download_source and set_model_download_source.

#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/slot.h"
#include "command/handler.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::model_download_source {

class ModelDownloadSourceState;

// The commands installed below, each with its owner, execution and the windows that may call it.
inline constexpr command::CommandInfo kCommands[] = {
    {"model_download_source", 3, command::kSync},
    {"set_model_download_source", 3, command::kSync},
};

// What a change of source asks of the capture service, which downloads the models; the capture service's
// module fills it (sidecar/recording_settings/recording_settings.h).
struct CaptureHooks {
  // The sentence that refuses a change now (a recording, a voice enrollment, a model download), or none.
  std::function<std::optional<std::string>()> refusal;
  // Sets a running capture service up again after a saved change: it takes the address only as it starts.
  std::function<Result<void>()> apply_saved;
};

// What the commands reach: the state the settings row gave, the store a change is saved in, and the
// capture service.
struct CommandServices {
  base::Slot<ModelDownloadSourceState>& state;
  base::Slot<store::StoreHandle>& store;
  CaptureHooks& capture;
};

// Both answer {"source": "huggingface"|..., "chinaMirrorAvailable": true}; a change the capture service
// refuses fails with its sentence, and a saved change that the capture service could not apply fails too.
Result<void> install_commands(command::Registrar& registrar, CommandServices& services);

}  // namespace corvalune::model_download_source
