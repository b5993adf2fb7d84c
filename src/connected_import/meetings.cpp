/*
 * Finds meetings in arbitrary JSON and writes a chosen one to the store as a finished recording.
 * collect_meetings walks each record and takes an object with both a title and an identifier as a
 * meeting, with its start, participants and a digest of the whole object. That digest is the
 * fingerprint save_imported_meeting keeps in the settings table, where stored_fingerprints reads
 * it back for comparison with a later listing. Saving takes the write gate first, then checks for
 * an open recording, then does its inserts and updates in one immediate transaction, whose
 * failures are turned into sentences after it has ended.
 */
#include "connected_import/meetings.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/date_time.h"
#include "base/ignore_failure.h"
#include "base/json.h"
#include "base/sha256.h"
#include "base/text.h"
#include "store/recording_types.h"
#include "store/sql.h"
#include "store/store_handle.h"

namespace corvalune::connected_import {
namespace {

// Arrays and objects each use up a level, the record itself being level 0. In {"meetings": [{…}]}
// the meeting sits at level 2; values at level 7 or deeper are not looked at.
constexpr int kDeepestMeeting = 7;
// Counts the entries looked at in a list, blank and repeated ones included, not the participants
// kept.
constexpr std::size_t kMostParticipants = 64;
// The order is the preference: first_text stops at the earliest of these keys that holds a string.
constexpr std::array kTitleKeys = {"title",        "name",       "subject",     "meeting_title",
                                   "meetingTitle", "meeting_name", "meetingName", "topic"};
constexpr std::array kIdentifierKeys = {"id",         "meeting_id", "meetingId", "document_id", "documentId",
                                        "note_id",    "noteId",     "transcript_id", "uuid"};
// Start times come before the plain date and the creation time, which serve only when none of the
// earlier keys holds a readable time.
constexpr std::array kStartKeys = {"start_time", "startTime", "start",     "started_at", "startedAt",
                                   "start_at",   "startAt",   "scheduled_start", "scheduledStart", "meeting_start",
                                   "date",       "created_at", "createdAt", "timestamp", "dateString"};
constexpr std::array kEventKeys = {"google_calendar_event", "calendar_event", "event"};
constexpr std::array kParticipantListKeys = {"attendees", "participants", "people", "invitees"};
constexpr std::array kParticipantNameKeys = {"name", "display_name", "displayName", "full_name", "fullName"};
constexpr std::array kParticipantEmailKeys = {"email", "email_address", "emailAddress"};

// The limit counts code points, not bytes, so a cut never splits a multi-byte character. Text
// within the limit comes back byte for byte.
std::string first_scalars(std::string_view text, std::size_t limit) {
  std::u32string scalars = base::decode_utf8(text);
  if (scalars.size() <= limit) return std::string(text);
  scalars.resize(limit);
  return base::encode_utf8(scalars);
}

// Gives the trimmed text of the first key that holds a string, even when that text is empty:
// {"title": " ", "name": "Standup"} gives "". Callers therefore check for emptiness themselves.
// Values of other types are passed over.
template <std::size_t N>
std::optional<std::string> first_text(const nlohmann::json& object, const std::array<const char*, N>& keys) {
  for (const char* key : keys) {
    auto found = object.find(key);
    if (found != object.end() && found->is_string()) return std::string(base::trim(found->get_ref<const std::string&>()));
  }
  return std::nullopt;
}

// Unlike first_text, a blank string here lets the next key have its turn. Numbers become their
// JSON text, so 42 and "42" name the same meeting.
std::optional<std::string> identifier_of(const nlohmann::json& object) {
  for (const char* key : kIdentifierKeys) {
    auto found = object.find(key);
    if (found == object.end()) continue;
    if (found->is_string()) {
      const std::string_view trimmed = base::trim(found->get_ref<const std::string&>());
      if (!trimmed.empty()) return std::string(trimmed);
    } else if (found->is_number_integer()) {
      return found->dump();
    } else if (found->is_number_float()) {
      // The JSON library writes NaN and infinities as "null", which would give unrelated meetings
      // one shared identifier.
      if (std::isfinite(found->get<double>())) return found->dump();
    }
  }
  return std::nullopt;
}

// A key whose value is no readable time does not end the search. The record's own keys are tried
// first, then the "start" of a nested calendar event.
std::optional<std::int64_t> start_of(const nlohmann::json& object) {
  for (const char* key : kStartKeys) {
    auto found = object.find(key);
    if (found == object.end()) continue;
    if (auto time = parse_meeting_time(*found)) return time;
  }
  for (const char* key : kEventKeys) {
    auto event = object.find(key);
    if (event == object.end() || !event->is_object()) continue;
    auto start = event->find("start");
    if (start == event->end()) continue;
    if (auto time = parse_meeting_time(*start)) return time;
    // Calendar events often wrap the time: {"start": {"dateTime": …}} for a timed event, {"date":
    // …} for one lasting all day. The exact time is tried before the day.
    if (start->is_object()) {
      for (const char* inner : {"dateTime", "date"}) {
        auto found = start->find(inner);
        if (found == start->end()) continue;
        if (auto time = parse_meeting_time(*found)) return time;
      }
    }
  }
  return std::nullopt;
}

// Only the first key that holds an array is used, even when nothing in it is kept; later lists are
// not merged in.
std::vector<std::string> participants_of(const nlohmann::json& object) {
  std::vector<std::string> participants;
  for (const char* key : kParticipantListKeys) {
    auto list = object.find(key);
    if (list == object.end() || !list->is_array()) continue;
    std::size_t looked = 0;
    for (const auto& element : *list) {
      // The increment comes after the comparison, so entries 0 to 63 are read and the 65th ends
      // the loop.
      if (looked++ == kMostParticipants) break;
      std::optional<std::string> participant;
      if (element.is_string()) {
        const std::string_view trimmed = base::trim(element.get_ref<const std::string&>());
        if (!trimmed.empty()) participant = std::string(trimmed);
      } else if (element.is_object()) {
        auto name = first_text(element, kParticipantNameKeys);
        auto email = first_text(element, kParticipantEmailKeys);
        // first_text can return an empty text; dropping it here keeps a lone separator out of the
        // joined form.
        if (name && name->empty()) name.reset();
        if (email && email->empty()) email.reset();
        if (name && email) participant = fmt::format("{} · {}", *name, *email);
        else if (name) participant = name;
        else if (email) participant = email;
      }
      if (!participant) continue;
      // Cut before the search for duplicates, so two entries that differ only past the 160th
      // character count as one.
      std::string kept = first_scalars(*participant, 160);
      if (std::find(participants.begin(), participants.end(), kept) == participants.end())
        participants.push_back(std::move(kept));
    }
    break;
  }
  return participants;
}

// An object with a title and an identifier is taken whole and not searched further, so titled
// items inside a meeting do not become meetings. Any other object is treated as a wrapper and its
// members are walked.
void walk_meetings(const nlohmann::json& value, std::vector<ImportedMeeting>& found,
                   std::unordered_set<std::string>& seen, int depth) {
  if (depth >= kDeepestMeeting) return;
  if (value.is_array()) {
    for (const auto& element : value) walk_meetings(element, found, seen, depth + 1);
    return;
  }
  if (!value.is_object()) return;
  auto title = first_text(value, kTitleKeys);
  auto identifier = identifier_of(value);
  if (title && !title->empty() && identifier) {
    // The first record with an identifier wins; a later one is dropped together with whatever it
    // contains.
    if (!seen.insert(*identifier).second) return;
    base::Sha256 digest;
    // The digest covers the full record, so a change in a field that is not imported also changes
    // the fingerprint. The JSON library keeps members sorted by name, so their order in the
    // listing has no effect.
    digest.update(base::json::to_compact_string(value));
    found.push_back({start_of(value), std::move(*identifier), first_scalars(*title, 120), participants_of(value),
                     base::to_hex(digest.finish())});
    return;
  }
  for (const auto& member : value.items()) walk_meetings(member.value(), found, seen, depth + 1);
}

// A settings key is this text followed by the import digest. Saving and stored_fingerprints both
// build on it, so changing it orphans the fingerprints already stored.
constexpr std::string_view kFingerprintKey = "connected_import.fingerprint.";

}  // namespace

// The returned map is keyed by the full digest, `digest_prefix` included. The prefix is compared
// with substr and not LIKE, so "%" and "_" in it stand for themselves and case matters.
Result<std::unordered_map<std::string, std::string>> stored_fingerprints(store::StoreHandle& store,
                                                                         std::string_view digest_prefix) {
  auto db = TRY(store.connection());
  auto query = TRY(db->prepare("SELECT substr(key, ?2), value FROM settings WHERE substr(key, 1, ?3) = ?1"));
  const std::string prefix = std::string(kFingerprintKey) + std::string(digest_prefix);
  // SQLite's substr counts from 1: the settings prefix is 29 characters long, so the digest starts
  // at 30.
  TRY(query.bind_all(prefix, static_cast<std::int64_t>(kFingerprintKey.size() + 1), static_cast<std::int64_t>(prefix.size())));
  std::unordered_map<std::string, std::string> found;
  while (TRY(query.step())) found.emplace(query.column_text(0), query.column_text(1));
  return found;
}

// One set of seen identifiers serves all records, so a meeting repeated in a later record is also
// dropped.
std::vector<ImportedMeeting> collect_meetings(std::span<const nlohmann::json> records) {
  std::vector<ImportedMeeting> found;
  std::unordered_set<std::string> seen;
  for (const nlohmann::json& record : records) walk_meetings(record, found, seen, 0);
  return found;
}

std::optional<std::int64_t> parse_meeting_time(const nlohmann::json& value) {
  if (value.is_string()) {
    const std::string_view text = base::trim(value.get_ref<const std::string&>());
    // The form with an offset is tried first; only text without one falls through to the reading
    // as UTC.
    auto time = base::parse_rfc3339(text, "Tt ");
    if (!time) time = base::parse_date_time(text, "T ");
    if (time) return time->unix_seconds;
    // Noon keeps the calendar day the same in most time zones. Day 1 after the epoch gives 86400 +
    // 43200 = 129600.
    if (auto day = base::parse_date(text)) return *day * 86400 + 12 * 3600;
    return std::nullopt;
  }
  if (value.is_number()) {
    const double x = value.get<double>();
    // The bound comes before the casts, since converting a double outside the range of a 64-bit
    // integer is undefined.
    if (!std::isfinite(x) || x > 9e18) return std::nullopt;
    // Size tells the unit: 1700000000000 is read as milliseconds and gives 1700000000, while
    // 1700000000 is taken as seconds. Numbers up to 1e9, such as a duration or 20250304, are no
    // time.
    if (x > 1e12) return static_cast<std::int64_t>(x / 1000);
    if (x > 1e9) return static_cast<std::int64_t>(x);
  }
  return std::nullopt;
}

store::LinkedMeeting meeting_link(const std::string& digest, const ImportedMeeting& meeting) {
  return store::LinkedMeeting{
      .key = digest, .title = meeting.title, .agenda = std::nullopt, .participants = meeting.participants};
}

// Index 1 and any index not listed give "granola". The text goes into the session's origin column
// and selects the label in origin_label.
std::string_view origin_text(int origin_index) {
  switch (origin_index) {
    case 0: return "otter";
    case 2: return "fireflies";
    default: return "granola";
  }
}

std::optional<std::string> origin_label(std::string_view origin) {
  if (origin == "otter") return std::string("Otter.ai");
  if (origin == "granola") return std::string("Granola");
  if (origin == "fireflies") return std::string("Fireflies.ai");
  return std::nullopt;
}

// The prefix is cut off so the rest compares with ImportedMeeting::identifier: with prefix "a:",
// the digests "a:7" and "b:7" give just "7".
std::unordered_set<std::string> known_meeting_ids(std::span<const std::string> digests, std::string_view prefix) {
  std::unordered_set<std::string> known;
  for (const std::string& digest : digests)
    if (digest.starts_with(prefix)) known.insert(digest.substr(prefix.size()));
  return known;
}

void drop_known_meetings(std::vector<ImportedMeeting>& meetings, const std::unordered_set<std::string>& known) {
  std::erase_if(meetings, [&](const ImportedMeeting& meeting) { return known.contains(meeting.identifier); });
}

Result<SavedImport, SaveError> save_imported_meeting(store::StoreHandle& store, std::string_view title,
                                                     const transcript_import::ImportedTranscript& transcript,
                                                     int origin_index, const std::string& digest,
                                                     std::int64_t started_at,
                                                     const std::optional<store::LinkedMeeting>& link,
                                                     const std::string& fingerprint, bool replace) {
  // Trimmed before the cut, so leading spaces do not use up the 120 characters.
  const std::string name = first_scalars(base::trim(title), 120);
  if (name.empty()) return fail(uncoded, std::string("The imported recording needs a name."));
  // Held until the function returns, so it spans both the check for an open recording and the
  // transaction.
  auto gate = TRY(store.write_gate());
  // A replaced recording's rows are deleted: an import's rows still waiting for the index go in first.
  TRY(store.finish_full_text(gate));
  auto db = TRY(store.connection());
  if (store.in_progress().recording.with_locked([](const std::optional<std::int64_t>& open) { return open.has_value(); }))
    return fail(SaveRefusal::recording_open, std::string(kRecordingStillOpen));
  const std::string_view origin = origin_text(origin_index);
  std::int64_t recording = 0;
  std::size_t saved_rows = 0;
  // `already` and `saving_failed` carry the cause out of the transaction, whose own error cannot
  // tell these cases apart.
  std::optional<std::string> already;
  std::optional<Failure> saving_failed;
  auto saved = store::in_immediate_transaction(*db, [&]() -> Result<void> {
    std::optional<std::int64_t> kept;
    // With `replace` but no recording under the digest, `kept` stays empty and the meeting is
    // inserted as new.
    if (replace) {
      auto existing = TRY(db->prepare("SELECT id FROM sessions WHERE import_digest = ?1"));
      TRY(existing.bind(1, digest));
      if (TRY(existing.step())) kept = existing.column_int64(0);
    }
    if (kept) {
      // The meeting changed at its source: the same recording takes its new title, start and words.
      recording = *kept;
      // The row keeps its id, origin, digest and labels, so whatever refers to the recording still
      // finds it.
      auto update = TRY(db->prepare("UPDATE sessions SET title = ?2, started_at = ?3 WHERE id = ?1"));
      TRY(update.bind_all(recording, name, started_at));
      TRY(update.execute());
      // The new utterances are numbered from 0 again, so the old ones must go before the inserts
      // below.
      TRY(store::execute_with_id(*db, "DELETE FROM utterances WHERE session_id = ?1", recording));
    } else {
      {
        auto existing = TRY(db->prepare("SELECT COALESCE(title, '') FROM sessions WHERE import_digest = ?1"));
        TRY(existing.bind(1, digest));
        if (TRY(existing.step())) {
          const std::string stored(base::trim(existing.column_text(0)));
          already = stored.empty() ? std::string("Untitled recording") : stored;
          // This text only makes the transaction fail; the caller gets the sentence built from
          // `already` below.
          return fail(uncoded, std::string("already imported"));
        }
      }
      auto insert = TRY(db->prepare("INSERT INTO sessions(started_at, title, origin, import_digest) VALUES (?1, ?2, ?3, ?4)"));
      TRY(insert.bind_all(started_at, name, origin, digest));
      TRY(insert.execute());
      // Read before the label is inserted, because another insert on this connection could change
      // the value.
      recording = db->last_insert_rowid();
      if (auto label = origin_label(origin)) {
        // A label that cannot be written is reported on stderr and does not undo the import.
        auto labelled = [&]() -> Result<void> {
          auto statement = TRY(db->prepare("INSERT OR IGNORE INTO session_labels(session_id, label) VALUES (?1, ?2)"));
          TRY(statement.bind_all(recording, *label));
          TRY(statement.execute());
          return ok();
        }();
        if (!labelled)
          fmt::print(stderr, "[corvalune] the imported transcript was not labelled: {}\n",
                     labelled.error().text());
      }
    }
    // A lambda of its own, so a failure while writing utterances can be told from other store
    // errors and worded as a failed save.
    auto utterances = [&]() -> Result<void> {
      auto row = TRY(db->prepare(
          "INSERT INTO utterances(session_id,idx,stable_id,source,start_ms,end_ms,ts,speaker,text) "
          "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)"));
      // Times are kept within what a recording can hold, as a history import's are: a segment that
      // starts past the latest recording time is left out, and an end past it is cut there.
      const std::int64_t latest_ms =
          store::latest_offset_ms(std::clamp<std::int64_t>(started_at, 0, store::kLatestRecordingTime));
      std::int64_t index = 0;
      for (const auto& segment : transcript.segments) {
        // Ends the loop instead of skipping one segment, so the segments are expected in order of
        // start.
        if (segment.start_ms > latest_ms) break;
        const std::int64_t end_ms = std::min(segment.end_ms, latest_ms);
        row.reset();
        // `ts` is in whole seconds: a start at 1000 with a segment at 2500 ms gives 1002. The
        // speaker's own words are filed under "microphone", all others under "system".
        TRY(row.bind_all(recording, index, fmt::format("import:{}", index), segment.is_self ? "microphone" : "system",
                         segment.start_ms, end_ms, started_at + segment.start_ms / 1000, segment.speaker,
                         segment.text));
        TRY(row.execute());
        ++index;
      }
      saved_rows = static_cast<std::size_t>(index);
      return ok();
    }();
    if (!utterances) {
      saving_failed = utterances.error();
      return fail(utterances.error());
    }
    if (link)
      base::ignore_failure(store::attach_calendar_event(*db, recording, *link),
                           "an imported recording without its meeting link is still whole");
    // Runs after the utterances are in, since the end is read from them and rounded up to a full
    // second: 61001 ms gives 62, 61000 ms gives 61. Without utterances the recording ends when it
    // starts.
    auto end = TRY(db->prepare(
        "UPDATE sessions SET ended_at = started_at + COALESCE((SELECT (MAX(end_ms) + 999) / 1000 FROM utterances "
        "WHERE session_id = ?1), 0), updated_at = ?2 WHERE id = ?1"));
    TRY(end.bind_all(recording, base::clock().unix_seconds()));
    TRY(end.execute());
    // Written in the same transaction as the words, so a fingerprint is never on record for a
    // version that was not saved. An empty one leaves any earlier entry as it is.
    if (!fingerprint.empty()) {
      auto remember = TRY(db->prepare("INSERT OR REPLACE INTO settings(key, value) VALUES (?1, ?2)"));
      TRY(remember.bind_all(std::string(kFingerprintKey) + digest, fingerprint));
      TRY(remember.execute());
    }
    return ok();
  });
  if (!saved) {
    if (already)
      return fail(SaveRefusal::already_imported, base::sentence(kAlreadyImported, *already));
    // The store's own sentence, when it said one, goes inside so the page translates the reason too.
    if (saving_failed) return fail(uncoded, base::sentence(kSavingImportFailed, saving_failed->whole_sentence()));
    return fail(saved.error());
  }
  return SavedImport{recording, name, saved_rows};
}

}  // namespace corvalune::connected_import
