#pragma once
// The calendar as what is built before it reaches it. The application shares a manager source, which
// the briefings read the calendar's meetings through while they prepare, as do live assistance (its
// current meeting) and the MCP host (its upcoming meetings); the briefings, which prefetch for the
// meetings of each publication, own a follower and share it. The calendar, built after both and before
// anything starts, fills in the source's `manager` and tells the follower's `published` after each of its
// publications.

#include <functional>
#include <memory>

namespace corvalune::calendar {

class CalendarManager;

struct EarlierFollower {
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
