/*
 * Tests two stages that share CalendarMeeting: desktop events are converted into meetings, and a
 * detected call is then matched to one of them. The conversion tests build raw events, pass them
 * to convert_events and read back the listed meetings, participants, excluded keys and the user's
 * own details. The matching tests skip conversion and fill in CalendarMeeting values directly.
 * Times are offsets from kNow and the current time is passed as an argument, so the margins in
 * minutes decide each outcome.
 */
#include "calendar/local_calendar.h"

#include <gtest/gtest.h>

#include "calendar/detected_match.h"
#include "calendar/test_times.h"

namespace corvalune::calendar {
namespace {

namespace desktop = platform::calendar_store;

using testing_times::kMinute;
using testing_times::kNow;

// The expectations below show how the numbers are read: response 2 comes out as "Accepted", 4 as
// "Tentative", and 3 from the user hides the meeting. Kind 1 is left out as a room, while kind 3
// stays listed. An empty name or address leaves its field unset instead of storing an empty
// string.
desktop::Participant person(std::string name, std::string address, std::uint8_t response = 2,
                            std::uint8_t kind = 0, bool me = false) {
  desktop::Participant out;
  if (!name.empty()) out.name = std::move(name);
  if (!address.empty()) out.url = "mailto:" + address;
  out.response = response;
  out.kind = kind;
  out.is_current_user = me;
  return out;
}

// The uid also goes into the title and link, so a result can be traced to its event. The Zoom link
// makes the event an online meeting by default; a test about links has to replace the location.
desktop::Event event(std::string uid, std::int64_t start, std::int64_t end) {
  desktop::Event out;
  out.event_id = "cal:" + uid;
  out.external_id = uid;
  out.title = "Sync " + uid;
  out.start_ms = start;
  out.end_ms = end;
  out.location = "https://zoom.us/j/" + uid;
  return out;
}

TEST(LocalCalendar, ConversionRules) {
  std::vector<desktop::Event> events;
  events.push_back(event("began", kNow - 11 * 60 * kMinute, kNow + 10 * kMinute));  // listed
  events.push_back(event("ended", kNow - 60 * kMinute, kNow - kMinute));            // skipped
  // Still running at kNow and carrying a Zoom link, so the all_day flag is what keeps it out of
  // the list.
  auto all_day = event("allday", kNow, kNow + 1440 * kMinute);
  all_day.all_day = true;
  events.push_back(all_day);
  auto offline = event("offline", kNow, kNow + 30 * kMinute);
  offline.location = "Room 4";
  offline.url = "https://example.com/agenda";  // an ordinary web page is not a meeting link
  events.push_back(offline);
  auto notes_link = event("notes", kNow, kNow + 30 * kMinute);
  // With no location and only an ordinary page as url, the link has to come from the notes. Their
  // markup is stripped for the description, and the blank title becomes "Online meeting".
  notes_link.location.reset();
  notes_link.url = "https://example.com/agenda";
  notes_link.notes = "<p>Join: https://meet.google.com/abc-defg-hij</p>";
  notes_link.title = "   ";
  events.push_back(notes_link);
  auto cancelled = event("cancelled", kNow, kNow + 30 * kMinute);
  cancelled.cancelled = true;
  events.push_back(cancelled);
  auto declined = event("declined", kNow, kNow + 30 * kMinute);
  declined.attendees = {person("Me", "me@example.com", 3, 0, true)};
  events.push_back(declined);
  auto people = event("people", kNow, kNow + 30 * kMinute);
  // Differs from the attendee entry in letter case and response (0 against 4), so the label shows
  // which entry won.
  people.organizer = person("Org", "ORG@example.com", 0, 0, false);
  people.attendees = {person("Org", "org@example.com", 4), person("Room", "room@example.com", 2, 1),
                      person("Team", "team@example.com", 2, 3), person("", "", 1),
                      person("", "", 2, 0, true)};
  events.push_back(people);

  const SlotFetchResult result = mac_calendar::convert_events(events, kNow);
  std::vector<std::string> titles;
  for (const CalendarMeeting& meeting : result.events) titles.push_back(meeting.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Sync began", "Online meeting", "Sync people"}));
  EXPECT_EQ(result.events[1].join_url, "https://meet.google.com/abc-defg-hij");
  EXPECT_EQ(result.events[1].description, "Join: https://meet.google.com/abc-defg-hij");
  EXPECT_EQ(result.events[0].slot, kLocalSlot);
  EXPECT_EQ(result.events[0].key.size(), 43u);
  // The organizer is also an attendee (other letter case): listed once with the attendee's answer; the
  // room and the nameless stranger are left out; the user without name is "You".
  std::vector<std::string> labels;
  for (const auto& p : result.events[2].participants) labels.push_back(p.label + "/" + p.response);
  EXPECT_EQ(labels, (std::vector<std::string>{"Org · org@example.com/Tentative",
                                              "Team · team@example.com/Accepted", "You/Accepted"}));
  // Cancelled and declined meetings only hide their copies elsewhere.
  EXPECT_EQ(result.excluded_keys.size(), 4u);
  // The one attendee marked as the user who has a name and address belongs to the declined event,
  // so these details are gathered from unlisted meetings too.
  EXPECT_EQ(result.self_name, "Me");
  EXPECT_EQ(result.self_addresses, std::vector<std::string>{"me@example.com"});
}

// The first two results come from separate calls, so a key has to be reproducible between checks.
// The third keeps the identifier but starts a minute later, as another occurrence of a repeating
// event would, and needs its own key.
TEST(LocalCalendar, KeysFollowIdentifierAndStart) {
  const auto a = mac_calendar::convert_events({event("same", kNow, kNow + kMinute)}, kNow - kMinute);
  const auto b = mac_calendar::convert_events({event("same", kNow, kNow + kMinute)}, kNow - kMinute);
  const auto c =
      mac_calendar::convert_events({event("same", kNow + kMinute, kNow + 2 * kMinute)}, kNow - kMinute);
  EXPECT_EQ(a.events[0].key, b.events[0].key);
  EXPECT_NE(a.events[0].key, c.events[0].key);
}

CalendarMeeting online(std::string key, std::string link, std::int64_t start, std::int64_t end) {
  CalendarMeeting meeting;
  meeting.key = std::move(key);
  meeting.join_url = std::move(link);
  meeting.start_ms = start;
  meeting.end_ms = end;
  return meeting;
}

TEST(DetectedMatching, ByCodeOrSingleCandidate) {
  const std::vector<CalendarMeeting> meetings = {
      online("meet", "https://meet.google.com/abc-defg-hij", kNow, kNow + 30 * kMinute),
      online("zoom1", "https://acme.zoom.us/j/1", kNow + 5 * kMinute, kNow + 30 * kMinute),
      online("teams", "https://teams.microsoft.com/l/meetup-join/x", kNow + 16 * kMinute,
             kNow + 60 * kMinute),
  };
  EXPECT_EQ(
      meeting_for_detected(meetings, kNow, std::string("ABC-DEFG-HIJ"), DetectedPlatform::google_meet)->key,
      "meet");
  // One letter short: a partial code must not match, nor fall back to the only Meet meeting.
  EXPECT_FALSE(
      meeting_for_detected(meetings, kNow, std::string("abc-defg-hi"), DetectedPlatform::google_meet));
  // Without a code the platform decides, which works because zoom1, five minutes ahead, is the
  // single Zoom candidate.
  EXPECT_EQ(meeting_for_detected(meetings, kNow, std::nullopt, DetectedPlatform::zoom)->key, "zoom1");
  // Starts more than 15 minutes ahead: not a candidate.
  EXPECT_FALSE(meeting_for_detected(meetings, kNow, std::nullopt, DetectedPlatform::microsoft_teams));
  auto two_zoom = meetings;
  // The /s/ link counts as Zoom too, so there are now two candidates and neither is picked.
  two_zoom.push_back(online("zoom2", "https://zoom.us/s/2", kNow, kNow + 10 * kMinute));
  EXPECT_FALSE(meeting_for_detected(two_zoom, kNow, std::nullopt, DetectedPlatform::zoom));
  EXPECT_FALSE(meeting_for_detected(meetings, kNow, std::nullopt, DetectedPlatform::google_meet));
}

TEST(DetectedMatching, MeetCodesAndLinkShapes) {
  // The default start, a minute ago, keeps the meeting inside the time window, so the link alone
  // decides the result.
  auto meeting = [](std::string url, std::int64_t start = kNow - kMinute) {
    return online("weekly", std::move(url), start, kNow + 60 * kMinute);
  };
  const auto by_code = [](std::vector<CalendarMeeting> meetings) {
    return match_calendar_event(meetings, kNow, "abc-defg-hij");
  };
  // Passes a single meeting, so 1 means its link was recognised for the platform and 0 that it was
  // not.
  const auto by_platform = [&](std::string url, DetectedPlatform platform) {
    return calendar_events_in_window({meeting(std::move(url))}, kNow, platform).size();
  };
  // The code is compared in lower case and the query is no part of it.
  EXPECT_TRUE(by_code({meeting("https://meet.google.com/ABC-defg-HIJ?authuser=0")}));
  // Two meetings with the code: neither is chosen.
  EXPECT_FALSE(by_code(
      {meeting("https://meet.google.com/abc-defg-hij"), meeting("https://meet.google.com/abc-defg-hij")}));
  // Right host and code, but a link that is not https is refused.
  EXPECT_FALSE(by_code({meeting("http://meet.google.com/abc-defg-hij")}));
  // Starts more than 15 minutes ahead.
  EXPECT_FALSE(by_code({meeting("https://meet.google.com/abc-defg-hij", kNow + 15 * kMinute + 1)}));
  EXPECT_EQ(by_platform("https://us02web.zoom.us/j/123", DetectedPlatform::zoom), 1u);
  // The host alone is not enough: /j/ is accepted on a Zoom host, /w/ is not.
  EXPECT_EQ(by_platform("https://zoom.us/w/123", DetectedPlatform::zoom), 0u);
  // The reverse case: a Teams path on another host does not count.
  EXPECT_EQ(by_platform("https://teams.example.com/l/meetup-join/x", DetectedPlatform::microsoft_teams), 0u);
  // A Meet page is matched by its code, never as the only meeting of its platform.
  EXPECT_EQ(by_platform("https://meet.google.com/abc-defg-hij", DetectedPlatform::google_meet), 0u);
}

}  // namespace
}  // namespace corvalune::calendar
