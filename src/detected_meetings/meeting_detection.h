#pragma once
// A meeting found in a browser page or a native meeting app, as the detected-meeting reminder shows it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvalune::detected_meetings {

enum class MeetingPlatform { google_meet, zoom, microsoft_teams, unknown };

struct MeetingDetection {
  std::optional<std::string> meeting_key;  // browser meeting pages only
  std::string page_title;
  MeetingPlatform platform = MeetingPlatform::unknown;
  std::optional<std::uint32_t> participant_count;
  std::string call_instance_id;            // may be empty
  std::optional<std::string> app_version;  // native detections
  bool auto_start = false;
  // The title of the calendar meeting this detection belongs to, when one matched.
  std::optional<std::string> calendar_title;

  bool from_browser() const { return meeting_key.has_value(); }
};

// "google-meet", "zoom", "microsoft-teams", "unknown".
std::string_view platform_key(MeetingPlatform platform);
// "Google Meet", "Zoom", "Microsoft Teams", "Meeting".
std::string_view platform_label(MeetingPlatform platform);

}  // namespace corvalune::detected_meetings
