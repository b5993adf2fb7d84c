#pragma once
// The Outlook calendar slot's read through Microsoft Graph: the calendar's owner (while the slot has no
// account), one page of the calendar view of the next 14 days in UTC, the reply records, and their
// conversion into meetings and exclusions. Throttling replies carry the server's retry delay.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "calendar/remote.h"
#include "calendar/state.h"

namespace corvalune::calendar::microsoft {

struct EmailAddress {
  std::optional<std::string> name;
  std::optional<std::string> address;
};
struct GraphTime {
  std::optional<std::string> date_time;
  std::optional<std::string> time_zone;
};
struct GraphAttendee {
  std::optional<std::string> type;
  std::optional<std::string> response;
  std::optional<EmailAddress> email_address;
};
struct GraphEvent {
  std::optional<std::string> id;
  std::optional<std::string> ical_uid;
  std::optional<std::string> subject;
  std::optional<GraphTime> start;
  std::optional<GraphTime> end;
  bool is_all_day = false;
  bool is_cancelled = false;
  bool is_organizer = false;
  std::optional<std::string> join_url;
  std::optional<EmailAddress> organizer;
  std::vector<GraphAttendee> attendees;
  std::optional<std::string> body_content;
  std::optional<std::string> location;
  std::vector<std::string> locations;  // their display names (absent ones left out)
  std::optional<std::string> response;
  std::optional<std::string> show_as;
  std::optional<std::string> type;
};

inline constexpr std::size_t kMaxViewBytes = 4'194'304;
inline constexpr std::size_t kMaxOwnerBytes = 16'384;
inline constexpr std::string_view kPreferHeader = R"(outlook.timezone="UTC", IdType="ImmutableId")";
inline constexpr std::string_view kExpired = "Microsoft authorization expired; reconnect if this continues.";
inline constexpr std::string_view kPermission =
    "Outlook Calendar permission was not granted · connect again and allow Corvalune to read your calendar.";
inline constexpr std::string_view kNoCalendar = "This Microsoft account has no Outlook calendar Corvalune can read.";

Result<std::vector<GraphEvent>> read_calendar_view(std::string_view body);
// The owner's address record (none when the reply has no owner).
Result<std::optional<EmailAddress>> read_calendar_owner(std::string_view body);

// A UTC time in Unix milliseconds when `timeZone` is UTC (any letter case) and `dateTime` reads.
std::optional<std::int64_t> parse_time(const GraphTime& time);
std::optional<std::string> join_link(const GraphEvent& event);
// The failure of a refused Graph request: its text, and a lost authorization when the calendar permission
// is no longer granted.
FetchFailure refused_failure(int status, std::string_view body);
// Seconds of a Retry-After header, or 30 when it is absent or not a plain number.
std::chrono::seconds retry_after(const std::optional<std::string>& header);

// Trimmed, lower-cased, holding "@", no control character, at most 254 bytes.
std::optional<std::string> email_candidate(std::string_view text);

// The conversion of one page (also what the fuzz target drives).
SlotFetchResult convert_events(const std::vector<GraphEvent>& events, std::int64_t now_ms,
                               std::vector<std::string> self_addresses,
                               const std::optional<std::string>& owner_address,
                               const std::optional<std::string>& owner_name);

std::expected<SlotFetchResult, FetchFailure> read_events(const Remote& remote, const std::string& access_token,
                                                         std::int64_t now_ms, bool need_owner,
                                                         std::vector<std::string> self_addresses);

}  // namespace corvalune::calendar::microsoft
