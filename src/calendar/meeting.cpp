/*
 * Turns a merged calendar meeting into a recording's linked meeting, running title, agenda and
 * participant labels through strip_meeting_links with the meeting's join_url; without a
 * description the agenda stays unset.
 */
#include "calendar/meeting.h"

#include "calendar/links.h"

namespace corvalune::calendar {

store::LinkedMeeting linked_meeting(const CalendarMeeting& meeting) {
  store::LinkedMeeting linked;
  linked.key = meeting.key;
  linked.title = strip_meeting_links(meeting.title, meeting.join_url);
  if (meeting.description) linked.agenda = strip_meeting_links(*meeting.description, meeting.join_url);
  for (const CalendarParticipant& person : meeting.participants)
    linked.participants.push_back(strip_meeting_links(person.label, meeting.join_url));
  return linked;
}

}  // namespace corvalune::calendar
