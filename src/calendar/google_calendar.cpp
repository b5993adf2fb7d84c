/*
 * Turns one events-list request into meetings, exclusion keys and the user's own address and name.
 * read_events sends the request, sorts failures by what the caller has to do about them, and hands
 * a successful body to read_events_response, which copies the JSON into plain records. The
 * collectors then walk the same records separately, so an event dropped as a meeting can still
 * yield exclusion keys. Reading is strict, since the first field the reader rejects fails the
 * whole reply, while conversion just leaves out the event concerned.
 */
#include "calendar/google_calendar.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/date_time.h"
#include "base/json.h"
#include "base/text.h"
#include "calendar/event_text.h"
#include "calendar/identity.h"
#include "calendar/links.h"
#include "calendar/reply_fields.h"
#include "integrations/text_checks.h"

namespace corvalune::calendar::google {
namespace {

using Json = nlohmann::json;

// 14 × 86,400,000 ms. It is added to the present moment, so the window ends at the same UTC time
// of day and not at midnight.
constexpr std::int64_t kWindowMs = 1'209'600'000;
// Counts the entries made, not the attendees seen: those for whom participant_entry gives none do
// not use up the limit.
constexpr std::size_t kMaxParticipants = 50;
// The service returns just the fields named here, so a field newly read in read_event stays absent
// until it is listed here too.
constexpr std::string_view kFields =
    "items(id,iCalUID,status,eventType,summary,start(date,dateTime),end(dateTime),hangoutLink,"
    "conferenceData(entryPoints(entryPointType,uri)),attendees(displayName,email,self,responseStatus),"
    "location,description)";

// A time that is not there gives an empty optional and no error; what the reply readers reject
// goes up through TRY and ends the read.
Result<std::optional<EventTime>> read_time(const Json& parent, std::string_view name) {
  const Json* value = reply::member(parent, name);
  if (!value) return std::optional<EventTime>();
  const Json& object = *TRY(reply::object(*value, "EventTime"));
  EventTime time;
  time.date = TRY(reply::text(object, "date", "EventTime"));
  time.date_time = TRY(reply::text(object, "dateTime", "EventTime"));
  return std::optional<EventTime>(std::move(time));
}

Result<CalendarEvent> read_event(const Json& value) {
  const Json& object = *TRY(reply::object(value, "CalendarEvent"));
  constexpr std::string_view kRecord = "CalendarEvent";
  CalendarEvent event;
  event.id = TRY(reply::text(object, "id", kRecord));
  event.ical_uid = TRY(reply::text(object, "iCalUID", kRecord));
  event.status = TRY(reply::text(object, "status", kRecord));
  event.event_type = TRY(reply::text(object, "eventType", kRecord));
  event.summary = TRY(reply::text(object, "summary", kRecord));
  event.start = TRY(read_time(object, "start"));
  event.end = TRY(read_time(object, "end"));
  event.hangout_link = TRY(reply::text(object, "hangoutLink", kRecord));
  if (const Json* conference = reply::member(object, "conferenceData")) {
    const Json& data = *TRY(reply::object(*conference, "ConferenceData"));
    if (const Json* points = TRY(reply::list(data, "entryPoints", "ConferenceData"))) {
      for (const Json& point : *points) {
        const Json& entry = *TRY(reply::object(point, "ConferenceEntryPoint"));
        event.entry_points.push_back(
            {TRY(reply::text(entry, "entryPointType", "ConferenceEntryPoint")),
             TRY(reply::text(entry, "uri", "ConferenceEntryPoint"))});
      }
    }
  }
  if (const Json* attendees = TRY(reply::list(object, "attendees", kRecord))) {
    for (const Json& item : *attendees) {
      const Json& entry = *TRY(reply::object(item, "Attendee"));
      Attendee attendee;
      // Attendee texts fall back to empty, so later code needs no test for absence: an empty
      // status becomes "Unknown" in response_label, and first_self passes over a blank name or
      // address.
      attendee.display_name = TRY(reply::text(entry, "displayName", "Attendee")).value_or("");
      attendee.email = TRY(reply::text(entry, "email", "Attendee")).value_or("");
      attendee.self = TRY(reply::flag(entry, "self", "Attendee"));
      attendee.response_status = TRY(reply::text(entry, "responseStatus", "Attendee")).value_or("");
      event.attendees.push_back(std::move(attendee));
    }
  }
  event.location = TRY(reply::text(object, "location", kRecord));
  event.description = TRY(reply::text(object, "description", kRecord));
  return event;
}

// Just the user's own entry counts, not another attendee's refusal. event_to_meeting and
// event_excluded_keys both ask here, so an event dropped as declined is also one that may give
// exclusion keys.
bool self_declined(const CalendarEvent& event) {
  for (const Attendee& attendee : event.attendees)
    if (attendee.self && attendee.response_status == "declined") return true;
  return false;
}

// An all-day event carries `date` instead of `dateTime` and so has no start instant. It gives none
// here, and with that neither a meeting nor exclusion keys.
std::optional<std::int64_t> start_ms(const CalendarEvent& event) {
  if (!event.start || !event.start->date_time || event.start->date) return std::nullopt;
  return base::parse_rfc3339(*event.start->date_time, "Tt ").transform(&base::DateTimeText::unix_millis);
}

std::string_view response_label(std::string_view status) {
  if (status == "needsAction") return "No response";
  if (status == "tentative") return "Tentative";
  if (status == "accepted") return "Accepted";
  if (status == "declined") return "Declined";
  return "Unknown";
}

// The pointer to member lets address and name share one search. A blank field does not end it: if
// the user's entry has no name in the first event but one in the third, the third is used, so name
// and address may come from different events.
std::optional<std::string> first_self(const std::vector<CalendarEvent>& events, std::string Attendee::*field) {
  for (const CalendarEvent& event : events)
    for (const Attendee& attendee : event.attendees)
      if (attendee.self && !base::is_blank(attendee.*field)) return std::string(base::trim(attendee.*field));
  return std::nullopt;
}

// The calendar permission is no longer granted: the slot disconnects and says so.
FetchFailure permission_failure() {
  FetchFailure failure = fetch_failure(Failure(uncoded, std::string(kPermission)));
  failure.authorization_lost = true;
  failure.permission_missing = true;
  return failure;
}

// Unlike a lost permission, this asks for the access token to be dropped and leaves the
// authorization and permission flags as fetch_failure set them.
FetchFailure expired_failure() {
  FetchFailure failure = fetch_failure(Failure(uncoded, std::string(kExpired)));
  failure.drop_access_token = true;
  return failure;
}

}  // namespace

Result<std::vector<CalendarEvent>> read_events_response(std::string_view body) {
  const Json document = TRY(base::json::parse(body));
  const Json& object = *TRY(reply::object(document, "EventsResponse"));
  std::vector<CalendarEvent> events;
  if (const Json* items = TRY(reply::list(object, "items", "EventsResponse"))) {
    for (const Json& item : *items) events.push_back(TRY(read_event(item)));
  }
  return events;
}

// The sources run from the most specific to free text, and one without a usable link falls through
// to the next. The dedicated fields go through meeting_link, which takes any https host; location
// and description go through find_meeting_link, which wants a known service. A video entry point
// on an unlisted host is therefore taken, while the same address in the location is passed over.
std::optional<std::string> join_link(const CalendarEvent& event) {
  if (event.hangout_link)
    if (auto link = meeting_link(*event.hangout_link)) return link;
  for (const ConferenceEntryPoint& point : event.entry_points)
    if (point.entry_point_type == "video" && point.uri)
      if (auto link = meeting_link(*point.uri)) return link;
  if (event.location)
    if (auto link = find_meeting_link(*event.location)) return link;
  if (event.description)
    if (auto link = find_meeting_link(*event.description)) return link;
  return std::nullopt;
}

// A missing title, description or attendee list leaves the meeting in place; a missing start time,
// link or id drops it.
std::optional<CalendarMeeting> event_to_meeting(const CalendarEvent& event, std::int64_t now_ms) {
  if (event.status == "cancelled") return std::nullopt;
  if (event.event_type == "birthday" || event.event_type == "focusTime" || event.event_type == "outOfOffice" ||
      event.event_type == "workingLocation")
    return std::nullopt;
  if (self_declined(event)) return std::nullopt;
  const auto start = start_ms(event);
  if (!start) return std::nullopt;
  std::optional<std::int64_t> end;
  // No end, or one without a time of day, is accepted and leaves end_ms empty. An end that is
  // given but cannot be read drops the event, as does one equal to `now_ms`; one millisecond later
  // is kept.
  if (event.end && event.end->date_time) {
    end = base::parse_rfc3339(*event.end->date_time, "Tt ").transform(&base::DateTimeText::unix_millis);
    if (!end || *end <= now_ms) return std::nullopt;
  }
  auto link = join_link(event);
  if (!link) return std::nullopt;
  if (!event.id || base::is_blank(*event.id)) return std::nullopt;

  CalendarMeeting meeting;
  // The start is hashed along with the id, so a rescheduled event gets a new key: id "abc" at
  // 60000 hashes "abc:60000".
  meeting.key = digest_key(fmt::format("{}:{}", *event.id, *start));
  meeting.title = integrations::collapse_whitespace(event.summary.value_or(""));
  meeting.start_ms = *start;
  meeting.end_ms = end;
  if (event.description) meeting.description = clean_event_text(*event.description);
  for (const Attendee& attendee : event.attendees) {
    if (meeting.participants.size() == kMaxParticipants) break;
    if (auto entry = participant_entry(attendee.display_name, attendee.email,
                                       response_label(attendee.response_status), attendee.self))
      meeting.participants.push_back(std::move(*entry));
  }
  // The link must be read here before join_url takes it by move below.
  meeting.identity_keys = identity_keys(event.ical_uid, link, *start);
  meeting.series = series_of(event.ical_uid);
  meeting.join_url = std::move(link);
  meeting.join_available = true;
  meeting.slot = 0;
  return meeting;
}

// The keys come from the same UID, link and start as in event_to_meeting, so they equal those of a
// live copy of the meeting. An event without a link can still exclude by its UID; its type, end
// and id play no part.
std::vector<std::string> event_excluded_keys(const CalendarEvent& event) {
  if (event.status != "cancelled" && !self_declined(event)) return {};
  const auto start = start_ms(event);
  if (!start) return {};
  return identity_keys(event.ical_uid, join_link(event), *start);
}

// Keeps the order of the reply, which events_url asks to be by start time.
std::vector<CalendarMeeting> collect_meetings(const std::vector<CalendarEvent>& events, std::int64_t now_ms) {
  std::vector<CalendarMeeting> meetings;
  for (const CalendarEvent& event : events)
    if (auto meeting = event_to_meeting(event, now_ms)) meetings.push_back(std::move(*meeting));
  return meetings;
}

std::vector<std::string> collect_excluded_keys(const std::vector<CalendarEvent>& events) {
  std::vector<std::string> keys;
  for (const CalendarEvent& event : events)
    for (std::string& key : event_excluded_keys(event)) keys.push_back(std::move(key));
  return keys;
}

std::optional<std::string> self_attendee_email(const std::vector<CalendarEvent>& events) {
  return first_self(events, &Attendee::email);
}

std::optional<std::string> self_attendee_name(const std::vector<CalendarEvent>& events) {
  return first_self(events, &Attendee::display_name);
}

std::string events_url(const Remote& remote, std::int64_t now_ms) {
  // singleEvents makes the service expand a series into occurrences with their own starts, and
  // ordering by startTime is accepted only together with it. timeMin is compared with an event's
  // end, so a meeting already under way is still returned.
  return fmt::format("{}{}?{}", remote.endpoints.google_calendar_api, kEventsPath,
                     integrations::form_encode({{"singleEvents", "true"},
                                                {"orderBy", "startTime"},
                                                {"timeMin", base::format_rfc3339_utc(now_ms)},
                                                {"timeMax", base::format_rfc3339_utc(now_ms + kWindowMs)},
                                                {"maxResults", "250"},
                                                {"fields", std::string(kFields)}}));
}

std::expected<SlotFetchResult, FetchFailure> read_events(const Remote& remote, const std::string& access_token,
                                                         std::int64_t now_ms,
                                                         const std::optional<std::string>& known_account) {
  base::http::Request request;
  request.url = events_url(remote, now_ms);
  request.headers.push_back("Authorization: Bearer " + access_token);
  auto response = send_request(remote, std::move(request), kMaxEventsBytes);
  if (!response)
    return std::unexpected(fetch_failure(Failure(uncoded, fmt::format("request failed: {}", response.error().text()))));
  // Tested before the size and read checks, so an expired token is reported as such even when the
  // body is too long or was cut off.
  if (response->status == 401)
    return std::unexpected(expired_failure());
  if (over_cap(*response, kMaxEventsBytes)) return std::unexpected(fetch_failure(Failure(uncoded, std::string(kTooLarge))));
  if (response->read_error)
    return std::unexpected(fetch_failure(Failure(uncoded, fmt::format("read response: {}", *response->read_error))));
  if (!response->success()) {
    // The service also answers 403 for other reasons, such as usage limits. Only the reason
    // "insufficientPermissions" disconnects the slot; anything else, including a body that is not
    // JSON of the expected shape, falls through to the plain HTTP failure.
    if (response->status == 403) {
      auto body = base::json::parse(response->body);
      if (body && body->is_object()) {
        const Json* error = reply::member(*body, "error");
        const Json* errors = error && error->is_object() ? reply::member(*error, "errors") : nullptr;
        if (errors && errors->is_array()) {
          for (const Json& entry : *errors) {
            const Json* reason = entry.is_object() ? reply::member(entry, "reason") : nullptr;
            if (reason && reason->is_string() && reason->get<std::string>() == "insufficientPermissions")
              return std::unexpected(permission_failure());
          }
        }
      }
    }
    return std::unexpected(fetch_failure(
        Failure(uncoded, base::sentence("Google Calendar returned HTTP {0}.", http_status_text(response->status)))));
  }
  auto events = read_events_response(response->body);
  if (!events) return std::unexpected(fetch_failure(Failure(uncoded, decode_error_text(events.error().text()))));
  SlotFetchResult result;
  result.events = collect_meetings(*events, now_ms);
  result.excluded_keys = collect_excluded_keys(*events);
  result.account = self_attendee_email(*events);
  // The address is found only through an attendee marked as the user, so a window without such an
  // entry would lose the account; the one known before fills in. The name has no such fallback.
  if (!result.account) result.account = known_account;
  result.self_name = self_attendee_name(*events);
  return result;
}

}  // namespace corvalune::calendar::google
