#pragma once
// The Google calendar slots' read: one request for the primary calendar's timed events of the next 14
// days, its reply records, and their conversion into meetings (online meetings only) and exclusions
// (cancelled or declined events, which hide their copies in other calendars).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "calendar/remote.h"
#include "calendar/state.h"

namespace corvalune::calendar::google {

struct EventTime {
  std::optional<std::string> date;
  std::optional<std::string> date_time;
};
struct ConferenceEntryPoint {
  std::optional<std::string> entry_point_type;
  std::optional<std::string> uri;
};
struct Attendee {
  std::string display_name;
  std::string email;
  bool self = false;
  std::string response_status;
};
struct CalendarEvent {
  std::optional<std::string> id;
  std::optional<std::string> ical_uid;
  std::optional<std::string> status;
  std::optional<std::string> event_type;
  std::optional<std::string> summary;
  std::optional<EventTime> start;
  std::optional<EventTime> end;
  std::optional<std::string> hangout_link;
  std::vector<ConferenceEntryPoint> entry_points;
  std::vector<Attendee> attendees;
  std::optional<std::string> location;
  std::optional<std::string> description;
};

inline constexpr std::size_t kMaxEventsBytes = 1'048'576;
inline constexpr std::string_view kEventsPath = "/calendar/v3/calendars/primary/events";
inline constexpr std::string_view kExpired = "Google authorization expired; reconnect if this continues.";
inline constexpr std::string_view kTooLarge = "Google Calendar response was unexpectedly large.";
inline constexpr std::string_view kPermission =
    "Google Calendar permission was not granted · connect again and allow access to events.";

// The events of an events-list reply (its `items`), or the reader's error.
Result<std::vector<CalendarEvent>> read_events_response(std::string_view body);

std::optional<std::string> join_link(const CalendarEvent& event);
std::optional<CalendarMeeting> event_to_meeting(const CalendarEvent& event, std::int64_t now_ms);
std::vector<std::string> event_excluded_keys(const CalendarEvent& event);
std::vector<CalendarMeeting> collect_meetings(const std::vector<CalendarEvent>& events, std::int64_t now_ms);
std::vector<std::string> collect_excluded_keys(const std::vector<CalendarEvent>& events);
std::optional<std::string> self_attendee_email(const std::vector<CalendarEvent>& events);
std::optional<std::string> self_attendee_name(const std::vector<CalendarEvent>& events);

// The events-list URL for the window from `now_ms` to 14 days ahead.
std::string events_url(const Remote& remote, std::int64_t now_ms);

// The read of one fetch. A 401 asks the caller to drop the access token.
std::expected<SlotFetchResult, FetchFailure> read_events(const Remote& remote, const std::string& access_token,
                                                         std::int64_t now_ms,
                                                         const std::optional<std::string>& known_account);

}  // namespace corvalune::calendar::google
