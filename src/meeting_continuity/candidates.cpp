/*
 * Gathers what a briefing is built from and decides which earlier recordings continue an upcoming
 * meeting. briefing_meetings copies meetings out under the calendar's lock, and one of them fixes
 * the time and key by which load_candidates filters the store. Addresses pass through
 * normalize_email into rosters; continuity_groups compares these and collects recordings by
 * calendar key, counting on the query's newest-first order. The stamp and the fingerprint turn the
 * same values into text that can be compared later.
 */
#include "meeting_continuity/candidates.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/sha256.h"
#include "base/text.h"
#include "calendar/manager.h"
#include "store/sqlite.h"
#include "store/store_handle.h"

namespace corvalune::meeting_continuity {
namespace {

// ?1 is the meeting's start in seconds, ?2 its key, ?3 the row limit. load_candidates reads
// columns by position, so the select list and its indexes must change together. The left join
// keeps a session without a version row, at revision 0; the id settles equal start times.
constexpr std::string_view kCandidateQuery =
    "SELECT s.id,s.calendar_key,COALESCE(s.calendar_title,s.title,''),COALESCE(s.calendar_agenda,''),"
    "COALESCE(s.calendar_participants,'[]'),s.started_at,s.ended_at,COALESCE(v.source_revision,0),s.summary "
    "FROM sessions s LEFT JOIN memory_session_versions v ON v.session_id=s.id WHERE s.calendar_key IS NOT NULL "
    "AND s.ended_at IS NOT NULL AND s.ended_at < ?1 AND s.started_at < ?1 AND s.calendar_key != ?2 AND "
    "EXISTS(SELECT 1 FROM utterances u WHERE u.session_id=s.id) ORDER BY s.started_at DESC,s.id DESC LIMIT ?3";

constexpr std::string_view kMiddleDot = "\xC2\xB7";
constexpr std::size_t kMostAddressBytes = 320;

// A participants column that is not a JSON array of texts becomes one empty entry, which never matches.
std::vector<std::string> candidate_participants(const std::string& stored) {
  auto parsed = base::json::parse(stored);
  // The empty text has no '@', so normalize_email refuses it and non_owner_roster gives none for
  // this recording.
  if (!parsed || !parsed->is_array()) return {std::string()};
  std::vector<std::string> names;
  for (const auto& item : *parsed) {
    if (!item.is_string()) return {std::string()};
    names.push_back(item.get<std::string>());
  }
  return names;
}

nlohmann::ordered_json email_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::vector<BriefingMeeting> briefing_meetings(calendar::CalendarManager& calendar) {
  auto built = calendar.state().with_locked([](calendar::CalendarState& state) {
    std::vector<BriefingMeeting> meetings;
    if (!state.connected) return meetings;
    // Own addresses are gathered from all upcoming meetings and slot accounts before the first
    // entry is built, so each entry carries the same full list, repeats included.
    std::vector<std::string> self;
    for (const auto& meeting : state.upcoming)
      for (const auto& participant : meeting.participants)
        if (participant.is_self && participant.email) self.push_back(*participant.email);
    for (const auto& slot : state.slots)
      if (slot.account) self.push_back(*slot.account);
    for (const auto& meeting : state.upcoming) {
      BriefingMeeting entry{.key = meeting.key,
                            .title = meeting.title,
                            .description = meeting.description.value_or(""),
                            .self_emails = self,
                            .start_ms = meeting.start_ms};
      for (const auto& participant : meeting.participants) {
        entry.participants.push_back(participant.label);
        entry.participant_emails.push_back(participant.email);
      }
      meetings.push_back(std::move(entry));
    }
    return meetings;
  });
  return built;
}

Result<std::vector<BriefingCandidate>> load_candidates(store::StoreHandle& store, const BriefingMeeting& meeting) {
  auto db = TRY(store.connection());
  auto query = TRY(db->prepare(kCandidateQuery));
  // Whole division drops the milliseconds: a start of 1700000000500 binds 1700000000, and a
  // recording that ended in that very second is left out because the query compares with <.
  TRY(query.bind_all(meeting.start_ms / 1000, meeting.key, kCandidateLimit));
  std::vector<BriefingCandidate> candidates;
  while (TRY(query.step())) {
    candidates.push_back(BriefingCandidate{.key = query.column_text(1),
                                           .title = query.column_text(2),
                                           .description = query.column_text(3),
                                           .participants = candidate_participants(query.column_text(4)),
                                           .summary = query.column_optional_text(8),
                                           .id = query.column_int64(0),
                                           .started_at = query.column_int64(5),
                                           .ended_at = query.column_int64(6),
                                           .revision = query.column_int64(7)});
  }
  return candidates;
}

std::optional<std::string> normalize_email(std::string_view text) {
  if (const auto dot = text.rfind(kMiddleDot); dot != std::string_view::npos)
    text = text.substr(dot + kMiddleDot.size());
  text = base::trim(text);
  const auto at = text.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 >= text.size()) return std::nullopt;
  const std::string_view domain = text.substr(at + 1);
  if (domain.find('.') == std::string_view::npos || domain.find('@') != std::string_view::npos) return std::nullopt;
  // Trimming has cleared the ends, so white space found here lies inside the address; decoding
  // first also catches the kinds outside ASCII.
  for (char32_t c : base::decode_utf8(text))
    if (base::is_white_space(c)) return std::nullopt;
  if (text.size() > kMostAddressBytes) return std::nullopt;
  if (text.find_first_of("<>\\/") != std::string_view::npos) return std::nullopt;
  return base::ascii_lower(text);
}

Roster own_roster(const std::vector<std::string>& addresses) {
  Roster roster;
  // An unreadable own address is skipped, whereas one in non_owner_roster voids the whole roster.
  for (const auto& address : addresses)
    if (auto normalized = normalize_email(address)) roster.insert(std::move(*normalized));
  return roster;
}

// All or nothing: more than 49 entries, one unreadable entry, or nobody but the owner gives none.
// The limit counts entries as given, before repeats and own addresses fall away.
std::optional<Roster> non_owner_roster(const std::vector<std::string>& entries, const Roster& own) {
  if (entries.size() > kMostRosterEntries) return std::nullopt;
  Roster roster;
  for (const auto& entry : entries) {
    auto normalized = normalize_email(entry);
    if (!normalized) return std::nullopt;
    if (!own.contains(*normalized)) roster.insert(std::move(*normalized));
  }
  if (roster.empty()) return std::nullopt;
  return roster;
}

std::optional<Roster> meeting_roster(const BriefingMeeting& meeting, const Roster& own) {
  std::vector<std::string> emails;
  for (const auto& email : meeting.participant_emails) {
    if (!email) return std::nullopt;
    emails.push_back(*email);
  }
  return non_owner_roster(emails, own);
}

// Sizes 3 and 3 with 2 shared pass (3 < 4); sizes 4 and 3 with 2 shared don't, since 4 < 4 is
// false. Outside the one-to-one case two shared addresses are the minimum, so sizes 1 and 2 never
// overlap. `shared` is filled in even when the answer is false.
bool rosters_overlap(const Roster& a, const Roster& b, std::uint64_t* shared) {
  std::uint64_t k = 0;
  for (const auto& address : a) k += b.contains(address) ? 1 : 0;
  if (shared) *shared = k;
  if (a.size() == 1 && b.size() == 1) return k == 1;
  return k >= 2 && a.size() < 2 * k && b.size() < 2 * k;
}

// The first candidate of a key whose roster overlaps opens the group, which then takes every
// candidate with that key, matching or not. Title and participant counts come from the opener,
// started_at from the first member. With members started at 300, 200 and 100 of which only 200
// matches, the counts describe 200 and started_at is 300.
std::vector<ContinuityGroup> continuity_groups(const Roster& meeting, const Roster& own,
                                               const std::vector<BriefingCandidate>& candidates) {
  std::vector<ContinuityGroup> groups;
  for (const auto& candidate : candidates) {
    const auto roster = non_owner_roster(candidate.participants, own);
    if (!roster) continue;
    std::uint64_t k = 0;
    if (!rosters_overlap(meeting, *roster, &k)) continue;
    const bool known = std::any_of(groups.begin(), groups.end(), [&](const ContinuityGroup& group) {
      return group.members.front().key == candidate.key;
    });
    if (known) continue;
    ContinuityGroup group{.title = candidate.title,
                          .shared_participants = k,
                          .current_participants = meeting.size(),
                          .previous_participants = roster->size()};
    for (const auto& member : candidates) {
      if (member.key != candidate.key) continue;
      group.members.push_back(member);
      group.session_ids.push_back(member.id);
    }
    group.started_at = group.members.front().started_at;
    groups.push_back(std::move(group));
  }
  // Groups were opened in the order of their matching recordings, which can differ from the order
  // of their newest ones, so sorting must come before the cut to four.
  std::stable_sort(groups.begin(), groups.end(), [](const ContinuityGroup& a, const ContinuityGroup& b) {
    return a.started_at > b.started_at;
  });
  if (groups.size() > kMostGroups) groups.resize(kMostGroups);
  return groups;
}

std::string context_stamp(const BriefingMeeting& meeting) {
  nlohmann::ordered_json stamp = nlohmann::ordered_json::array(
      {meeting.key, meeting.title, meeting.start_ms, meeting.description, meeting.participants});
  return base::json::to_compact_string(stamp);
}

// A change to any value, to the order of the candidates or to the layout written here changes the
// digest. ordered_json keeps members as inserted, so equal inputs give equal bytes.
Result<std::string> briefing_fingerprint(const BriefingMeeting& meeting,
                                         const std::vector<BriefingCandidate>& candidates,
                                         std::string_view model_identity, std::string_view language,
                                         std::string_view purpose) {
  nlohmann::ordered_json emails = nlohmann::ordered_json::array();
  for (const auto& email : meeting.participant_emails) emails.push_back(email_or_null(email));
  nlohmann::ordered_json meeting_object{{"key", meeting.key},
                                        {"title", meeting.title},
                                        {"start_ms", meeting.start_ms},
                                        {"description", meeting.description},
                                        {"participants", meeting.participants},
                                        {"participant_emails", std::move(emails)},
                                        {"self_emails", meeting.self_emails}};
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& candidate : candidates) {
    rows.push_back({{"id", candidate.id},
                    {"key", candidate.key},
                    {"title", candidate.title},
                    {"description", candidate.description},
                    {"participants", candidate.participants},
                    {"started_at", candidate.started_at},
                    {"ended_at", candidate.ended_at},
                    {"revision", candidate.revision},
                    {"summary", email_or_null(candidate.summary)}});
  }
  nlohmann::ordered_json text = nlohmann::ordered_json::array(
      {"continuity-v2", std::move(meeting_object), std::move(rows), model_identity, language, purpose});
  std::string written;
  try {
    // The strict handler throws on text that isn't valid UTF-8, and the catch makes that a
    // failure; replacing bad bytes could give different inputs one fingerprint.
    written = text.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const std::exception& error) {
    return fail(uncoded, std::string(error.what()));
  }
  base::Sha256 digest;
  digest.update(written);
  return base::to_hex(digest.finish());
}

}  // namespace corvalune::meeting_continuity
