#pragma once
// A calendar event as the rest of the application links it to a recording. The store keeps the record,
// since it writes the link; calendars name it here.

#include "store/calendar_meeting.h"

namespace corvalune::calendar {

using CalendarMeeting = store::CalendarMeeting;

}  // namespace corvalune::calendar
