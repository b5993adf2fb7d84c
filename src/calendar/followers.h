#pragma once
// The calendar as what is built before it reaches it. The briefings, which prefetch for the meetings of
// each publication and read the calendar's meetings while they prepare, own a follower and share it; the
// application shares a manager source for what it assembles itself (live assistance's current meeting,
// the MCP host's upcoming meetings). The calendar, built after both and before anything starts, fills in
// their `manager` and tells `published` after each of its publications.

#include <functional>
#include <memory>

namespace corvalune::calendar {

class CalendarManager;

struct EarlierFollower {
  // The calendar's manager; null before the calendar exists.
  std::function<std::shared_ptr<CalendarManager>()> manager = [] {
    return std::shared_ptr<CalendarManager>();
  };
  // Told on the calendar's thread after each publication of its state.
  std::function<void(CalendarManager&)> published = [](CalendarManager&) {};
};

struct ManagerSource {
  // The calendar's manager; null before the calendar exists.
  std::function<std::shared_ptr<CalendarManager>()> manager = [] {
    return std::shared_ptr<CalendarManager>();
  };
};

}  // namespace corvalune::calendar
