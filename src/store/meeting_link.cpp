#include "store/meeting_link.h"

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/text.h"
#include "store/calendar_meeting.h"
#include "store/sqlite.h"
#include "store/store_handle.h"

namespace corvalune::store {

MeetingLink MeetingLink::from_meeting(const CalendarMeeting& meeting) {
  return {meeting.key, meeting.title, meeting.participants, meeting.description};
}

Result<void> attach_calendar_event(Connection& db, std::int64_t recording_id, const MeetingLink& link) {
  std::string participants;
  try {
    participants = nlohmann::json(link.participants).dump();
  } catch (const nlohmann::json::exception& error) {
    return fail(std::string("encode meeting participants: ") + error.what());
  }
  std::string_view trimmed = base::trim(link.title);
  std::optional<std::string> calendar_title;
  if (!trimmed.empty()) calendar_title = std::string(trimmed);

  auto run = [&]() -> Result<void> {
    auto statement = TRY(
        db.prepare("UPDATE sessions SET calendar_key = ?2, calendar_title = ?3, calendar_agenda = ?4, "
                   "calendar_participants = ?5, title = COALESCE(title, ?3), updated_at = ?6 WHERE id = ?1"));
    TRY(statement.bind_all(recording_id, link.calendar_key, calendar_title, link.agenda, participants,
                           base::clock().unix_seconds()));
    TRY(statement.execute());
    return ok();
  };
  if (auto result = run(); !result) return fail("attach the meeting to this recording: " + result.error());
  return ok();
}

Result<bool> attach_meeting_to_recording(StoreHandle& store, const MeetingLink& link,
                                         const CalendarMeeting& pending, const std::string& replaced_title) {
  auto gate = TRY(store.write_gate());
  auto db = TRY(store.connection());
  const std::optional<std::int64_t> recording = store.recording_in_progress();
  if (!recording) {
    // The row does not exist yet: the store links the meeting when it creates it.
    auto slot = TRY(store.in_progress().pending_meeting.lock());
    *slot = pending;
    return false;
  }
  std::string participants;
  try {
    participants = nlohmann::json(link.participants).dump();
  } catch (const nlohmann::json::exception& error) {
    return fail(std::string("encode meeting participants: ") + error.what());
  }
  std::string_view trimmed = base::trim(link.title);
  std::optional<std::string> calendar_title;
  if (!trimmed.empty()) calendar_title = std::string(trimmed);
  auto run = [&]() -> Result<bool> {
    auto read = TRY(db->prepare("SELECT title FROM sessions WHERE id = ?1"));
    TRY(read.bind_all(*recording));
    std::optional<std::string> present;
    if (TRY(read.step())) present = read.column_optional_text(0);
    auto update = TRY(db->prepare(
        "UPDATE sessions SET calendar_key = ?2, calendar_title = ?3, calendar_agenda = ?4, "
        "calendar_participants = ?5, updated_at = ?6, "
        "title = CASE WHEN title IS NULL OR TRIM(title) = TRIM(?7) THEN ?3 ELSE title END WHERE id = ?1"));
    TRY(update.bind_all(*recording, link.calendar_key, calendar_title, link.agenda, participants,
                        base::clock().unix_seconds(), replaced_title));
    TRY(update.execute());
    return calendar_title.has_value() &&
           (!present || base::trim(*present) == base::trim(replaced_title));
  };
  auto taken = run();
  if (!taken) return fail("attach the meeting to this recording: " + taken.error());
  return *taken;
}

}  // namespace corvalune::store
