// The web calendars' reply records and their conversion: which Google and Outlook events become
// meetings, which only hide their copies elsewhere, the texts of refused requests, retry delays, times,
// and the sign-in helpers (scopes, ID-token claims, organisation errors).
#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/date_time.h"
#include "calendar/google_calendar.h"
#include "calendar/outlook_calendar.h"
#include "calendar/remote.h"
#include "calendar/state.h"
#include "calendar/test_times.h"
#include "calendar/web_sign_in.h"

namespace corvalune::calendar {
namespace {

using Json = nlohmann::json;
using testing_times::kMinute;
using testing_times::kNow;

constexpr std::int64_t kHour = 60 * kMinute;

// A Google event of one online meeting that runs from 10 minutes from now for half an hour.
Json google_event() {
  // Each call builds a fresh object, so a test can change its copy freely. The order of the
  // attendees matters: later cases reach the own entry as attendees[0] and the other person as
  // attendees[1]. The stray spaces in the summary let a test see the title come out as "Weekly
  // sync".
  return {{"id", "ev1"},
          {"iCalUID", "uid-1@google.com"},
          {"status", "confirmed"},
          {"summary", "  Weekly   sync "},
          {"start", {{"dateTime", base::format_rfc3339_utc(kNow + 10 * kMinute)}}},
          {"end", {{"dateTime", base::format_rfc3339_utc(kNow + 40 * kMinute)}}},
          {"hangoutLink", "https://meet.google.com/abc-defg-hij"},
          {"attendees",
           Json::array({{{"email", "me@example.com"}, {"displayName", "Me"}, {"self", true}, {"responseStatus", "accepted"}},
                        {{"email", "ada@example.com"}, {"responseStatus", "needsAction"}}})}};
}

// Sends the items through JSON text, so the reader is tested along with the conversion. A refused
// reply records a failure and yields an empty list, which lets the caller's own size checks fail
// instead of reading a result that is not there. The error text is evaluated only when the
// expectation fails.
std::vector<google::CalendarEvent> google_read(const Json& items) {
  auto events = google::read_events_response(Json{{"items", items}}.dump());
  EXPECT_TRUE(events) << events.error();
  return events ? *events : std::vector<google::CalendarEvent>{};
}

TEST(GoogleEvents, AnOnlineMeetingBecomesAMeetingWithItsKeysAndPeople) {
  const auto events = google_read(Json::array({google_event()}));
  const auto meetings = google::collect_meetings(events, kNow);
  // Fatal on purpose: the next line takes the first element, which must exist.
  ASSERT_EQ(meetings.size(), 1u);
  const CalendarMeeting& meeting = meetings[0];
  EXPECT_EQ(meeting.title, "Weekly sync");
  EXPECT_EQ(meeting.start_ms, kNow + 10 * kMinute);
  EXPECT_EQ(meeting.end_ms, kNow + 40 * kMinute);
  EXPECT_EQ(meeting.key.size(), 43u);
  EXPECT_EQ(meeting.join_url, "https://meet.google.com/abc-defg-hij");
  ASSERT_EQ(meeting.participants.size(), 2u);
  EXPECT_TRUE(meeting.participants[0].is_self);
  // "needsAction" is shown as "No response". This attendee has no displayName and is still listed.
  EXPECT_EQ(meeting.participants[1].response, "No response");
  EXPECT_EQ(meeting.identity_keys.size(), 2u);
  // Address and name both come from the attendee marked self, so they are read from the events and
  // not from the converted meetings.
  EXPECT_EQ(google::self_attendee_email(events), "me@example.com");
  EXPECT_EQ(google::self_attendee_name(events), "Me");
  EXPECT_TRUE(google::collect_excluded_keys(events).empty());
}

// The two flags give three outcomes: listed; skipped without a trace; or skipped while its keys
// are handed back so that copies in other calendars can be hidden. Only a cancelled event and one
// declined by the user give the third. A refusal by another attendee leaves the meeting listed.
TEST(GoogleEvents, EventsThatAreNoMeetingsAreSkippedAndDeclinedOnesHideTheirCopies) {
  struct Case {
    const char* name;
    // Edits the JSON before it is read, so a case can also remove fields or give them another
    // shape.
    std::function<void(Json&)> change;
    bool meeting;
    bool excluded;
  };
  // Each row departs from the same valid event, so its result comes from that one change. The
  // start with an offset, 10:00+02:00, means 08:00 UTC.
  const std::vector<Case> cases = {
      {"all-day", [](Json& e) { e["start"] = {{"date", "2027-01-01"}}; }, false, false},
      {"birthday", [](Json& e) { e["eventType"] = "birthday"; }, false, false},
      {"out of office", [](Json& e) { e["eventType"] = "outOfOffice"; }, false, false},
      {"no link anywhere", [](Json& e) { e.erase("hangoutLink"); }, false, false},
      {"link in location", [](Json& e) { e.erase("hangoutLink"); e["location"] = "Room 4 / zoom.us/j/123"; }, true, false},
      {"phone entry point only",
       [](Json& e) {
         // The hangoutLink has to go first, or it alone would make the event a meeting. The phone
         // entry point carries a well-formed https link, so it is the entry point's type that
         // rules it out.
         e.erase("hangoutLink");
         e["conferenceData"] = {{"entryPoints", Json::array({{{"entryPointType", "phone"}, {"uri", "https://meet.google.com/x"}}})}};
       },
       false, false},
      {"second video entry point",
       [](Json& e) {
         // The first video entry has an http address and the second an https one. An unusable
         // first entry must not end the search.
         e.erase("hangoutLink");
         e["conferenceData"] = {{"entryPoints", Json::array({{{"entryPointType", "video"}, {"uri", "http://zoom.us/j/1"}},
                                                            {{"entryPointType", "video"}, {"uri", "https://zoom.us/j/2"}}})}};
       },
       true, false},
      {"ended a second ago", [](Json& e) { e["end"] = {{"dateTime", base::format_rfc3339_utc(kNow - 1000)}}; }, false, false},
      {"started an hour ago, ends in ten minutes",
       [](Json& e) {
         // The end decides whether a meeting is over, not the start: this one began an hour ago
         // and is still listed, while the row above, which ended a second ago, is not.
         e["start"] = {{"dateTime", base::format_rfc3339_utc(kNow - kHour)}};
         e["end"] = {{"dateTime", base::format_rfc3339_utc(kNow + 10 * kMinute)}};
       },
       true, false},
      {"no end", [](Json& e) { e.erase("end"); }, true, false},
      {"blank id", [](Json& e) { e["id"] = "  "; }, false, false},
      {"offset time", [](Json& e) { e["start"] = {{"dateTime", "2027-01-15T10:00:00+02:00"}}; }, true, false},
      {"unreadable start", [](Json& e) { e["start"] = {{"dateTime", "tomorrow"}}; }, false, false},
      {"cancelled", [](Json& e) { e["status"] = "cancelled"; }, false, true},
      {"declined by me", [](Json& e) { e["attendees"][0]["responseStatus"] = "declined"; }, false, true},
      {"declined by someone else", [](Json& e) { e["attendees"][1]["responseStatus"] = "declined"; }, true, false},
  };
  for (const Case& c : cases) {
    // Built anew for each row, so one change cannot carry over into the next case.
    Json event = google_event();
    c.change(event);
    const auto events = google_read(Json::array({event}));
    EXPECT_EQ(google::collect_meetings(events, kNow).size(), c.meeting ? 1u : 0u) << c.name;
    // Checked for every row, not only the excluded ones, so an event that is merely skipped must
    // not hide copies elsewhere.
    EXPECT_EQ(!google::collect_excluded_keys(events).empty(), c.excluded) << c.name;
  }
}

TEST(GoogleEvents, TitlesKeysAndParticipantLimits) {
  Json blank = google_event();
  blank["summary"] = "   ";
  Json long_title = google_event();
  // A title of 130 characters is cut to its first 120 and gets an ellipsis, which comes on top of
  // the 120.
  long_title["summary"] = std::string(130, 'x');
  Json later = google_event();
  // Only the start differs from the base event; id and iCalUID stay the same.
  later["start"] = {{"dateTime", base::format_rfc3339_utc(kNow + 20 * kMinute)}};
  Json crowd = google_event();
  crowd["attendees"] = Json::array();
  for (int i = 0; i < 60; ++i) crowd["attendees"].push_back({{"email", "p" + std::to_string(i) + "@example.com"}});
  // Makes 61 attendees: 60 with addresses, then the user's own entry without one. The limit leaves
  // 50.
  crowd["attendees"].push_back({{"self", true}});
  // The checks below pick meetings by their place in the input. The third starts in 20 minutes and
  // the fourth in 10, so collect_meetings must keep the given order and not sort by start. Three
  // of the four also share id and start, so it must not merge duplicates either.
  const auto meetings = google::collect_meetings(google_read(Json::array({blank, long_title, later, crowd})), kNow);
  ASSERT_EQ(meetings.size(), 4u);
  EXPECT_EQ(meetings[0].title, "Online meeting");
  EXPECT_EQ(meetings[1].title, std::string(120, 'x') + "…");
  // The start therefore has to enter the key; a key made from the ids alone would treat both
  // occurrences as one meeting.
  EXPECT_NE(meetings[0].key, meetings[2].key);  // one series, two occurrences
  EXPECT_EQ(meetings[3].participants.size(), 50u);
}

TEST(GoogleEvents, RepliesThatDoNotFitAreRefused) {
  // A reply without an items list is accepted.
  EXPECT_TRUE(google::read_events_response("{}"));
  EXPECT_FALSE(google::read_events_response(R"({"items":[{"id":"a","id":"b"}]})"));  // a field given twice
  auto wrong = google::read_events_response(R"({"items":[{"summary":5}]})");
  ASSERT_FALSE(wrong);
  // The error names the record that did not fit, which tells where in the reply the wrong type was
  // found.
  EXPECT_NE(wrong.error().text().find("struct CalendarEvent"), std::string::npos);
  // A complete document followed by more text is refused, even though its first part could be read
  // alone.
  EXPECT_FALSE(google::read_events_response(R"({"items":[]} {})"));
}

Json graph_event() {
  return {{"id", "AAMkA1"},
          {"iCalUId", "040000008200E00074C5B7101A82E008"},
          {"subject", "Planning"},
          {"start", {{"dateTime", "2027-01-15T10:00:00.0000000"}, {"timeZone", "UTC"}}},
          {"end", {{"dateTime", "2027-01-15T10:30:00.0000000"}, {"timeZone", "UTC"}}},
          {"onlineMeeting", {{"joinUrl", "https://teams.microsoft.com/l/meetup-join/abc"}}},
          {"organizer", {{"emailAddress", {{"name", "Olga"}, {"address", "olga@example.org"}}}}},
          {"attendees",
           Json::array({{{"type", "required"}, {"status", {{"response", "tentativelyAccepted"}}},
                         {"emailAddress", {{"name", "Me Myself"}, {"address", "ME@example.org"}}}},
                        {{"type", "resource"}, {"emailAddress", {{"name", "Room 1"}, {"address", "room@example.org"}}}}})},
          {"showAs", "busy"},
          {"type", "singleInstance"}};
}

constexpr std::int64_t kGraphStart = 1'800'007'200'000;  // 2027-01-15T10:00:00Z

// Counterpart of google_read with the conversion included. A refused reply records a failure and
// converts an empty list. The current time is a parameter, so results do not depend on the
// machine's clock, and no owner address is passed here.
SlotFetchResult graph_convert(const Json& events, std::int64_t now, std::vector<std::string> self = {"me@example.org"}) {
  auto view = microsoft::read_calendar_view(Json{{"value", events}}.dump());
  EXPECT_TRUE(view) << view.error();
  return microsoft::convert_events(view ? *view : std::vector<microsoft::GraphEvent>{}, now, std::move(self),
                                   std::nullopt, std::nullopt);
}

TEST(OutlookEvents, AnOnlineMeetingListsOrganizerAndPeopleButNoRooms) {
  // Ties the handwritten constant to the parser. If the two disagreed, the checks around the start
  // and end of the meeting would test the wrong moments.
  ASSERT_EQ(base::parse_date_time("2027-01-15T10:00:00", "T")->unix_millis(), kGraphStart);
  const auto result = graph_convert(Json::array({graph_event()}), kGraphStart - kHour);
  ASSERT_EQ(result.events.size(), 1u);
  const CalendarMeeting& meeting = result.events[0];
  EXPECT_EQ(meeting.slot, 3);
  EXPECT_EQ(meeting.join_url, "https://teams.microsoft.com/l/meetup-join/abc");
  // Two and not three: the organizer is added from a field of its own, and the room is left out.
  ASSERT_EQ(meeting.participants.size(), 2u);
  // The reply gives the organizer no response, so "Accepted" is supplied by the conversion. The
  // organizer also stands before the attendees.
  EXPECT_EQ(meeting.participants[0].response, "Accepted");  // the organizer
  EXPECT_TRUE(meeting.participants[1].is_self);
  EXPECT_EQ(meeting.participants[1].response, "Tentative");
  EXPECT_EQ(result.self_name, "Me Myself");
  // Matches the address passed in as the user's own, in lower case, not the capitals used in the
  // attendee entry.
  EXPECT_EQ(result.account, "me@example.org");
}

TEST(OutlookEvents, SkippedExcludedAndIgnoredEvents) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    bool meeting;
    bool excluded;
  };
  // The row with another time zone is also cancelled, yet expects no excluded key: an event whose
  // start is not in UTC is dropped before its cancellation counts. The zone name may be in lower
  // case and the fraction of a second may be absent, but a date without a time is not accepted.
  const std::vector<Case> cases = {
      {"cancelled", [](Json& e) { e["isCancelled"] = true; }, false, true},
      {"declined", [](Json& e) { e["responseStatus"] = {{"response", "declined"}}; }, false, true},
      {"all day", [](Json& e) { e["isAllDay"] = true; }, false, false},
      {"out of office", [](Json& e) { e["showAs"] = "OOF"; }, false, false},
      {"series master", [](Json& e) { e["type"] = "seriesMaster"; }, false, false},
      {"other time zone", [](Json& e) { e["start"]["timeZone"] = "Pacific Standard Time"; e["isCancelled"] = true; }, false, false},
      {"utc in lower case", [](Json& e) { e["start"]["timeZone"] = "utc"; }, true, false},
      {"no fraction", [](Json& e) { e["start"]["dateTime"] = "2027-01-15T10:00:00"; }, true, false},
      {"date alone", [](Json& e) { e["start"]["dateTime"] = "2027-01-15"; }, false, false},
      {"http join link, Teams link in the location",
       [](Json& e) {
         // A join address without https is passed over, and the search goes on to the location,
         // which is what makes this event a meeting.
         e["onlineMeeting"]["joinUrl"] = "http://teams.microsoft.com/l/x";
         e["location"] = {{"displayName", "https://teams.microsoft.com/l/meetup-join/loc"}};
       },
       true, false},
      {"no online meeting, link in the body",
       [](Json& e) {
         // Null here means the event has no online meeting; the reader must accept it like an
         // absent field. The only link left sits inside an href attribute of the HTML body.
         e["onlineMeeting"] = nullptr;
         e["body"] = {{"content", "<p>Join <a href=\"https://zoom.us/j/77\">here</a></p>"}};
       },
       true, false},
      {"no link", [](Json& e) { e["onlineMeeting"] = nullptr; }, false, false},
  };
  for (const Case& c : cases) {
    Json event = graph_event();
    c.change(event);
    // An hour before the start, so no row is skipped merely because its meeting is over.
    const auto result = graph_convert(Json::array({event}), kGraphStart - kHour);
    EXPECT_EQ(result.events.size(), c.meeting ? 1u : 0u) << c.name;
    EXPECT_EQ(!result.excluded_keys.empty(), c.excluded) << c.name;
  }
  // Ended a minute ago versus running for ten more minutes.
  EXPECT_TRUE(graph_convert(Json::array({graph_event()}), kGraphStart + 31 * kMinute).events.empty());
  EXPECT_EQ(graph_convert(Json::array({graph_event()}), kGraphStart + 20 * kMinute).events.size(), 1u);
}

TEST(OutlookEvents, OwnerAddressIsAddedOnceAndGraphErrorsReadAsSentences) {
  auto view = microsoft::read_calendar_view(Json{{"value", Json::array({graph_event()})}}.dump());
  ASSERT_TRUE(view);
  // Calls the conversion directly because graph_convert passes no owner address. The owner equals
  // the address already in the list, and the result must hold it once.
  const auto result = microsoft::convert_events(*view, kGraphStart - kHour, {"me@example.org"},
                                                std::string("me@example.org"), std::nullopt);
  EXPECT_EQ(result.self_addresses, std::vector<std::string>{"me@example.org"});
  // Spaces around the address are cut and the letters become lower case, so addresses can be
  // compared as plain text. A telephone number gives no value.
  EXPECT_EQ(microsoft::email_candidate(" ME@Example.org "), "me@example.org");
  EXPECT_EQ(microsoft::email_candidate("+1 555 0100"), std::nullopt);

  // Only a refused permission takes the authorization away; every other refusal passes.
  const struct {
    int status;
    // The error code in the body decides, not the status alone. A 403 with ErrorAccessDenied loses
    // the authorization; a 403 whose body cannot be read gets the plain HTTP sentence and keeps
    // it.
    std::string body;
    std::string_view text;
    // Expected for both authorization_lost and permission_missing, which go together in each of
    // these refusals.
    bool lost;
  } refusals[] = {
      {403, R"({"error":{"code":"ErrorAccessDenied"}})", microsoft::kPermission, true},
      {403, "not json", "Outlook Calendar returned HTTP 403 Forbidden.", false},
      {404, R"({"error":{"code":"ResourceNotFound"}})", microsoft::kNoCalendar, false},
      {401, "{}", "Outlook Calendar returned HTTP 401 Unauthorized.", false},
      {799, "{}", "Outlook Calendar returned HTTP 799 <unknown status code>.", false},
  };
  for (const auto& refusal : refusals) {
    const FetchFailure failure = microsoft::refused_failure(refusal.status, refusal.body);
    EXPECT_EQ(failure.failure.text(), refusal.text) << refusal.body;
    EXPECT_EQ(failure.authorization_lost, refusal.lost) << refusal.body;
    EXPECT_EQ(failure.permission_missing, refusal.lost) << refusal.body;
  }
  // Text after the complete document is refused, as for Google, while a reply without a value list
  // is accepted.
  EXPECT_FALSE(microsoft::read_calendar_view(R"({"value":[]}[])"));
  EXPECT_TRUE(microsoft::read_calendar_view("{}"));
}

TEST(OutlookEvents, RetryAfterReadsOnlyPlainSeconds) {
  using std::chrono::seconds;
  // Anything but a plain count of seconds falls back to 30: a missing header, a date, a negative
  // number, a sign alone, a number too large to hold, or a control character after the digits.
  // Surrounding spaces and one leading plus are allowed, and zero is kept as zero, not replaced by
  // 30.
  const std::vector<std::pair<std::optional<std::string>, seconds>> cases = {
      {"120", seconds(120)},  {" +45 ", seconds(45)}, {"0", seconds(0)},   {std::nullopt, seconds(30)},
      {"Wed, 21 Oct 2026 07:28:00 GMT", seconds(30)}, {"-5", seconds(30)}, {"+", seconds(30)},
      {"99999999999999999999999", seconds(30)},       {"12\x01", seconds(30)}};
  for (const auto& [header, expected] : cases) EXPECT_EQ(microsoft::retry_after(header), expected) << header.value_or("(none)");
}

// The web calendars list a series' occurrences one by one (Google by start time, as many as the page
// holds): one repeating every minute must not push a real meeting two hours later out of the list.
TEST(WebCalendarSeries, AnEveryMinuteSeriesLeavesRoomForARealMeeting) {
  // Graph writes times without a zone letter, the zone beside them.
  const auto graph_time = [](std::int64_t ms) {
    std::string text = base::format_rfc3339_utc(ms);
    if (text.ends_with('Z')) text.pop_back();
    return text;
  };
  Json google_items = Json::array();
  Json graph_items = Json::array();
  // The occurrences start at minutes 0 to 249, one following directly on the other, so the real
  // meeting at minute 120 falls in the middle of them.
  for (int i = 0; i < 250; ++i) {
    Json minute = google_event();
    minute["id"] = "minute_" + std::to_string(i);
    // Google's occurrences share one iCalUID and differ in id and start.
    minute["iCalUID"] = "minute@google.com";
    minute["summary"] = "Every minute";
    minute["start"]["dateTime"] = base::format_rfc3339_utc(kNow + i * kMinute);
    minute["end"]["dateTime"] = base::format_rfc3339_utc(kNow + (i + 1) * kMinute);
    minute["hangoutLink"] = "https://meet.google.com/min-utel-yyy";
    google_items.push_back(std::move(minute));
    // Outlook gives each occurrence its own instance date inside the series' global object id.
    Json occurrence = graph_event();
    occurrence["id"] = "AAMkMinute" + std::to_string(i);
    // The counter runs through the digits after the common prefix, from 07EB0000 to 07EB00F9 for
    // the last occurrence. Each one therefore has a different iCalUId, and comparing these ids for
    // equality does not reveal the series.
    occurrence["iCalUId"] = fmt::format("040000008200E00074C5B7101A82E008{:08X}{:048}", 0x07EB0000 + i, 0);
    occurrence["subject"] = "Every minute";
    occurrence["start"]["dateTime"] = graph_time(kGraphStart + i * kMinute);
    occurrence["end"]["dateTime"] = graph_time(kGraphStart + (i + 1) * kMinute);
    occurrence["onlineMeeting"]["joinUrl"] = "https://teams.microsoft.com/l/meetup-join/minute";
    occurrence["type"] = "occurrence";
    graph_items.push_back(std::move(occurrence));
  }
  Json real = google_event();
  real["start"]["dateTime"] = base::format_rfc3339_utc(kNow + 120 * kMinute);
  real["end"]["dateTime"] = base::format_rfc3339_utc(kNow + 150 * kMinute);
  // Added after the whole series although 120 occurrences start before it and one starts with it.
  // The input is therefore not in time order.
  google_items.push_back(real);
  Json planning = graph_event();
  planning["start"]["dateTime"] = graph_time(kGraphStart + 120 * kMinute);
  planning["end"]["dateTime"] = graph_time(kGraphStart + 150 * kMinute);
  graph_items.push_back(planning);

  const struct {
    const char* name;
    // Index into state.slots: 0 for Google and 3 for Outlook, the same number the converted
    // Outlook meeting carries.
    std::size_t slot;
    std::vector<CalendarMeeting> meetings;
    std::int64_t now;
    const char* real_title;
  } cases[] = {
      {"google", 0, google::collect_meetings(google_read(google_items), kNow), kNow, "Weekly sync"},
      {"outlook", 3, graph_convert(graph_items, kGraphStart).events, kGraphStart, "Planning"},
  };
  for (const auto& c : cases) {
    CalendarState state = CalendarState::initial();
    set_slot_status(state, c.slot, SlotPhase::connected, "x");
    state.slots[c.slot].events = c.meetings;
    // Builds state.upcoming from the slots, so the slot's status and events have to be set before
    // this call.
    merge_duplicates(state, c.now);
    std::size_t series = 0;
    bool real_listed = false;
    for (const CalendarMeeting& meeting : state.upcoming) {
      // Adds one for each occurrence, since a true comparison counts as 1.
      series += meeting.title == "Every minute";
      real_listed = real_listed || meeting.title == c.real_title;
    }
    EXPECT_TRUE(real_listed) << c.name;
    // Of the 250 occurrences exactly five stay. Without a limit for each series, they would crowd
    // out later meetings in a list of bounded length.
    EXPECT_EQ(series, 5u) << c.name;
  }
}

TEST(CalendarSignInHelpers, ScopesExpiryAndOrganisationErrors) {
  // Pins the length of both scope texts, so a change to what the sign-in asks for shows up here.
  EXPECT_EQ(google::kSignInScope.size(), 75u);
  EXPECT_EQ(microsoft::kSignInScope.size(), 78u);
  // A reply that names no scopes counts as granted; one that lists scopes must contain the
  // calendar scope among its space-separated entries.
  EXPECT_TRUE(google::scope_granted(std::nullopt));
  EXPECT_TRUE(google::scope_granted("openid https://www.googleapis.com/auth/calendar.events.owned.readonly email"));
  EXPECT_FALSE(google::scope_granted("openid email"));

  integrations::oauth::TokenReply reply;
  // No value means no objection. The next reply passes too, although it grants write access as
  // well and spells the scope in lower case with its full address.
  EXPECT_EQ(microsoft::check_calendar_scope(reply), std::nullopt);
  reply.scope = "https://graph.microsoft.com/calendars.readwrite User.Read";
  EXPECT_EQ(microsoft::check_calendar_scope(reply), std::nullopt);
  reply.scope = "User.Read";
  EXPECT_EQ(microsoft::check_calendar_scope(reply), std::string(microsoft::kPermission));

  // A lifetime of 30 seconds is raised to a minute, while 3600 seconds are taken as they are.
  EXPECT_EQ(token_expiry_ms(30, kNow), kNow + 60'000);
  EXPECT_EQ(token_expiry_ms(3600, kNow), kNow + 3'600'000);
  using integrations::oauth::TokenRefusal;
  // Refusals about the administrator or the permission get a fixed sentence in place of the
  // provider's text. The other two kinds keep their text unchanged.
  EXPECT_EQ(
      microsoft::explain_error({TokenRefusal::admin_required, "not granted: AADSTS90094: admin"}).text(),
      microsoft::kAdminRequired);
  EXPECT_EQ(microsoft::explain_error({TokenRefusal::permission_refused, "x AADSTS65004 y"}).text(),
            microsoft::kPermission);
  EXPECT_EQ(microsoft::explain_error({TokenRefusal::sign_in_again, "invalid_grant"}).text(),
            "invalid_grant");
  EXPECT_EQ(microsoft::explain_error({TokenRefusal::other, "other"}).text(), "other");
}

TEST(CalendarSignInHelpers, IdTokenClaimsNeedTheAudience) {
  // Builds the three dot-separated parts of a token. Only the middle one varies: it holds the
  // claims as base64url-encoded JSON.
  auto token = [](const Json& claims) { return "e30." + base::base64url_encode(claims.dump()) + ".sig"; };
  auto claims = microsoft_auth::decode_id_token(
      token({{"aud", "client"}, {"preferred_username", "Pat@Example.org"}, {"email", "pat@example.org"}, {"name", " Pat "}}),
      "client");
  ASSERT_TRUE(claims);
  // The two claims spell one address with different capitals, and it comes out once, in lower
  // case. The name loses its surrounding spaces.
  EXPECT_EQ(claims->addresses, std::vector<std::string>{"pat@example.org"});
  EXPECT_EQ(claims->name, "Pat");
  // Here the user name is a telephone number, so it gives no address and only the email claim is
  // left.
  claims = microsoft_auth::decode_id_token(token({{"aud", "client"}, {"preferred_username", "+15550100"}, {"email", "p@x.org"}}), "client");
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->addresses, std::vector<std::string>{"p@x.org"});
  // The claims are well formed, but they are meant for another audience than the one asked for.
  // The two lines after it fail earlier: one token has no parts, the other a middle part that is
  // not base64url.
  EXPECT_FALSE(microsoft_auth::decode_id_token(token({{"aud", "other"}, {"email", "p@x.org"}}), "client"));
  EXPECT_FALSE(microsoft_auth::decode_id_token("no-dots", "client"));
  EXPECT_FALSE(microsoft_auth::decode_id_token("a.!!!.b", "client"));
}

}  // namespace
}  // namespace corvalune::calendar
