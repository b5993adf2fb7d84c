/*
 * Finds the calendar meeting that a detected call belongs to, and prefers no answer to a doubtful
 * one. Meetings are first narrowed by time and by an https join link, then by the Meet code when
 * an address is given, or by the platform's link form when it is not. In both cases a second
 * candidate makes the result empty.
 */
#include "calendar/detected_match.h"

#include <limits>

#include "base/text.h"
#include "calendar/links.h"

namespace corvalune::calendar {
namespace {

// Fifteen minutes: 15 * 60 * 1000.
constexpr std::int64_t kWindowAheadMs = 900000;
constexpr std::string_view kMeetHost = "meet.google.com";
constexpr std::string_view kZoomHost = "zoom.us";
constexpr std::string_view kTeamsHost = "teams.microsoft.com";

// With now_ms at 1000000 the latest start is 1900000, itself included, while a meeting ending
// exactly at 1000000 is already over. A start in the past has no limit as long as the end is
// ahead. Near the largest integer the sum is capped, since signed overflow is undefined.
bool in_window(const CalendarMeeting& meeting, std::int64_t now_ms) {
  const std::int64_t latest_start = now_ms > std::numeric_limits<std::int64_t>::max() - kWindowAheadMs
                                        ? std::numeric_limits<std::int64_t>::max()
                                        : now_ms + kWindowAheadMs;
  return meeting.join_url && meeting.end_ms && *meeting.end_ms > now_ms && meeting.start_ms <= latest_start;
}

// Call only after in_window has passed: it dereferences join_url unchecked. The path is lowered so
// that "/J/" matches "/j/" and a Meet code compares equal to the lowered key.
std::optional<WebUrl> https_link(const CalendarMeeting& meeting) {
  auto url = parse_web_url(*meeting.join_url);
  if (!url || url->scheme != "https" || url->host.empty()) return std::nullopt;
  url->path = base::ascii_lower(url->path);
  return url;
}

// Three, four and three lower-case letters joined by hyphens, such as "abc-defg-hij"; the hyphens
// stand at indexes 3 and 8.
bool is_meet_code(std::string_view code) {
  if (code.size() != 12) return false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (i == 3 || i == 8) {
      if (code[i] != '-') return false;
    } else if (code[i] < 'a' || code[i] > 'z') {
      return false;
    }
  }
  return true;
}

bool platform_matches(const WebUrl& url, DetectedPlatform platform) {
  switch (platform) {
    case DetectedPlatform::zoom: {
      // A subdomain counts only if a dot precedes the suffix: "us02web.zoom.us" passes,
      // "notzoom.us" has a 't' there and fails. The size check comes first so that the index
      // cannot wrap below zero.
      const bool host =
          url.host == kZoomHost || (url.host.size() > kZoomHost.size() && url.host.ends_with(kZoomHost) &&
                                    url.host[url.host.size() - kZoomHost.size() - 1] == '.');
      return host && (url.path.starts_with("/j/") || url.path.starts_with("/s/"));
    }
    case DetectedPlatform::microsoft_teams:
      return url.host == kTeamsHost && url.path.starts_with("/l/meetup-join/");
    // Meet has no case here, so a Meet call without an address finds no candidates.
    default:
      return false;
  }
}

}  // namespace

std::vector<const CalendarMeeting*> calendar_events_in_window(const std::vector<CalendarMeeting>& meetings,
                                                              std::int64_t now_ms,
                                                              DetectedPlatform platform) {
  // The pointers lead into the caller's list and hold only while that list is neither changed nor
  // destroyed.
  std::vector<const CalendarMeeting*> out;
  for (const CalendarMeeting& meeting : meetings) {
    if (!in_window(meeting, now_ms)) continue;
    if (auto url = https_link(meeting); url && platform_matches(*url, platform)) out.push_back(&meeting);
  }
  return out;
}

std::optional<CalendarMeeting> match_calendar_event(const std::vector<CalendarMeeting>& meetings,
                                                    std::int64_t now_ms, std::string_view key) {
  const std::string wanted = base::ascii_lower(key);
  if (wanted.size() != 12) return std::nullopt;
  const CalendarMeeting* found = nullptr;
  for (const CalendarMeeting& meeting : meetings) {
    if (!in_window(meeting, now_ms)) continue;
    auto url = https_link(meeting);
    if (!url || url->host != kMeetHost) continue;
    std::string_view path = url->path;
    path.remove_prefix(1);
    const std::string_view code = path.substr(0, path.find('/'));
    if (!is_meet_code(code) || code != wanted) continue;
    if (found) return std::nullopt;  // two candidates: no match
    found = &meeting;
  }
  return found ? std::optional<CalendarMeeting>(*found) : std::nullopt;
}

std::optional<CalendarMeeting> meeting_for_detected(const std::vector<CalendarMeeting>& meetings,
                                                    std::int64_t now_ms,
                                                    const std::optional<std::string>& address,
                                                    DetectedPlatform platform) {
  // An address decides alone: when it matches nothing, the platform's candidates are not tried.
  if (address) return match_calendar_event(meetings, now_ms, *address);
  const auto candidates = calendar_events_in_window(meetings, now_ms, platform);
  if (candidates.size() != 1) return std::nullopt;
  return *candidates.front();
}

}  // namespace corvalune::calendar
