#pragma once
// The snapshot every follow-up request about one meeting starts from: its title, its transcript as model
// sources, the follow-ups already known for it (stored items of linked workflow runs, then its inbox
// suggestions), and the fingerprint of all of that, so a writer can tell just before it writes whether
// the meeting moved on. Reads only; the caller holds the connection.

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "meeting_followups/records.h"

namespace corvalune::store {
class Connection;
}

namespace corvalune::meeting_followups {

inline constexpr std::string_view kMeetingTooLong =
    "This meeting is too long for one follow-up request. Focus on a smaller meeting first.";
inline constexpr std::string_view kTooManyFollowUps =
    "This meeting has too many saved follow-ups for one chat request.";

Result<FollowUpContext> load_meeting(store::Connection& db, std::int64_t recording);

}  // namespace corvalune::meeting_followups
