#pragma once
// The native meeting detection settings commands.

#include "base/result.h"
#include "base/sentence.h"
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
inline constexpr base::SentenceKey kPrivacySettingsFailed = "Privacy settings could not be opened: {0}";
// Why the accessibility settings cannot open: neither desktop settings program is installed.
inline constexpr std::string_view kNoAccessibilitySettingsProgram = "no accessibility settings program is installed";

struct Services {
  base::Slot<NativeMeetingPresence>& detection;
  base::Slot<store::StoreHandle>& store;
  platform::Opener& opener;  // starts the accessibility settings
};

// New switches applied, then stored; a failed store applies the previous switches again.
Result<void> change_switches(Services& services, bool zoom, bool teams);

// Opens the desktop's accessibility settings (an absolute program path with an argument vector).
Result<void, command::CommandError> open_privacy_pane(platform::Opener& opener);

// The commands installed below, each with its owner, execution and the windows that may call it.
inline constexpr command::CommandInfo kCommands[] = {
    {"native_meeting_presence_settings", 16, command::kSync},
    {"set_native_meeting_detection_enabled", 16, command::kSync},
    {"set_native_meeting_platform_enabled", 16, command::kSync},
    {"request_native_meeting_accessibility", 16, command::kSync},
    {"open_native_meeting_accessibility_settings", 16, command::kSync},
};

Result<void> install_native_commands(command::Registrar& registrar, Services& services);

}  // namespace corvalune::native_meeting_presence
