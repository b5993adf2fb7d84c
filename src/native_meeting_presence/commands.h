#pragma once
// The native meeting detection settings commands.

#include "base/result.h"
#include "base/slot.h"
#include "command/handler.h"
#include "meeting_presence/presence.h"

namespace corvalune::store {
class StoreHandle;
}
namespace corvalune::platform {
class Opener;
}

namespace corvalune::native_meeting_presence {

class NativeMeetingPresence;

inline constexpr std::string_view kUnknownPlatform = "Unknown native meeting platform.";
inline constexpr std::string_view kPrivacySettingsPrefix = "Privacy settings could not be opened: ";

struct Services {
  base::Slot<NativeMeetingPresence>& detection;
  base::Slot<store::StoreHandle>& store;
  platform::Opener& opener;  // starts the accessibility settings
};

// New switches applied, then stored; a failed store applies the previous switches again.
Result<void> change_switches(Services& services, bool zoom, bool teams);

// Opens the desktop's accessibility settings (an absolute program path with an argument vector).
Result<void> open_privacy_pane(platform::Opener& opener);

Result<void> install_native_commands(command::Registrar& registrar, Services& services);

}  // namespace corvalune::native_meeting_presence
