#pragma once
// The settings view's language guide commands: transcription_language_guide and
// set_transcription_language_guide.

#include "base/result.h"
#include "base/slot.h"
#include "command/handler.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::transcription_language_guide {

class TranscriptionLanguageGuideState;

// The commands installed below, each with its owner, execution and the windows that may call it.
inline constexpr command::CommandInfo kCommands[] = {
    {"transcription_language_guide", 3, command::kSync},
    {"set_transcription_language_guide", 3, command::kSync},
};

// What the commands reach: the state the settings row gave, and the store a change is saved in.
struct CommandServices {
  base::Slot<TranscriptionLanguageGuideState>& state;
  base::Slot<store::StoreHandle>& store;
};

// Both answer {"languages": [...], "supported": bool, "options": [{"code", "label"}...]}; a change is saved in
// the store before the state follows.
Result<void> install_commands(command::Registrar& registrar, CommandServices& services);

}  // namespace corvalune::transcription_language_guide
