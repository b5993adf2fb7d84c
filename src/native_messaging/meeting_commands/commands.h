#pragma once
// The Google Meet settings commands, the detected-meeting reminder's commands and the presence query.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/slot.h"
#include "command/handler.h"
#include "detected_meetings/start_refusal.h"
#include "meeting_presence/presence.h"
#include "native_messaging/texts.h"

namespace corvalune::store {
class StoreHandle;
}
namespace corvalune::platform {
class Opener;
}

namespace corvalune::native_messaging {

class NativeMessagingBridge;

struct Services {
  base::Slot<NativeMessagingBridge>& bridge;
  base::Slot<store::StoreHandle>& store;
  base::Slot<meeting_presence::MeetingPresence>& presence;
  // Opens the extension's store page, in the chosen browser when one is installed.
  platform::Opener& opener;
  // Asks the capture service to listen: true when asked, false when it already listens, or the refusal
  // with its kind.
  std::function<Result<bool, detected_meetings::StartRefusalError>()> start_listening;
  // Switches one native platform's detection off (apply, save, roll back on failure).
  std::function<Result<void>(meeting_presence::Platform platform)> mute_native_platform;
  std::function<void()> show_main_window;
  // Whether web addresses open in the page that asked (the pages served to a browser) rather than in a
  // browser this process starts.
  std::function<bool()> opens_in_page = {};
  // Opens a web address the way every address is opened: a tab, the desktop's browser, or the link
  // offered in the main window when nothing opens it.
  std::function<void(const std::string& url)> open_link = {};
  // The calendar's side of a detected meeting; empty without calendars.
  // Accepting: keeps the detected meeting (title, Meet key or platform) with its calendar meeting for
  // the recording about to start; the calendar meeting's title when one matched.
  std::function<std::optional<std::string>(const std::string& title,
                                           const std::optional<std::string>& meeting_key,
                                           meeting_presence::Platform platform)>
      link_calendar_meeting;
  std::function<void()> clear_calendar_link;
  // Dismissing: the calendar meeting is not reminded again, or is snoozed until the same moment.
  std::function<void(const std::optional<std::string>& meeting_key, meeting_presence::Platform platform,
                     bool snooze, std::uint64_t until_ms)>
      settle_calendar_meeting;
  // The browsers the store page may open in; empty means the ones installed on this computer.
  std::function<std::vector<BrowserTarget>()> browser_targets = {};
};

// The commands installed below, each with its owner, execution and the windows that may call it.
inline constexpr command::CommandInfo kCommands[] = {
    {"google_meet_integration_settings", 16, command::kSync},
    {"set_google_meet_integration_enabled", 16, command::kSync},
    {"set_google_meet_detection_enabled", 16, command::kSync},
    {"set_google_meet_auto_start_enabled", 16, command::kSync},
    {"open_browser_extension", 16, command::kTask},
    {"detected_meeting_reminder_ready", 16, command::kSync, command::kDetectedMeetingReminderBit},
    {"accept_detected_meeting", 16, command::kSync, command::kDetectedMeetingReminderBit},
    {"dismiss_detected_meeting", 16, command::kSync, command::kDetectedMeetingReminderBit},
    {"open_detected_meeting_app", 16, command::kSync, command::kDetectedMeetingReminderBit},
    {"meeting_presence_settings", 16, command::kSync},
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
