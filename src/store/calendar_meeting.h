#pragma once
// A calendar event as the store links it to a recording (the calendar module fills it in).

#include <optional>
#include <string>
#include <vector>

namespace corvalune::store {

struct CalendarMeeting {
  std::string key;
  std::string title;
  std::optional<std::string> description;  // stored as the recording's agenda
  std::vector<std::string> participants;
};

}  // namespace corvalune::store
