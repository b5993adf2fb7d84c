#pragma once
// The settings view's troubleshooting-audio commands: recording_privacy and set_save_troubleshooting_audio.

#include "base/result.h"
#include "base/slot.h"
#include "command/handler.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::recording_privacy {

class RecordingPrivacyState;

// The commands installed below, each with its owner, execution and the windows that may call it.
inline constexpr command::CommandInfo kCommands[] = {
    {"recording_privacy", 3, command::kSync},
    {"set_save_troubleshooting_audio", 3, command::kSync},
};

// What the commands reach: the state the settings row gave, and the store a change is saved in.
struct CommandServices {
  base::Slot<RecordingPrivacyState>& state;
  base::Slot<store::StoreHandle>& store;
};

// Both answer {"saveTroubleshootingAudio": bool}; a change is saved in the store before the state follows.
Result<void> install_privacy_commands(command::Registrar& registrar, CommandServices& services);

}  // namespace corvalune::recording_privacy
