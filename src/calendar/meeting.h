#pragma once
// The calendar's shared records: one merged meeting and its participants, as the calendars read them;
// and how one becomes the meeting a recording is linked to.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/recording_types.h"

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
store::LinkedMeeting linked_meeting(const CalendarMeeting& meeting);

}  // namespace corvalune::calendar
