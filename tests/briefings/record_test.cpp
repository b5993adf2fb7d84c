// The briefing record on a real store file: excerpts around a cited utterance, sources checked against
// the transcript, point texts, the saved briefing written, read back, purged and restored.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "briefings/briefing_fixture.h"
#include "meeting_continuity/record.h"
#include "meeting_continuity/texts.h"

namespace corvalune::testing {
namespace {

using namespace meeting_continuity;

// The fixture holds one earlier meeting of six lines, u0 to u5. The test of sources puts u1 at
// 1000 ms, and u2 has no speaker. The tests edit this store with SQL, so the order of steps inside
// a test matters, while a new fixture object gives the next test a new BriefingStore.
class BriefingRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    history.add({.id = 1,
                 .key = "s1",
                 .title = "Orchid Sync",
                 .participants = {"a@x.io"},
                 .started_at = 1000,
                 .lines = {{"u0", "Ann", "Hello all."},
                           {"u1", "Bo", "We ship the beta on Friday."},
                           {"u2", std::nullopt, "Docs follow next week."},
                           {"u3", "Ann", "Agreed."},
                           {"u4", "Bo", "Bye."},
                           {"u5", "Ann", "Bye now."}}});
  }
  BriefingStore history;
};

// An excerpt is the cited utterance with up to two rows on either side, cut off at the ends of the
// meeting. Citing u0 gives u0, u1 and u2, citing u5 gives u3, u4 and u5, and citing u3 gives five
// rows.
TEST_F(BriefingRecordTest, ExcerptEdgesAndOrder) {
  const auto first = load_dialogue_excerpt(history.store(), 1, "u0");
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->rows.size(), 3u);
  // The key starts with a tab, then joins the word dialogue, the session id and the stable id with
  // colons.
  EXPECT_EQ((*first)->key, "\tdialogue:1:u0");
  EXPECT_EQ((*first)->title, "Orchid Sync");
  const auto last = load_dialogue_excerpt(history.store(), 1, "u5");
  ASSERT_TRUE(last && *last);
  ASSERT_EQ((*last)->rows.size(), 3u);
  EXPECT_EQ((*last)->rows.front().stable_id, "u3");
  // Equal starts are ordered by position.
  execute_sql(history.store(), "UPDATE utterances SET start_ms=2000 WHERE session_id=1 AND stable_id='u3'");
  // With u3 moved to 2000 ms it ties with u2, so the start time no longer decides between them.
  // The position in the transcript has to, or the two rows could swap and the window around u3
  // would shift.
  const auto middle = load_dialogue_excerpt(history.store(), 1, "u3");
  ASSERT_TRUE(middle && *middle);
  std::vector<std::string> ids;
  for (const auto& row : (*middle)->rows) ids.push_back(row.stable_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"u1", "u2", "u3", "u4", "u5"}));
  // An unknown utterance is not an error here. The outer result succeeds and holds an empty
  // optional, so callers have to check both levels, as the assertions above do.
  EXPECT_EQ(*load_dialogue_excerpt(history.store(), 1, "gone"), std::nullopt);
}

TEST_F(BriefingRecordTest, SourcesAreCheckedAgainstTheTranscript) {
  // The main quote is from u1 and the further one from u2. Both are parts of their utterances,
  // which is enough to match.
  auto point = load_briefing_sources(
      history.store(), {.session_id = 1, .stable_id = "u1", .quote = "ship the beta", .include_further = true,
                        .further = {{"u2", "Docs follow"}}});
  ASSERT_TRUE(point) << point.error();
  // The point text is put together from the sources: the speaker of the first one, a colon, its
  // quote, then an em dash and the further quote.
  EXPECT_EQ(point->text, "Bo: ship the beta \u2014 Docs follow");
  EXPECT_EQ(point->sources[0].session_title, "Orchid Sync");
  EXPECT_EQ(point->sources[0].start_ms, 1000);

  // The match is case-sensitive. The transcript says "ship the beta", so a capital S already
  // counts as a changed source.
  EXPECT_EQ(load_briefing_source(history.store(), 1, "u1", "Ship the beta").error().text(),
            kSourceChangedText);
  // A quote of nothing but spaces gets the same text as one that does not match.
  EXPECT_EQ(load_briefing_source(history.store(), 1, "u1", "  ").error().text(), kSourceChangedText);
  // An utterance that cannot be found has its own text, so a reader can tell a vanished source
  // from an edited one.
  EXPECT_EQ(load_briefing_source(history.store(), 1, "zz", "x").error().text(), kSourceGoneText);
  // A missing further source fails the whole point.
  auto broken = load_briefing_sources(history.store(), {.session_id = 1, .stable_id = "u1", .quote = "ship",
                                                        .include_further = true, .further = {{"u2", "D"}, {"u9", "x"}}});
  // The quote "D" from u2 does occur in the transcript, so the text about a vanished source can
  // come only from u9.
  EXPECT_EQ(broken.error().text(), kSourceGoneText);
}

// The steps build on each other: the saved value is read back, restored after a rename, refused
// after an edit and at last purged. The edit of u1 has to come after the successful restores,
// since it breaks the source they rely on.
TEST_F(BriefingRecordTest, SavedBriefingRoundTripRestoreAndPurge) {
  auto point = load_briefing_sources(history.store(), {.session_id = 1, .stable_id = "u1", .quote = "ship the beta"});
  ASSERT_TRUE(point);
  const Saved saved{.status = "ready",
                    .previous = Previous{.session_ids = {1}, .title = "Orchid Sync", .started_at = 1000},
                    .discussion_run = std::nullopt,
                    .agreed = {*point},
                    .deferred = {},
                    .partial = true};
  ASSERT_TRUE(save_briefing(history.store(), "up", "fp1", saved));
  auto read = load_saved_briefing(history.store(), "up", "fp1");
  ASSERT_TRUE(read && *read) << (read ? "" : read.error().text());
  // The whole value is compared, so a field that was lost or altered on its way through the store
  // would show up here.
  EXPECT_EQ(**read, saved);
  // The event key alone does not find a briefing. Under another fingerprint the load succeeds with
  // an empty optional, so an outdated briefing reads as none saved.
  EXPECT_EQ(*load_saved_briefing(history.store(), "up", "other"), std::nullopt);

  // Restoring takes the saved value from the caller, not from the row, and checks it against the
  // store as it is now.
  auto restored = restore_saved_briefing(history.store(), "up", saved);
  ASSERT_TRUE(restored) << restored.error();
  const auto briefing = nlohmann::json::parse(restored->to_json());
  EXPECT_EQ(briefing["status"], "ready");
  // An absent discussion is written as null, while an empty list of points stays an empty array.
  EXPECT_EQ(briefing["discussion"], nullptr);
  EXPECT_EQ(briefing["agreed"][0]["sources"][0]["speaker"], "Bo");
  EXPECT_EQ(briefing["deferred"], nlohmann::json::array());
  EXPECT_EQ(briefing["previous"]["title"], "Orchid Sync");

  // The earlier meeting renamed since: the restored recap names it as it is named now.
  execute_sql(history.store(), "UPDATE sessions SET title='Orchid planning' WHERE id=1");
  auto renamed = restore_saved_briefing(history.store(), "up", saved);
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(nlohmann::json::parse(renamed->to_json())["previous"]["title"], "Orchid planning");

  // An edited utterance spoils the restore.
  execute_sql(history.store(), "UPDATE utterances SET text='We ship later.' WHERE stable_id='u1'");
  // The new text no longer contains "ship the beta". One failed source makes the whole restore
  // fail instead of leaving that point out.
  EXPECT_FALSE(restore_saved_briefing(history.store(), "up", saved));

  // A second save replaces the row; rows older than seven days go at the next save of any meeting.
  execute_sql(history.store(), "UPDATE meeting_briefings SET created_at=unixepoch()-604801");
  // Seven days are 604800 seconds, so the row of "up" is one second too old. Saving "other"
  // removes it, and the count of one is the new row.
  ASSERT_TRUE(save_briefing(history.store(), "other", "fp2", Saved{.status = "unconfirmed"}));
  EXPECT_EQ(query_int(history.store(), "SELECT count(*) FROM meeting_briefings"), 1);
  ASSERT_TRUE(save_briefing(history.store(), "other", "fp3", Saved{.status = "ready"}));
  EXPECT_EQ(query_text(history.store(), "SELECT fingerprint FROM meeting_briefings WHERE event_key='other'"), "fp3");
}

// The saved form is read strictly where data could be lost and loosely elsewhere. Unknown keys and
// absent optional fields pass; a missing required field, a repeated key or text after the value is
// refused.
TEST(BriefingSaved, ReadingRules) {
  // The source has no session title and no speaker, so both may be left out.
  const std::string point = R"({"text":"t","sources":[{"session_id":1,"started_at":2,"stable_id":"u","start_ms":3,"text":"q"}]})";
  EXPECT_TRUE(Saved::read(R"({"status":"ready","agreed":[],"deferred":[],"partial":false})"));
  // The same value may be an array, with its fields by position: status, previous, discussion run,
  // agreed, deferred, partial. Five values instead of six are refused below.
  EXPECT_TRUE(Saved::read(R"(["ready",null,null,[],[],true])"));
  EXPECT_TRUE(Saved::read(R"({"status":"ready","agreed":[)" + point + R"(],"deferred":[],"partial":false,"x":1})"));
  EXPECT_FALSE(Saved::read(R"({"status":"ready","agreed":[],"deferred":[]})"));
  EXPECT_FALSE(Saved::read(R"(["ready",null,null,[],[]])"));
  EXPECT_FALSE(Saved::read(R"({"status":"ready","status":"x","agreed":[],"deferred":[],"partial":false})"));
  EXPECT_FALSE(Saved::read(R"({"status":"ready","agreed":[],"deferred":[],"partial":false} x)"));
  std::string no_start = point;
  // The cut is 13 characters long, the comma included, so what remains is still valid JSON and the
  // refusal is due to the missing field.
  no_start.replace(no_start.find(",\"start_ms\":3"), 13, "");
  EXPECT_FALSE(Saved::read(R"({"status":"ready","agreed":[)" + no_start + R"(],"deferred":[],"partial":false})"));
  // The comparison is on text, so it also fixes the order of the keys and that empty fields are
  // written out, not dropped.
  EXPECT_EQ(BriefingResult::with_status("k", kNoMatch).to_json(),
            R"({"event_key":"k","context_stamp":"","status":"no_match","previous":null,"discussion":null,"agreed":[],"deferred":[],"partial":false})");
}

}  // namespace
}  // namespace corvalune::testing
