// Picking meetings out of listing replies, reading their times, and saving an imported meeting as a
// recording on a real store: one transaction per meeting (a failure part-way leaves nothing), the refusals
// while a recording is open or when the digest is known, and the rows a saved meeting gets.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "connected_import/meetings.h"
#include "store/import_digests.h"
#include "store/recording_types.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"

namespace corvalune::connected_import {
namespace {

using Json = nlohmann::json;

// The parsed record lives only for this call, so a result must own its strings. Malformed JSON
// throws out of parse and ends the calling test there.
std::vector<ImportedMeeting> collect(const char* json) {
  const Json record = Json::parse(json);
  return collect_meetings(std::span<const Json>(&record, 1));
}

// Five listed entries give four meetings. A blank id falls back to uuid, the number 42 and the
// string "42" are one identifier and the first title stays, an entry with a blank title is passed
// over for the meeting nested in it, and a child of an entry that was taken is not listed.
TEST(ListedMeetings, IdentifiersTitlesAndNesting) {
  auto found = collect(R"({"meetings":[{"id":42,"title":" Weekly "},
                                       {"id":" ","uuid":"u-1","name":"Second"},
                                       {"id":"x","title":" ","inner":{"id":"y","title":"Nested"}},
                                       {"id":"42","title":"Again"},
                                       {"id":"p","title":"Parent","child":{"id":"c","title":"Hidden"}}]})");
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[0].identifier, "42");
  EXPECT_EQ(found[0].title, "Weekly");
  EXPECT_EQ(found[1].identifier, "u-1");
  EXPECT_EQ(found[2].identifier, "y");
  EXPECT_EQ(found[3].identifier, "p");
  // Depth 6 is looked at, depth 7 is not.
  EXPECT_EQ(collect(R"({"a":{"b":{"c":{"d":{"e":{"f":{"id":"deep","title":"T"}}}}}}})").size(), 1u);
  // The outer object counts as depth 0, so the six keys a to f put the meeting at depth 6, and the
  // extra g here puts it at 7.
  EXPECT_EQ(collect(R"({"a":{"b":{"c":{"d":{"e":{"f":{"g":{"id":"deep","title":"T"}}}}}}}})").size(), 0u);
}

// Of five attendees three remain: " Ann " is trimmed and then dropped as a repeat of "Ann", and
// the number 7 is skipped. Name and email are joined when both are there, and an email alone
// stands for the person.
TEST(ListedMeetings, ParticipantsAndNestedEventStart) {
  auto found = collect(R"([{"id":"m","title":"T","attendees":["Ann",{"name":"Bob","email":"bob@x.io"},
                              {"email":"eve@x.io"}," Ann ",7],
                            "calendar_event":{"start":{"dateTime":"2026-03-04T10:00:00Z"}}}])");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].participants, (std::vector<std::string>{"Ann", "Bob · bob@x.io", "eve@x.io"}));
  EXPECT_EQ(found[0].start, 1772618400);
}

TEST(ListedMeetings, TimesInEveryForm) {
  // The values around 10:00 UTC share one result, 1772618400, so a lost offset or a millisecond
  // value read as seconds shows at once. The nine-digit number is refused, while the ten-digit one
  // is taken as seconds.
  const std::pair<Json, std::optional<std::int64_t>> cases[] = {
      {"2026-03-04", 1772625600},                    // noon UTC
      {"2026-03-04T12:00:00+02:00", 1772618400},     // the instant, in UTC
      {"2026-03-04T10:00:00.750", 1772618400},       // taken as UTC, fraction dropped
      {"2026-03-04 10:00:00", 1772618400},
      {1772618400123, 1772618400},                   // milliseconds
      {1772618400, 1772618400},
      {999999999, std::nullopt},
      {"yesterday", std::nullopt}};
  for (const auto& [value, seconds] : cases) EXPECT_EQ(parse_meeting_time(value), seconds) << value.dump();
}

// Members are destroyed in reverse order, so the store goes before the directory that holds its
// files. Keep data declared first.
struct SaveFixture : ::testing::Test {
  testing::TempDir data;
  std::unique_ptr<store::StoreHandle> store = testing::open_store(data.path());

  // The three speakers cover the three ways a line is filed: "Me" becomes the microphone, a name
  // becomes a system speaker, and "Them" becomes system with no speaker. The text carries no
  // times.
  static transcript_import::ImportedTranscript three_segments() {
    return transcript_import::parse_text("Me: hello\n\nAnna: hi\n\nThem: bye\n");
  }
  // Only the digest varies between calls, so two saves with different digests are two recordings
  // even though the meeting is the same. The title is passed with spaces around it, and the saved
  // row is expected without them.
  Result<SavedImport, SaveError> save(const std::string& digest) {
    ImportedMeeting meeting{1772618400, "m-1", "Planning", {"Anna"}, "fingerprint-1"};
    return save_imported_meeting(*store, " Planning ", three_segments(), 1, digest, 1772618400,
                                 meeting_link(digest, meeting));
  }
};

TEST_F(SaveFixture, ASavedMeetingHasItsRowsLabelLinkAndEnd) {
  auto saved = save("granola:m-1");
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->utterances, 3u);
  const std::string id = std::to_string(saved->recording_id);
  EXPECT_EQ(testing::query_text(*store, "SELECT title || '|' || origin || '|' || import_digest || '|' || calendar_key "
                                        "FROM sessions WHERE id = " + id),
            "Planning|granola|granola:m-1|granola:m-1");
  EXPECT_EQ(testing::query_text(*store, "SELECT label FROM session_labels WHERE session_id = " + id), "Granola");
  // The inner SELECT puts the rows in idx order before they are joined. COALESCE is needed because
  // a NULL speaker would make the whole joined string NULL, and group_concat leaves NULLs out, so
  // the third utterance would vanish.
  EXPECT_EQ(testing::query_text(*store, "SELECT group_concat(stable_id || ':' || source || ':' || "
                                        "COALESCE(speaker, '-'), ',') FROM (SELECT * FROM utterances WHERE session_id = "
                                        + id + " ORDER BY idx)"),
            "import:0:microphone:Me,import:1:system:Anna,import:2:system:-");
  // Segments without times still give the recording a length: three of them end it three seconds
  // after its start.
  EXPECT_EQ(testing::query_int(*store, "SELECT ended_at - started_at FROM sessions WHERE id = " + id), 3);
  auto digests = store::import_digests_with_prefix(*store, "granola:");
  ASSERT_TRUE(digests);
  EXPECT_EQ(*digests, std::vector<std::string>{"granola:m-1"});

  // The second save finds the digest stored by the first, and the refusal names the recording that
  // is already there.
  auto again = save("granola:m-1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), SaveError(SaveRefusal::already_imported, "This file was already imported as “Planning”."));
}

// Segment times are kept within what a recording can hold: one that starts past the latest recording time
// is left out and an end past it is cut there, so the recording ends at a date the store can read.
TEST_F(SaveFixture, SegmentTimesStayWithinTheLatestRecordingTime) {
  const std::int64_t started_at = 1772618400;
  // Segment times count from the start of the recording, so the limit is turned into an offset in
  // milliseconds from started_at.
  const std::int64_t latest_ms = (store::kLatestRecordingTime - started_at) * 1000;
  // The doubled braces are literal ones for fmt, and the single {} takes latest_ms - 1000. "late"
  // therefore starts one second inside the limit and ends far past it, while "beyond" also starts
  // past it.
  const auto transcript = transcript_import::parse_json(Json::parse(fmt::format(
      R"([{{"text":"hello","start_ms":0,"end_ms":900}},)"
      R"({{"text":"late","speaker":"Anna","start_ms":{},"end_ms":999999999999999}},)"
      R"({{"text":"beyond","speaker":"Bo","start_ms":999999999999998,"end_ms":999999999999999}}])",
      latest_ms - 1000)));
  // The parser keeps all three segments, so the one missing below was left out by the save.
  ASSERT_EQ(transcript.segments.size(), 3u);
  auto saved = save_imported_meeting(*store, "Far", transcript, 1, "granola:far", started_at, std::nullopt);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->utterances, 2u);
  const std::string id = std::to_string(saved->recording_id);
  EXPECT_EQ(testing::query_text(*store, "SELECT group_concat(text || ':' || end_ms, ',') FROM (SELECT * FROM "
                                        "utterances WHERE session_id = " + id + " ORDER BY idx)"),
            fmt::format("hello:900,late:{}", latest_ms));
  EXPECT_EQ(testing::query_int(*store, "SELECT ended_at FROM sessions WHERE id = " + id), store::kLatestRecordingTime);
}

TEST_F(SaveFixture, NothingIsWrittenWhileARecordingIsOpenOrWhenAStepFails) {
  // Any value in the slot means a recording is open, and no session with id 99 has to exist.
  store->in_progress().recording.with_locked([](std::optional<std::int64_t>& open) { open = 99; });
  auto refused = save("granola:m-1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), SaveError(SaveRefusal::recording_open, std::string(kRecordingStillOpen)));
  // Without this reset the next save would be refused for the open recording and never reach the
  // trigger.
  store->in_progress().recording.with_locked([](std::optional<std::int64_t>& open) { open.reset(); });

  // An utterance that cannot be stored takes the whole meeting with it: no row for a later sync to skip.
  testing::execute_sql(*store, "CREATE TEMP TRIGGER refuse_third BEFORE INSERT ON utterances "
                               "WHEN new.stable_id = 'import:2' BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
  // The ids count from 0, so two utterances are already inserted when the third is refused.
  // RAISE(ABORT) undoes just the failing statement, so the two zero counts below depend on the
  // save rolling back its whole transaction.
  auto failed = save("granola:m-1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), SaveError(uncoded, "Saving the imported transcript failed: disk full"));
  EXPECT_EQ(testing::query_int(*store, "SELECT count(*) FROM sessions"), 0);
  EXPECT_EQ(testing::query_int(*store, "SELECT count(*) FROM utterances"), 0);
}

// Read as a LIKE pattern, "a%_:" followed by % would also match "abc:2", with b for the percent
// sign and c for the underscore.
TEST_F(SaveFixture, DigestPrefixesMatchPercentAndUnderscoreLiterally) {
  ASSERT_TRUE(save("a%_:1"));
  ASSERT_TRUE(save("abc:2"));
  EXPECT_EQ(store::import_digests_with_prefix(*store, "a%_:").value(), std::vector<std::string>{"a%_:1"});
  const std::vector<std::string> digests = {"granola:1", "GRANOLA:2", "granola:3"};
  // The prefix is compared with its case, so "GRANOLA:2" is not a known meeting, and what is
  // returned is the identifier with the prefix cut off.
  EXPECT_EQ(known_meeting_ids(digests, "granola:"), (std::unordered_set<std::string>{"1", "3"}));
}

}  // namespace
}  // namespace corvalune::connected_import
