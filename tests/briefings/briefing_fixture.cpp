/*
 * Seeds the store with earlier recordings and builds upcoming meetings for the briefing tests. A
 * recording goes in as one sessions row followed by its utterances, linked by the recording's id,
 * while an upcoming meeting is only built in memory and never stored.
 */
#include "briefings/briefing_fixture.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "store/sqlite.h"

namespace corvalune::testing {

// A failed ASSERT returns from this function only, so the calling test goes on unless it checks
// for failures.
void BriefingStore::add(const EarlierRecording& recording) {
  auto db = store_->connection();
  ASSERT_TRUE(db) << db.error();
  // ?4 is used twice, so the title also becomes the calendar title and eight values fill nine
  // columns.
  auto insert = (*db)->prepare(
      "INSERT INTO sessions(id,started_at,ended_at,title,calendar_key,calendar_title,calendar_agenda,"
      "calendar_participants,summary) VALUES(?1,?2,?3,?4,?5,?4,?6,?7,?8)");
  ASSERT_TRUE(insert);
  // An end of 0 means 1800 seconds after the start; no value stays NULL, and other values are
  // stored as given.
  const std::optional<std::int64_t> ended =
      recording.ended_at && *recording.ended_at == 0 ? std::optional(recording.started_at + 1800) : recording.ended_at;
  ASSERT_TRUE(insert->bind_all(recording.id, recording.started_at, ended, recording.title, recording.key,
                               recording.agenda, nlohmann::json(recording.participants).dump(),
                               recording.summary));
  ASSERT_TRUE(insert->execute());
  int index = 0;
  for (const auto& [stable_id, speaker, text] : recording.lines) {
    auto row = (*db)->prepare(
        "INSERT INTO utterances(session_id,idx,stable_id,source,start_ms,end_ms,ts,speaker,text) "
        "VALUES(?1,?2,?3,'system',?4,?5,?6,?7,?8)");
    ASSERT_TRUE(row);
    // Lines start a second apart and last 900 ms: index 2 runs from 2000 to 2900. The ts value is
    // absolute, with started_at turned from seconds into milliseconds.
    ASSERT_TRUE(row->bind_all(recording.id, index, stable_id, std::int64_t{index} * 1000,
                              std::int64_t{index} * 1000 + 900, recording.started_at * 1000 + index * 1000, speaker,
                              text));
    ASSERT_TRUE(row->execute());
    ++index;
  }
}

meeting_continuity::BriefingMeeting upcoming(std::string key, std::string title, std::int64_t start_ms,
                                             std::vector<std::optional<std::string>> emails,
                                             std::vector<std::string> self) {
  meeting_continuity::BriefingMeeting meeting;
  meeting.key = std::move(key);
  meeting.title = std::move(title);
  meeting.start_ms = start_ms;
  // Names come from the emails, "Guest" where one is absent, so this must run before the list is
  // moved from.
  for (const auto& email : emails) meeting.participants.push_back(email.value_or("Guest"));
  meeting.participant_emails = std::move(emails);
  meeting.self_emails = std::move(self);
  return meeting;
}

}  // namespace corvalune::testing
