/*
 * Maps a meeting platform to a fixed hyphenated key and to a display name; both functions return
 * views of string literals, so the results never dangle.
 */
#include "detected_meetings/meeting_detection.h"

namespace corvalune::detected_meetings {

std::string_view platform_key(MeetingPlatform platform) {
  switch (platform) {
    case MeetingPlatform::google_meet: return "google-meet";
    case MeetingPlatform::zoom: return "zoom";
    case MeetingPlatform::microsoft_teams: return "microsoft-teams";
    // Leaving the switch gives a value outside the enumerators the same answer as this one.
    case MeetingPlatform::unknown: break;
  }
  return "unknown";
}

std::string_view platform_label(MeetingPlatform platform) {
  switch (platform) {
    case MeetingPlatform::google_meet: return "Google Meet";
    case MeetingPlatform::zoom: return "Zoom";
    case MeetingPlatform::microsoft_teams: return "Microsoft Teams";
    case MeetingPlatform::unknown: break;
  }
  return "Meeting";
}

}  // namespace corvalune::detected_meetings
