#pragma once
// Matching a detected meeting (a Meet page's code, or a Zoom or Teams call without an address) with the
// online calendar meeting it belongs to.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/meeting.h"

namespace corvalune::calendar {

// Platforms numbered as the meeting detection numbers them.
enum class DetectedPlatform : std::uint8_t { google_meet = 0, zoom = 1, microsoft_teams = 2, unknown = 3 };

// The meetings that qualify for the platform now: a join link of the platform, an end after now and a
// start at most 15 minutes ahead; in list order.
std::vector<const CalendarMeeting*> calendar_events_in_window(const std::vector<CalendarMeeting>& meetings,
                                                              std::int64_t now_ms, DetectedPlatform platform);
// The single meeting in the window whose Meet code equals `key`; none when none or several.
std::optional<CalendarMeeting> match_calendar_event(const std::vector<CalendarMeeting>& meetings,
                                                    std::int64_t now_ms, std::string_view key);

// The calendar meeting of a detected meeting: by its address or key, else the only candidate of its
// platform.
std::optional<CalendarMeeting> meeting_for_detected(const std::vector<CalendarMeeting>& meetings,
                                                    std::int64_t now_ms,
                                                    const std::optional<std::string>& address,
                                                    DetectedPlatform platform);
inline std::optional<CalendarMeeting> match_recording_meeting(const std::vector<CalendarMeeting>& meetings,
                                                              std::int64_t now_ms,
                                                              const std::optional<std::string>& address,
                                                              DetectedPlatform platform) {
  return meeting_for_detected(meetings, now_ms, address, platform);
}

}  // namespace corvalune::calendar
