#pragma once
// The inputs of a briefing: the upcoming meeting as briefings see it, the earlier recordings that may
// belong to its series, the participant rosters built from email addresses, the rule that picks the
// earlier series continuing the meeting, the meeting's stamp and the fingerprint of every input. Nothing
// here calls the model.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvalune::store {
class StoreHandle;
}
namespace corvalune::calendar {
class CalendarManager;
}

namespace corvalune::meeting_continuity {

struct BriefingMeeting {
  std::string key = {};
  std::string title = {};
  std::string description = {};
  std::vector<std::string> participants = {};  // display labels, calendar order
  std::vector<std::optional<std::string>> participant_emails = {};
  std::vector<std::string> self_emails = {};
  std::int64_t start_ms = 0;
  bool operator==(const BriefingMeeting&) const = default;
};

struct BriefingCandidate {
  std::string key = {};
  std::string title = {};
  std::string description = {};
  std::vector<std::string> participants = {};
  std::optional<std::string> summary = {};
  std::int64_t id = 0;
  std::int64_t started_at = 0;
  std::int64_t ended_at = 0;
  std::int64_t revision = 0;
  bool operator==(const BriefingCandidate&) const = default;
};

// Normalized addresses in byte order, each once.
using Roster = std::set<std::string>;

struct ContinuityGroup {
  std::vector<std::int64_t> session_ids = {};
  std::string title = {};
  std::int64_t started_at = 0;
  std::uint64_t shared_participants = 0;
  std::uint64_t current_participants = 0;
  std::uint64_t previous_participants = 0;
  std::vector<BriefingCandidate> members = {};
};

inline constexpr std::size_t kMostRosterEntries = 49;
inline constexpr std::size_t kMostGroups = 4;
inline constexpr std::int64_t kCandidateLimit = 1000;

// Every merged meeting of a connected calendar, in the calendar's order; empty when the calendar is not
// connected or its lock is poisoned.
std::vector<BriefingMeeting> briefing_meetings(calendar::CalendarManager& calendar);

// Finished recordings linked to another calendar meeting, started and ended before `meeting` starts,
// with at least one utterance; newest first.
Result<std::vector<BriefingCandidate>> load_candidates(store::StoreHandle& store, const BriefingMeeting& meeting);

std::optional<std::string> normalize_email(std::string_view text);
Roster own_roster(const std::vector<std::string>& addresses);
std::optional<Roster> non_owner_roster(const std::vector<std::string>& entries, const Roster& own);
// The meeting's roster: none when a participant has no address.
std::optional<Roster> meeting_roster(const BriefingMeeting& meeting, const Roster& own);
// More than half of each roster shared (or both exactly the same single address); k is the shared count.
bool rosters_overlap(const Roster& a, const Roster& b, std::uint64_t* shared = nullptr);

// At most four earlier series continuing the meeting, newest first.
std::vector<ContinuityGroup> continuity_groups(const Roster& meeting, const Roster& own,
                                               const std::vector<BriefingCandidate>& candidates);

// [key, title, start_ms, description, participants] as compact JSON.
std::string context_stamp(const BriefingMeeting& meeting);

// SHA-256 (hex) of every input of one briefing; `purpose` is the upcoming-topic text.
Result<std::string> briefing_fingerprint(const BriefingMeeting& meeting,
                                         const std::vector<BriefingCandidate>& candidates,
                                         std::string_view model_identity, std::string_view language,
                                         std::string_view purpose);

}  // namespace corvalune::meeting_continuity
