// The web calendars' provider replies: the first byte picks the reader (Google's events list, Graph's
// calendar view, its calendar owner, a refused Graph request's body, a Retry-After header, an ID token's
// payload, a provider time) and the rest is the reply. Meetings that come out must be what the calendar
// promises: a 43-character key, an https join link, at most 50 participants and a bounded title.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/date_time.h"
#include "calendar/google_calendar.h"
#include "calendar/outlook_calendar.h"
#include "calendar/remote.h"
#include "calendar/web_sign_in.h"

namespace {

constexpr std::int64_t kNow = 1'800'000'000'000;

void check(const corvalune::calendar::SlotFetchResult& result) {
  for (const auto& meeting : result.events) {
    if (meeting.key.size() != 43 || !meeting.join_url || !meeting.join_url->starts_with("https://") ||
        meeting.participants.size() > 50 || meeting.title.empty() || meeting.title.size() > 120 * 4 + 3)
      __builtin_trap();
    if (meeting.end_ms && *meeting.end_ms <= kNow) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace calendar = corvalune::calendar;
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 7) {
    case 0:
      if (auto events = calendar::google::read_events_response(body)) {
        calendar::SlotFetchResult result;
        result.events = calendar::google::collect_meetings(*events, kNow);
        result.excluded_keys = calendar::google::collect_excluded_keys(*events);
        (void)calendar::google::self_attendee_email(*events);
        (void)calendar::google::self_attendee_name(*events);
        check(result);
      }
      break;
    case 1:
      if (auto events = calendar::microsoft::read_calendar_view(body))
        check(calendar::microsoft::convert_events(*events, kNow, {"me@example.org"}, std::string("owner@example.org"),
                                                  std::nullopt));
      break;
    case 2:
      (void)calendar::microsoft::read_calendar_owner(body);
      break;
    case 3: {
      const calendar::FetchFailure failure = calendar::microsoft::refused_failure(400 + static_cast<int>(size % 200), body);
      if (failure.failure.text().empty() || failure.permission_missing != failure.authorization_lost) __builtin_trap();
      break;
    }
    case 4:
      if (calendar::microsoft::retry_after(std::string(body)).count() < 0) __builtin_trap();
      break;
    case 5: {
      const std::string token = "e30." + corvalune::base::base64url_encode(body) + ".";
      if (auto claims = corvalune::calendar::microsoft_auth::decode_id_token(token, "client"))
        for (const auto& address : claims->addresses)
          if (address.find('@') == std::string::npos || address.size() > 254) __builtin_trap();
      break;
    }
    default:
      if (const auto time = corvalune::base::parse_rfc3339(body, "Tt "); time && time->nanos >= 1'000'000'000)
        __builtin_trap();
      (void)corvalune::base::parse_date_time(body, "T");
      break;
  }
  return 0;
}
