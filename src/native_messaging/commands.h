#pragma once
// The Google Meet settings commands, the detected-meeting reminder's commands and the presence query.

#include <functional>

#include "base/result.h"
#include "base/slot.h"
#include "command/handler.h"
#include "meeting_presence/presence.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::native_messaging {

class NativeMessagingBridge;

struct Services {
  base::Slot<NativeMessagingBridge>& bridge;
  base::Slot<store::StoreHandle>& store;
  base::Slot<meeting_presence::MeetingPresence>& presence;
  // Asks the capture service to listen: true when asked, false when it already listens, or the refusal.
  std::function<Result<bool>()> start_listening;
  // Switches one native platform's detection off (apply, save, roll back on failure).
  std::function<Result<void>(meeting_presence::Platform platform)> mute_native_platform;
  std::function<void()> show_main_window;
};

Result<void> install_bridge_commands(command::Registrar& registrar, Services& services);

// The three switches as stored; missing or unreadable keys fall back as the settings describe.
struct StoredSwitches {
  bool detection = false;
  bool attribution = false;
  bool auto_start = false;
};
StoredSwitches load_switches(store::StoreHandle* store);

}  // namespace corvalune::native_messaging
