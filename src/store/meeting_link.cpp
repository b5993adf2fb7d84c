/*
 * Writes a calendar meeting into a session row, by two routes that differ in how they treat the
 * title. One updates a given row and fills in only a missing title. The other looks up the
 * recording in progress and may also replace the title of the meeting linked before. With no
 * recording in progress it writes nothing to the database and leaves the meeting in the store's
 * pending slot.
 */
#include "store/meeting_link.h"

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/text.h"
#include "store/sqlite.h"
#include "store/store_handle.h"

namespace corvalune::store {
namespace {

// The meeting's columns as they are written: the title trimmed (none when blank) and the participants as
// a JSON array of texts.
struct MeetingColumns {
  std::optional<std::string> title;
  std::string participants;
};

Result<MeetingColumns> meeting_columns(const LinkedMeeting& meeting) {
  MeetingColumns columns;
  // dump() throws on text that is not valid UTF-8, so the exception becomes an error result here.
  try {
    columns.participants = nlohmann::json(meeting.participants).dump();
  } catch (const nlohmann::json::exception& error) {
    return fail(uncoded, std::string("encode meeting participants: ") + error.what());
  }
  if (std::string_view trimmed = base::trim(meeting.title); !trimmed.empty())
    columns.title = std::string(trimmed);
  return columns;
}

}  // namespace

Result<void> attach_calendar_event(Connection& db, std::int64_t recording_id, const LinkedMeeting& meeting) {
  const MeetingColumns columns = TRY(meeting_columns(meeting));
  // TRY returns from the lambda, not the function, so a failure in any of its steps gets the same
  // prefix below.
  auto run = [&]() -> Result<void> {
    auto statement = TRY(
        db.prepare("UPDATE sessions SET calendar_key = ?2, calendar_title = ?3, calendar_agenda = ?4, "
                   "calendar_participants = ?5, title = COALESCE(title, ?3), updated_at = ?6 WHERE id = ?1"));
    TRY(statement.bind_all(recording_id, meeting.key, columns.title, meeting.agenda, columns.participants,
                           base::clock().unix_seconds()));
    TRY(statement.execute());
    return ok();
  };
  if (auto result = run(); !result)
    return fail(uncoded, "attach the meeting to this recording: " + result.error().text());
  return ok();
}

Result<bool> attach_meeting_to_recording(StoreHandle& store, const LinkedMeeting& meeting,
                                         const std::string& replaced_title) {
  auto gate = TRY(store.write_gate());
  auto db = TRY(store.connection());
  const std::optional<std::int64_t> recording = store.recording_in_progress();
  if (!recording) {
    // The row does not exist yet: the store links the meeting when it creates it.
    auto slot = TRY(store.in_progress().pending_meeting.lock());
    *slot = meeting;
    return false;
  }
  const MeetingColumns columns = TRY(meeting_columns(meeting));
  auto run = [&]() -> Result<bool> {
    // The old title is read before the update overwrites it, since the result depends on it.
    auto read = TRY(db->prepare("SELECT title FROM sessions WHERE id = ?1"));
    TRY(read.bind_all(*recording));
    std::optional<std::string> present;
    if (TRY(read.step())) present = read.column_optional_text(0);
    // A blank meeting title binds NULL, so it clears a title equal to the replaced one.
    auto update = TRY(db->prepare(
        "UPDATE sessions SET calendar_key = ?2, calendar_title = ?3, calendar_agenda = ?4, "
        "calendar_participants = ?5, updated_at = ?6, "
        "title = CASE WHEN title IS NULL OR TRIM(title) = TRIM(?7) THEN ?3 ELSE title END WHERE id = ?1"));
    TRY(update.bind_all(*recording, meeting.key, columns.title, meeting.agenda, columns.participants,
                        base::clock().unix_seconds(), replaced_title));
    TRY(update.execute());
    // Mirrors the CASE above: with "Standup" replaced by "Review", a row titled "Standup" gives
    // true, while one titled "Notes" keeps its title and gives false.
    return columns.title.has_value() && (!present || base::trim(*present) == base::trim(replaced_title));
  };
  auto taken = run();
  if (!taken) return fail(uncoded, "attach the meeting to this recording: " + taken.error().text());
  return *taken;
}

}  // namespace corvalune::store
