#pragma once
// A calendar event as the rest of the application links it to a recording.

#include <optional>
#include <string>
#include <vector>

namespace corvalune::calendar {

struct CalendarMeeting {
  std::string key;
  std::string title;
  std::optional<std::string> description;  // stored as the recording's agenda
  std::vector<std::string> participants;
};

}  // namespace corvalune::calendar
