#pragma once
// The calendar as a module that starts before it follows it (the briefings, which prefetch for the
// meetings of each publication and read the calendar's meetings while they prepare). That module owns
// this and shares it; the calendar, built after it and before anything starts, fills in `manager` and
// tells `published` after each of its publications.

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

}  // namespace corvalune::calendar
