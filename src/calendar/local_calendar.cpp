/*
 * Keeps the user's choice of the desktop calendar in a small consent file and turns that
 * calendar's events into meetings, exclusion keys and the user's own name and addresses. A read
 * first makes sure the calling thread has a change watcher, then fetches one window of events and
 * passes them to convert_events, which works on its arguments alone. The watcher and a late answer
 * report through two atomic flags; each callback sets its flag before waking the refresh threads,
 * because a thread woken earlier could find the flag still clear and go back to sleep.
 */
#include "calendar/local_calendar.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>

#include <fmt/format.h>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/result.h"
#include "base/text.h"
#include "base/with_context.h"
#include "calendar/event_text.h"
#include "calendar/identity.h"
#include "calendar/links.h"
#include "calendar/refresh_wake.h"

namespace corvalune::calendar::mac_calendar {
namespace {

namespace desktop = platform::calendar_store;

constexpr std::size_t kParticipantCountLimit = 50;
constexpr std::size_t kSelfNameLimit = 180;

// Only slot 4's refresh thread reads the desktop calendar, so each thread's watcher is its own.
thread_local std::unique_ptr<desktop::ChangeWatcher> t_watcher;

// Code 3 is also what convert_events reads as the user having declined, so the two places must
// agree on it.
std::string_view response_label(std::uint8_t response) {
  switch (response) {
    case 1:
      return "No response";
    case 2:
      return "Accepted";
    case 3:
      return "Declined";
    case 4:
      return "Tentative";
    default:
      return "Unknown";
  }
}

// Lower-cased so that two spellings of one address compare equal. It serves the organizer check
// and self_addresses; participants_of hands make_participant the address without this step.
std::optional<std::string> lower_address(const std::optional<std::string>& url) {
  if (!url) return std::nullopt;
  auto address = mailto_address(*url);
  if (!address) return std::nullopt;
  return base::lower_case(*address);
}

std::optional<std::string> join_link_of(const desktop::Event& event) {
  // The first field that yields a link wins: the event's own url field goes before the location,
  // and the location before the notes.
  for (const auto* field : {&event.url, &event.location, &event.notes})
    if (*field)
      if (auto link = find_meeting_link(**field)) return link;
  return std::nullopt;
}

std::vector<CalendarParticipant> participants_of(const desktop::Event& event) {
  std::vector<CalendarParticipant> out;
  auto add = [&](const desktop::Participant& person, std::string_view response) {
    const auto address = mailto_address(person.url.value_or(""));
    if (auto entry = make_participant(person.name.value_or(""), address.value_or(""), response,
                                      person.is_current_user))
      out.push_back(std::move(*entry));
  };
  if (event.organizer) {
    const auto organizer_address = lower_address(event.organizer->url);
    // organizer_address is tested first because two missing addresses would compare equal, and an
    // organizer without one would pass for any attendee without one. An organizer who is also an
    // attendee is left to the loop below, which has the real response.
    const bool among_attendees =
        organizer_address &&
        std::any_of(event.attendees.begin(), event.attendees.end(),
                    [&](const desktop::Participant& a) { return lower_address(a.url) == organizer_address; });
    if (!among_attendees) add(*event.organizer, "Accepted");
  }
  for (const desktop::Participant& attendee : event.attendees) {
    if (attendee.kind == 1 || attendee.kind == 2) continue;  // rooms and resources are not people
    add(attendee, response_label(attendee.response));
  }
  // Cuts from the end: of 60 entries the first 50 stay, and an organizer added above stands first
  // and so survives.
  if (out.size() > kParticipantCountLimit) out.resize(kParticipantCountLimit);
  return out;
}

}  // namespace

Result<std::filesystem::path> consent_path(const std::filesystem::path& data_dir) {
  // Joined to an empty folder, the file name would be a relative path and land in the working
  // directory.
  if (data_dir.empty()) return fail(uncoded, "Resolve local Calendar storage: the data folder is unknown");
  return data_dir / kConsentFile;
}

Result<void> save_consent(const std::filesystem::path& data_dir) {
  const auto path = TRY(consent_path(data_dir));
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) return fail(uncoded, base::sentence("Create local Calendar storage: {0}", error.message()));
  const std::string text = R"({"version":1})";
  const auto partial = path.string() + ".partial";
  return base::with_context(base::as_text(base::replace_file_through(partial, path, text)),
                            "Save the calendar on this computer choice");
}

Result<void> remove_consent(const std::filesystem::path& data_dir) {
  const auto path = TRY(consent_path(data_dir));
  std::error_code error;
  std::filesystem::remove(path, error);
  if (error && error != std::errc::no_such_file_or_directory)
    return fail(uncoded, base::sentence("Remove the calendar on this computer choice: {0}", error.message()));
  return ok();
}

Result<bool> read_consent(const std::filesystem::path& data_dir) {
  const auto path = TRY(consent_path(data_dir));
  std::error_code error;
  // A missing file leaves `error` clear and means the choice was not made; `error` is set when the
  // file's status could not be determined, which is reported instead of being taken for a no.
  if (!std::filesystem::exists(path, error)) {
    if (error) return fail(uncoded, base::sentence("Read the calendar on this computer choice: {0}", error.message()));
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return fail(uncoded, base::sentence("Read the calendar on this computer choice: {0}", base::errno_text(errno)));
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = base::json::parse(text);
  if (!parsed || !parsed->is_object()) return false;
  const auto version = parsed->find("version");
  // The type is tested before the conversion, so {"version":"1"} and {"version":1.0} give false
  // without reaching get(). Content that does not parse has already counted as no consent, not as
  // an error.
  return version != parsed->end() && version->is_number_unsigned() &&
         version->template get<std::uint64_t>() == 1;
}

Access check_access() {
  const auto problem = desktop::check_access();
  if (!problem) return Access::granted;
  // Only no_calendars counts as denied. First_status treats no_answer like granted and leaves the
  // verdict to the fetch.
  return problem->is(desktop::Problem::no_calendars) ? Access::denied : Access::no_answer;
}

std::atomic<bool> calendar_store_changed{false};
std::atomic<bool> calendar_answered_late{false};

void remove_change_observer() {
  t_watcher.reset();
}

std::expected<SlotFetchResult, FetchFailure> read_events(std::int64_t now_ms) {
  // Watching starts before the read, so a change made during the read is not missed. A watcher that
  // cannot start, or could not watch a calendar, leaves the regular reads; the next read tries again.
  if (t_watcher && t_watcher->failed()) t_watcher.reset();
  if (!t_watcher)
    if (auto started = desktop::ChangeWatcher::start([] {
          calendar_store_changed = true;
          refresh_wake().wake();
        }))
      t_watcher = std::move(*started);
  // A calendar that answers after the read went on without it is read at once then.
  auto events = desktop::read_events(now_ms - kWindowBackMs, now_ms + kWindowAheadMs, now_ms,
                                     [] {
                                       calendar_answered_late = true;
                                       refresh_wake().wake();
                                     });
  if (!events) {
    // Only this problem sets authorization_lost, on which the manager clears the slot's meetings
    // and removes the consent file.
    if (events.error().is(desktop::Problem::no_calendars)) {
      remove_change_observer();
      return std::unexpected(
          FetchFailure{Failure(uncoded, std::string(kAccessOff)), std::nullopt, /*authorization_lost=*/true});
    }
    // The service stopped answering: a passing failure, the meetings already read stay.
    return std::unexpected(
        FetchFailure{Failure(uncoded, "the desktop calendar service did not answer: " + events.error().message()), std::nullopt});
  }
  // A partial read still delivers its meetings; the problem set below travels with them, and
  // fetch_slot stores the meetings while marking the slot as failing.
  SlotFetchResult result = convert_events(events->events, now_ms);
  // A calendar too large to read is said before one that did not answer: waiting would not change it.
  if (events->too_large) {
    result.problem = base::sentence(kTooLarge, *events->too_large, desktop::kMostRepeatingEvents);
  } else if (events->not_answered) {
    result.problem = base::sentence(kCheckFailed, *events->not_answered);
  }
  return result;
}

SlotFetchResult convert_events(const std::vector<desktop::Event>& events, std::int64_t now_ms) {
  SlotFetchResult result;
  for (const desktop::Event& event : events) {
    const bool declined =
        std::any_of(event.attendees.begin(), event.attendees.end(),
                    [](const desktop::Participant& a) { return a.is_current_user && a.response == 3; });
    // Tested before the other filters, so a declined event leaves its exclusion keys even when it
    // is all-day, over or without a link.
    if (event.cancelled || declined) {
      for (std::string& key : identity_keys(event.external_id, join_link_of(event), event.start_ms))
        result.excluded_keys.push_back(std::move(key));
      continue;
    }
    // The window reaches 12 hours back to catch meetings still running: one that began 3 hours ago
    // and ends in 10 minutes stays, one ending exactly at now_ms goes.
    if (event.all_day || event.end_ms <= now_ms || base::is_blank(event.event_id)) continue;
    auto join = join_link_of(event);
    if (!join) continue;  // a calendar entry without an online meeting is not a meeting here
    const bool has_external = event.external_id && !base::is_blank(*event.external_id);
    const std::string& id = has_external ? *event.external_id : event.event_id;
    CalendarMeeting meeting;
    // The start time is part of the key because occurrences of a repeating event can share an id:
    // id "abc" starting at 1000 is digested as "eventkit:abc:1000".
    meeting.key = digest_key(fmt::format("eventkit:{}:{}", id, event.start_ms));
    meeting.title = meeting_title(event.title);
    meeting.start_ms = event.start_ms;
    meeting.end_ms = event.end_ms;
    if (event.notes) meeting.description = text_from_html(*event.notes);
    meeting.participants = participants_of(event);
    meeting.identity_keys =
        identity_keys(has_external ? event.external_id : std::nullopt, join, event.start_ms);
    meeting.join_url = join;
    meeting.series = event.event_id;
    meeting.join_available = true;
    meeting.slot = kLocalSlot;
    result.events.push_back(std::move(meeting));
  }
  for (const desktop::Event& event : events) {
    // The first event that names the user settles it, and within an event the attendees go before
    // the organizer. Declined and cancelled events are searched too.
    if (result.self_name) break;
    for (const desktop::Participant& attendee : event.attendees) {
      if (attendee.is_current_user && attendee.name) {
        result.self_name = truncate_chars(*attendee.name, kSelfNameLimit);
        break;
      }
    }
    if (!result.self_name && event.organizer && event.organizer->is_current_user && event.organizer->name)
      result.self_name = truncate_chars(*event.organizer->name, kSelfNameLimit);
  }
  auto add_address = [&](const desktop::Participant& person) {
    if (!person.is_current_user) return;
    auto address = lower_address(person.url);
    if (address && std::find(result.self_addresses.begin(), result.self_addresses.end(), *address) ==
                       result.self_addresses.end())
      result.self_addresses.push_back(std::move(*address));
  };
  for (const desktop::Event& event : events) {
    for (const desktop::Participant& attendee : event.attendees) add_address(attendee);
    if (event.organizer) add_address(*event.organizer);
  }
  return result;
}

}  // namespace corvalune::calendar::mac_calendar
