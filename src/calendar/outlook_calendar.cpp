/*
 * Turns Microsoft Graph replies into meetings and exclusions. read_events drives the work: it asks
 * for the calendar's owner when told to, requests the calendar view, sorts refused or broken
 * replies by status and hands a good body to read_calendar_view. That copies the JSON into
 * GraphEvent records without judging them, and convert_events then decides which are dropped,
 * which give exclusion keys and which become meetings. Addresses from Graph are brought to one
 * trimmed, lower-cased form before they are compared, so the self addresses passed in need that
 * form too. Nothing is kept between calls; the account and self addresses go back in the result.
 */
#include "calendar/outlook_calendar.h"

#include <algorithm>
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

namespace corvalune::calendar::microsoft {
namespace {

using Json = nlohmann::json;

// 14 × 86,400,000 ms, added to now for the view's endDateTime.
constexpr std::int64_t kWindowMs = 1'209'600'000;
// An organizer added ahead of the attendees counts too, so the cap cuts from the end of the
// attendee list.
constexpr std::size_t kMaxParticipants = 50;
constexpr std::chrono::seconds kDefaultRetry{30};
// Graph returns just the selected properties, so a field that read_event looks up has to be named
// here as well.
constexpr std::string_view kSelect =
    "id,iCalUId,subject,start,end,isAllDay,isCancelled,isOrganizer,onlineMeeting,organizer,attendees,body,"
    "location,locations,responseStatus,showAs,type";

// An absent member is an empty optional inside a successful result; a member that is present but
// malformed fails the read.
Result<std::optional<EmailAddress>> read_email(const Json& parent, std::string_view name) {
  const Json* value = reply::member(parent, name);
  if (!value) return std::optional<EmailAddress>();
  const Json& object = *TRY(reply::object(*value, "EmailAddress"));
  EmailAddress address;
  address.name = TRY(reply::text(object, "name", "EmailAddress"));
  address.address = TRY(reply::text(object, "address", "EmailAddress"));
  return std::optional<EmailAddress>(std::move(address));
}

// Both texts are kept as sent. parse_time judges them later, so a time in an unusable zone costs
// one event and not the whole page.
Result<std::optional<GraphTime>> read_time(const Json& parent, std::string_view name) {
  const Json* value = reply::member(parent, name);
  if (!value) return std::optional<GraphTime>();
  const Json& object = *TRY(reply::object(*value, "GraphTime"));
  GraphTime time;
  time.date_time = TRY(reply::text(object, "dateTime", "GraphTime"));
  time.time_zone = TRY(reply::text(object, "timeZone", "GraphTime"));
  return std::optional<GraphTime>(std::move(time));
}

// The text member of a nested record ({"onlineMeeting": {"joinUrl": …}}).
Result<std::optional<std::string>> nested_text(const Json& parent, std::string_view name, std::string_view record,
                                               std::string_view field) {
  // A missing outer record is no failure: an event without onlineMeeting simply has no join URL.
  const Json* value = reply::member(parent, name);
  if (!value) return std::optional<std::string>();
  const Json& object = *TRY(reply::object(*value, record));
  return reply::text(object, field, record);
}

// Copies one event out of the JSON, so the record outlives the document. The first field that
// fails to read fails the event, and through read_calendar_view the whole page.
Result<GraphEvent> read_event(const Json& value) {
  constexpr std::string_view kRecord = "GraphEvent";
  const Json& object = *TRY(reply::object(value, kRecord));
  GraphEvent event;
  event.id = TRY(reply::text(object, "id", kRecord));
  event.ical_uid = TRY(reply::text(object, "iCalUId", kRecord));
  event.subject = TRY(reply::text(object, "subject", kRecord));
  event.start = TRY(read_time(object, "start"));
  event.end = TRY(read_time(object, "end"));
  event.is_all_day = TRY(reply::flag(object, "isAllDay", kRecord));
  event.is_cancelled = TRY(reply::flag(object, "isCancelled", kRecord));
  event.is_organizer = TRY(reply::flag(object, "isOrganizer", kRecord));
  event.join_url = TRY(nested_text(object, "onlineMeeting", "OnlineMeeting", "joinUrl"));
  // The address sits one level down, under organizer.emailAddress, so the recipient record is
  // opened first.
  if (const Json* organizer = reply::member(object, "organizer")) {
    const Json& recipient = *TRY(reply::object(*organizer, "Recipient"));
    event.organizer = TRY(read_email(recipient, "emailAddress"));
  }
  if (const Json* attendees = TRY(reply::list(object, "attendees", kRecord))) {
    for (const Json& item : *attendees) {
      const Json& entry = *TRY(reply::object(item, "GraphAttendee"));
      GraphAttendee attendee;
      attendee.type = TRY(reply::text(entry, "type", "GraphAttendee"));
      attendee.response = TRY(nested_text(entry, "status", "ResponseStatus", "response"));
      attendee.email_address = TRY(read_email(entry, "emailAddress"));
      event.attendees.push_back(std::move(attendee));
    }
  }
  event.body_content = TRY(nested_text(object, "body", "ItemBody", "content"));
  event.location = TRY(nested_text(object, "location", "Location", "displayName"));
  if (const Json* locations = TRY(reply::list(object, "locations", kRecord))) {
    for (const Json& item : *locations) {
      const Json& entry = *TRY(reply::object(item, "Location"));
      if (auto name = TRY(reply::text(entry, "displayName", "Location"))) event.locations.push_back(*name);
    }
  }
  event.response = TRY(nested_text(object, "responseStatus", "ResponseStatus", "response"));
  event.show_as = TRY(reply::text(object, "showAs", kRecord));
  event.type = TRY(reply::text(object, "type", kRecord));
  return event;
}

// The organizer counts as having accepted. A word not listed here gets the same label as a missing
// answer.
std::string_view answer_label(const std::optional<std::string>& response) {
  if (!response) return "Unknown";
  if (*response == "none" || *response == "notResponded") return "No response";
  if (*response == "accepted" || *response == "organizer") return "Accepted";
  if (*response == "tentativelyAccepted") return "Tentative";
  if (*response == "declined") return "Declined";
  return "Unknown";
}

// A missing address is never held, so two unknown addresses do not pass for the same person. The
// match is exact, so both sides must already have the form email_candidate gives.
bool holds(const std::vector<std::string>& list, const std::optional<std::string>& address) {
  return address && std::find(list.begin(), list.end(), *address) != list.end();
}

// Empty both for a missing address and for one email_candidate turns down; either way it drops out
// of the comparisons.
std::optional<std::string> normalised(const std::optional<EmailAddress>& email) {
  if (!email || !email->address) return std::nullopt;
  return email_candidate(*email->address);
}

// Bounds the user's own name; participants' names do not pass here but go to participant_entry.
std::optional<std::string> clipped_name(const std::optional<EmailAddress>& email) {
  if (!email || !email->name) return std::nullopt;
  return truncate_chars(*email->name, 180);
}

FetchFailure failure_with_retry(base::Sentence message, std::chrono::seconds delay) {
  FetchFailure failure = fetch_failure(Failure(uncoded, std::move(message)));
  failure.retry_after = std::chrono::duration<double>(delay);
  return failure;
}

}  // namespace

// The document has to live through the loop, as the items are references into it. When there is no
// value list the page is empty, not failed.
Result<std::vector<GraphEvent>> read_calendar_view(std::string_view body) {
  const Json document = TRY(base::json::parse(body));
  const Json& object = *TRY(reply::object(document, "CalendarView"));
  std::vector<GraphEvent> events;
  if (const Json* items = TRY(reply::list(object, "value", "CalendarView"))) {
    for (const Json& item : *items) events.push_back(TRY(read_event(item)));
  }
  return events;
}

Result<std::optional<EmailAddress>> read_calendar_owner(std::string_view body) {
  const Json document = TRY(base::json::parse(body));
  const Json& object = *TRY(reply::object(document, "CalendarOwner"));
  return read_email(object, "owner");
}

std::optional<std::int64_t> parse_time(const GraphTime& time) {
  // Another zone is refused and not converted, which is why read_events asks Graph for UTC in its
  // Prefer header.
  if (!time.time_zone || !time.date_time || base::ascii_lower(*time.time_zone) != "utc") return std::nullopt;
  return base::parse_date_time(base::trim(*time.date_time), "T").transform(&base::DateTimeText::unix_millis);
}

// The first source that yields a link wins: the event's join URL, the main location, the other
// locations in order, then the body. A source that yields none, even a join URL that meeting_link
// turns down, lets the next one try.
std::optional<std::string> join_link(const GraphEvent& event) {
  if (event.join_url)
    if (auto link = meeting_link(*event.join_url)) return link;
  if (event.location)
    if (auto link = find_meeting_link(*event.location)) return link;
  for (const std::string& location : event.locations)
    if (auto link = find_meeting_link(location)) return link;
  if (event.body_content)
    if (auto link = find_meeting_link(*event.body_content)) return link;
  return std::nullopt;
}

FetchFailure refused_failure(int status, std::string_view body) {
  std::optional<std::string> code;
  // A body that is not a JSON object leaves the code empty. An empty code equals none of the texts
  // below, so the failure gets the plain HTTP wording.
  if (auto document = base::json::parse(body); document && document->is_object()) {
    const Json* error = reply::member(*document, "error");
    const Json* value = error && error->is_object() ? reply::member(*error, "code") : nullptr;
    if (value && value->is_string()) code = value->get<std::string>();
  }
  // The status alone does not decide: a 403 with another code or none is not marked here as a lost
  // authorization.
  if (status == 403 && code == "ErrorAccessDenied") {
    FetchFailure failure = fetch_failure(Failure(uncoded, std::string(kPermission)));
    failure.authorization_lost = true;
    failure.permission_missing = true;
    return failure;
  }
  if (status == 404 && (code == "ResourceNotFound" || code == "MailboxNotEnabledForRESTAPI"))
    return fetch_failure(Failure(uncoded, std::string(kNoCalendar)));
  return fetch_failure(Failure(uncoded, base::sentence("Outlook Calendar returned HTTP {0}.", http_status_text(status))));
}

std::chrono::seconds retry_after(const std::optional<std::string>& header) {
  if (!header) return kDefaultRetry;
  // A control or non-ASCII byte rejects the whole header. A tab may pass this test, but one left
  // inside the text fails the digit test below.
  for (unsigned char c : *header)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return kDefaultRetry;
  std::string_view text = base::trim(*header);
  // "+45" gives 45 seconds, while "++45", "-5" and an HTTP date fail the digit test and give 30.
  if (text.starts_with('+')) text.remove_prefix(1);
  // Twenty digits is the length of the largest 64-bit value, 18446744073709551615.
  if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string_view::npos)
    return kDefaultRetry;
  unsigned long long value = 0;
  for (char c : text) {
    const unsigned digit = static_cast<unsigned>(c - '0');
    // Tested before multiplying, so the next step cannot wrap. For a last digit of 6 the limit is
    // 1844674407370955160, so 18446744073709551616 is refused, while 18446744073709551615 still
    // fits.
    if (value > (~0ULL - digit) / 10) return kDefaultRetry;
    value = value * 10 + digit;
  }
  // The refresh loop clamps the delay to at most 600 s; a larger number means as long as that.
  return std::chrono::seconds(static_cast<std::int64_t>(std::min<unsigned long long>(value, 1ULL << 40)));
}

std::optional<std::string> email_candidate(std::string_view text) {
  // Normalised before the checks, so the length is counted on the text that is returned.
  std::string lowered = base::lower_case(base::trim(text));
  if (lowered.find('@') == std::string::npos || lowered.size() > 254 || base::has_control_characters(lowered))
    return std::nullopt;
  return lowered;
}

// Walks the page once, in order. The order of the tests matters: a cancelled or declined event
// must reach the exclusion branch before the tests that drop events without a trace.
SlotFetchResult convert_events(const std::vector<GraphEvent>& events, std::int64_t now_ms,
                               std::vector<std::string> self_addresses,
                               const std::optional<std::string>& owner_address,
                               const std::optional<std::string>& owner_name) {
  SlotFetchResult result;
  // The owner goes in front, where a call without an owner address looks for the account. One
  // already in the list keeps its place, so no address is doubled.
  if (owner_address && !holds(self_addresses, owner_address))
    self_addresses.insert(self_addresses.begin(), *owner_address);
  result.self_name = owner_name;
  for (const GraphEvent& event : events) {
    // Runs before events are skipped, so a cancelled or undated event can still supply the user's
    // name.
    if (!result.self_name && !self_addresses.empty()) {
      bool matched = false;
      for (const GraphAttendee& attendee : event.attendees) {
        if (holds(self_addresses, normalised(attendee.email_address))) {
          // If the matching attendee has no name, self_name stays empty and `matched` keeps this
          // event's organizer from being tried; the next event gets its turn.
          result.self_name = clipped_name(attendee.email_address);
          matched = true;
          break;
        }
      }
      if (!matched && holds(self_addresses, normalised(event.organizer)))
        result.self_name = clipped_name(event.organizer);
    }
    // Exclusion keys and meeting keys both contain the start, so an event without a readable one
    // is of no use to either.
    if (!event.start) continue;
    const auto start = parse_time(*event.start);
    if (!start) continue;
    const auto link = join_link(event);
    // These keys are given even when the event has no link, lasts all day or has already ended.
    if (event.is_cancelled || event.response == "declined") {
      for (std::string& key : identity_keys(event.ical_uid, link, *start)) result.excluded_keys.push_back(std::move(key));
      continue;
    }
    // Dropped without an exclusion. A series master stands for the whole series and not for one
    // occurrence, and a blank id drops the event even when iCalUId could name it.
    if (event.is_all_day || (event.show_as && base::ascii_lower(*event.show_as) == "oof") ||
        event.type == "seriesMaster" || !event.id || base::is_blank(*event.id))
      continue;
    const std::optional<std::int64_t> end = event.end ? parse_time(*event.end) : std::nullopt;
    // An end equal to now counts as over. An event whose end is missing or unreadable is kept,
    // with end_ms empty.
    if (end && *end <= now_ms) continue;
    if (!link) continue;
    const std::string id =
        event.ical_uid && !base::is_blank(*event.ical_uid) ? *event.ical_uid : *event.id;

    CalendarMeeting meeting;
    // The start keeps occurrences that share a uid apart: id abc at 1000 and at 2000 digest
    // "microsoft:abc:1000" and "microsoft:abc:2000". A meeting moved to another time therefore
    // gets a new key.
    meeting.key = digest_key(fmt::format("microsoft:{}:{}", id, *start));
    meeting.title = integrations::collapse_whitespace(event.subject.value_or(""));
    meeting.start_ms = *start;
    meeting.end_ms = end;
    if (event.body_content) meeting.description = clean_event_text(*event.body_content);
    const auto organizer_address = normalised(event.organizer);
    // An organizer who is also listed as an attendee is left to the attendee loop, or the same
    // person would be added twice.
    bool organizer_attends = false;
    for (const GraphAttendee& attendee : event.attendees)
      if (organizer_address && normalised(attendee.email_address) == organizer_address) organizer_attends = true;
    // Shared by the organizer and the attendees, so both obey the cap. An entry that
    // participant_entry turns down takes up no place.
    auto add = [&](const std::optional<EmailAddress>& email, std::string_view label, bool is_self) {
      if (meeting.participants.size() == kMaxParticipants) return;
      if (!email && !is_self) return;
      const std::string name = email && email->name ? *email->name : std::string();
      const std::string address = email && email->address ? *email->address : std::string();
      if (auto entry = participant_entry(name, address, label, is_self)) meeting.participants.push_back(*entry);
    };
    // The organizer record carries no answer, so "Accepted" is supplied here. Either Graph's
    // isOrganizer or a known address marks the entry as the user.
    if (event.organizer && !organizer_attends)
      add(event.organizer, "Accepted", event.is_organizer || holds(self_addresses, organizer_address));
    for (const GraphAttendee& attendee : event.attendees) {
      // Graph lists rooms and equipment as attendees of type resource; they are not people.
      if (attendee.type && base::ascii_lower(*attendee.type) == "resource") continue;
      add(attendee.email_address, answer_label(attendee.response),
          holds(self_addresses, normalised(attendee.email_address)));
    }
    meeting.identity_keys = identity_keys(event.ical_uid, link, *start);
    meeting.series = series_of(event.ical_uid);
    meeting.join_url = link;
    meeting.join_available = true;
    meeting.slot = 3;
    result.events.push_back(std::move(meeting));
  }
  // Read before self_addresses is moved away on the next step.
  result.account = owner_address ? owner_address
                                 : (self_addresses.empty() ? std::nullopt : std::optional(self_addresses.front()));
  result.self_addresses = std::move(self_addresses);
  return result;
}

std::expected<SlotFetchResult, FetchFailure> read_events(const Remote& remote, const std::string& access_token,
                                                         std::int64_t now_ms, bool need_owner,
                                                         std::vector<std::string> self_addresses) {
  const std::string bearer = "Authorization: Bearer " + access_token;
  std::optional<std::string> owner_address;
  std::optional<std::string> owner_name;
  // A failure in this block ends the whole call, so the view is not requested when a needed owner
  // could not be read.
  if (need_owner) {
    base::http::Request request;
    request.url = fmt::format("{}/me/calendar?{}", remote.endpoints.graph_api,
                              integrations::form_encode({{"$select", "owner"}}));
    request.headers.push_back(bearer);
    auto response = send_request(remote, std::move(request), kMaxOwnerBytes);
    if (!response)
      return std::unexpected(
          fetch_failure(Failure(uncoded, fmt::format("read the Outlook calendar owner: {}", response.error().text()))));
    if (!response->success())
      return std::unexpected(fetch_failure(
          Failure(uncoded, fmt::format("the Outlook calendar owner returned HTTP {}.", http_status_text(response->status)))));
    // Size and read errors are tested before decoding, so a cut-off body is reported as such and
    // not as bad JSON.
    if (over_cap(*response, kMaxOwnerBytes))
      return std::unexpected(fetch_failure(Failure(uncoded, "the Outlook calendar owner was unexpectedly large.")));
    if (response->read_error)
      return std::unexpected(
          fetch_failure(Failure(uncoded, fmt::format("read the Outlook calendar owner: {}", *response->read_error))));
    auto owner = read_calendar_owner(response->body);
    if (!owner)
      return std::unexpected(
          fetch_failure(Failure(uncoded, fmt::format("decode the Outlook calendar owner: {}", owner.error().text()))));
    // An unusable owner address becomes empty, and the account then comes from the self addresses
    // passed in.
    owner_address = normalised(*owner);
    owner_name = clipped_name(*owner);
  }

  base::http::Request request;
  // calendarView answers with the single occurrences of a series inside the window, each with its
  // own start.
  request.url =
      fmt::format("{}/me/calendarView?{}", remote.endpoints.graph_api,
                  integrations::form_encode({{"startDateTime", base::format_rfc3339_utc(now_ms)},
                                             {"endDateTime", base::format_rfc3339_utc(now_ms + kWindowMs)},
                                             {"$select", std::string(kSelect)},
                                             {"$orderby", "start/dateTime"},
                                             {"$top", "250"}}));
  request.headers.push_back(bearer);
  // Besides UTC this asks for immutable ids. Graph's default ids can change when an item is moved,
  // which would change a key built from id.
  request.headers.push_back(fmt::format("Prefer: {}", kPreferHeader));
  auto response = send_request(remote, std::move(request), kMaxViewBytes);
  if (!response)
    return std::unexpected(fetch_failure(Failure(uncoded, fmt::format("request failed: {}", response.error().text()))));
  const int status = response->status;
  // Taken ahead of the size and read errors, so the server's delay is kept even when the body is
  // broken.
  if (status == 503 || status == 504 || status == 429)
    return std::unexpected(
        failure_with_retry(base::sentence("Outlook Calendar returned HTTP {0}.", http_status_text(status)),
                           retry_after(response->header("Retry-After"))));
  // Handled before refused_failure, which would give the plain HTTP text and not ask for the
  // access token to be dropped.
  if (status == 401) {
    FetchFailure failure = fetch_failure(Failure(uncoded, std::string(kExpired)));
    failure.drop_access_token = true;
    return std::unexpected(failure);
  }
  if (over_cap(*response, kMaxViewBytes))
    return std::unexpected(fetch_failure(Failure(uncoded, "Outlook Calendar response was unexpectedly large.")));
  if (response->read_error)
    return std::unexpected(fetch_failure(Failure(uncoded, fmt::format("read response: {}", *response->read_error))));
  // Left until the body is known to be whole, because refused_failure reads the error code from
  // it.
  if (!response->success()) return std::unexpected(refused_failure(status, response->body));
  auto events = read_calendar_view(response->body);
  if (!events) return std::unexpected(fetch_failure(Failure(uncoded, decode_error_text(events.error().text()))));
  return convert_events(*events, now_ms, std::move(self_addresses), owner_address, owner_name);
}

}  // namespace corvalune::calendar::microsoft
