#pragma once
// The settings view's vocabulary commands: transcription_vocabulary and set_transcription_vocabulary.

#include "base/result.h"
#include "base/slot.h"
#include "command/handler.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::transcription_vocabulary {

class VocabularyState;

// The commands installed below, each with its owner, execution and the windows that may call it.
inline constexpr command::CommandInfo kCommands[] = {
    {"transcription_vocabulary", 3, command::kSync},
    {"set_transcription_vocabulary", 3, command::kSync},
};

// What the commands reach: the state the settings row gave, and the store a change is saved in.
struct CommandServices {
  base::Slot<VocabularyState>& state;
  base::Slot<store::StoreHandle>& store;
};

// Both answer {"terms": [...], "supported": bool}; a change is saved in the store before the state follows.
Result<void> install_commands(command::Registrar& registrar, CommandServices& services);

}  // namespace corvalune::transcription_vocabulary
