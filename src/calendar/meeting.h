#pragma once
// The calendar's shared records: one merged meeting, its participants, and the meeting attached to a
// recording (which the store keeps as its own small record).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/calendar_meeting.h"

namespace corvalune::calendar {

struct CalendarParticipant {
  std::string label;
  std::string response;
  std::optional<std::string> name;
  std::optional<std::string> email;
  bool is_self = false;

  bool operator==(const CalendarParticipant&) const = default;
};

struct CalendarMeeting {
  std::optional<std::int64_t> end_ms;
  std::string key;
  std::string title;
  std::vector<CalendarParticipant> participants;
  // Keys that tie copies of one meeting from several calendars together.
  std::vector<std::string> identity_keys;
  std::optional<std::string> description;
  std::optional<std::string> join_url;
  // The recurring event an occurrence belongs to (empty when unknown): its occurrences share a bounded
  // share of the upcoming list.
  std::string series;
  std::int64_t start_ms = 0;
  bool join_available = false;
  std::uint8_t slot = 0;

  bool operator==(const CalendarMeeting&) const = default;
};

// The meeting attached to a recording: title, agenda and participant labels with every meeting link
// removed, so no join link reaches the stored recording.
struct LinkedMeeting {
  std::string key;
  std::string title;
  std::optional<std::string> agenda;
  std::vector<std::string> participants;

  static LinkedMeeting from_meeting(const CalendarMeeting& meeting);
  store::CalendarMeeting to_store() const { return {key, title, agenda, participants}; }
  bool operator==(const LinkedMeeting&) const = default;
};

}  // namespace corvalune::calendar
