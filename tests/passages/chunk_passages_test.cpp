// Whole recordings of a scope read as one-utterance passages and spread over a budget.

#include <map>

#include <gtest/gtest.h>

#include "discover/run/passages.h"
#include "discover/run/scoped_turns.h"
#include "passages/passage_fixture.h"

namespace corvalune::testing {
namespace {

using discover::RecordingScope;

// Stores made-up recordings through the fixture's helpers and reads them back in two ways:
// chunk_passages picks passages from a scope within a budget, while read_scoped_recording_turns
// returns every utterance that has words. Recordings and utterances must be stored before either
// call. Results are matched by stable id, which recording_of() derives from the index, so an
// expected list shows directly which utterances were picked.
class ChunkPassagesTest : public PassageTest {
 protected:
  // A recording of `count` utterances u0, u1 ... whose texts have `words(i)` words.
  std::int64_t recording_of(
      int count, const std::function<int(int)>& words = [](int) { return 1; }) {
    const auto recording = add_recording();
    for (int i = 0; i < count; ++i) {
      std::string text;
      for (int w = 0; w < words(i); ++w) text += "word ";
      // Start times grow with the index, so speaking order is u0, u1 and so on. Only the number of
      // words can then make one utterance preferable to another.
      add_utterance(recording, "u" + std::to_string(i), text, 1000 * i);
    }
    return recording;
  }
};

// Keeps the order of the passages within each recording but loses the order between recordings.
// at(0) throws for a passage without rows, so a malformed result fails the test.
std::map<std::int64_t, std::vector<std::string>> stable_ids_by_recording(
    const std::vector<discover::TranscriptPassage>& passages) {
  std::map<std::int64_t, std::vector<std::string>> found;
  for (const auto& passage : passages) found[passage.recording_id].push_back(passage.rows.at(0).stable_id);
  return found;
}

TEST_F(ChunkPassagesTest, BudgetIsSpreadOverTheRecordingsAndTheirLength) {
  // In the first recording every fifth utterance (from the third) is the wordiest of its stretch.
  const auto first = recording_of(20, [](int i) { return i % 5 == 2 ? 3 : 1; });
  const auto second = recording_of(2);
  const auto third = recording_of(30);  // all alike: the first of each stretch
  // The budget of 10 comes out as 4 for the first recording and 3 for the third. The second has
  // only two utterances and gives both, and what it cannot use is not passed on, so the total is
  // 9. Twenty utterances in 4 stretches of five give u2, u7, u12 and u17, and thirty in 3
  // stretches of ten give u0, u10 and u20.
  auto found =
      discover::chunk_passages(store(), {RecordingScope::Kind::selected, {first, second, third}}, 10);
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 9u);
  EXPECT_EQ(stable_ids_by_recording(*found),
            (std::map<std::int64_t, std::vector<std::string>>{
                {first, {"u2", "u7", "u12", "u17"}}, {second, {"u0", "u1"}}, {third, {"u0", "u10", "u20"}}}));
  // The map above sorts by recording, so the order of the passages themselves is checked here.
  EXPECT_EQ(found->front().recording_id, first);
  EXPECT_EQ(found->back().recording_id, third);
}

TEST_F(ChunkPassagesTest, SmallBudgetsAndScopesThatReadNothing) {
  const auto a = recording_of(3);
  const auto b = recording_of(3);
  struct Case {
    RecordingScope scope;
    std::size_t budget;
    std::size_t passages;
  };
  // A budget equal to the six stored utterances takes them all, a budget of 1 gives one passage
  // although there are two recordings, and 0 gives none. The kind `all` reads nothing here even
  // with ids present, and neither does an empty list of ids.
  for (const Case& c :
       {Case{{RecordingScope::Kind::about, {a, b}}, 6, 6},
        Case{{RecordingScope::Kind::sessions, {a, b}}, 1, 1},
        Case{{RecordingScope::Kind::sessions, {a, b}}, 0, 0},
        Case{{RecordingScope::Kind::all, {a, b}}, 10, 0}, Case{{RecordingScope::Kind::about, {}}, 10, 0}}) {
    auto found = discover::chunk_passages(store(), c.scope, c.budget);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->size(), c.passages) << "budget " << c.budget;
  }
}

TEST_F(ChunkPassagesTest, ScopedReadGivesOnePassagePerNonBlankUtteranceInSpeakingOrder) {
  // Created first but started later. Its passage comes first below, so the start time does not
  // decide the order of recordings.
  const auto later = add_recording("Later", 1'700'000'500);
  const auto recording = add_recording(std::nullopt, 1'700'000'000);
  // Stored out of speaking order, with a blank one between, so the read has to sort by start and
  // drop the blank.
  add_utterance(recording, "second", "and then  we   shipped", 2000, "Ana");
  add_utterance(recording, "blank", "   ", 1500);
  add_utterance(recording, "first", "hello", 1000);
  add_utterance(later, "other", "bye", 0);

  const std::vector<std::int64_t> ids{later, recording};
  auto found = discover::read_scoped_recording_turns(store(), ids);
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 3u);
  const discover::TranscriptPassage& first = (*found)[0];
  EXPECT_EQ(first.chunk_id, "recording:" + std::to_string(later) + ":other");
  EXPECT_EQ(first.title, "Later");
  EXPECT_EQ(first.started_at, 1'700'000'500);
  EXPECT_EQ(first.match_kind, discover::MatchKind::recording);
  EXPECT_EQ(first.score, 0.0f);
  EXPECT_EQ((*found)[1].rows.at(0).stable_id, "first");
  EXPECT_EQ((*found)[1].title, std::nullopt);
  const discover::PassageRow& row = (*found)[2].rows.at(0);
  EXPECT_EQ(row.stable_id, "second");
  EXPECT_EQ(row.speaker, "Ana");
  EXPECT_EQ(row.word_start, 0);
  // The end is one past the last word, and the runs of spaces in the text add no words: four words
  // give 0 to 4.
  EXPECT_EQ(row.word_end, 4);

  EXPECT_TRUE(discover::read_scoped_recording_turns(store(), {})->empty());
  auto failed = store::StoreHandle::failed("disk I/O error");
  EXPECT_TRUE(discover::read_scoped_recording_turns(*failed, {})->empty());  // reads nothing
  EXPECT_EQ(discover::read_scoped_recording_turns(*failed, ids).error().text(),
            "Transcript storage is unavailable: disk I/O error");
}

// A scope of many recordings is read in bounded statements: more ids than SQLite binds in one statement
// still read, in the order of one statement, an id given twice once.
TEST_F(ChunkPassagesTest, ScopedReadBindsAnyNumberOfRecordings) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 3; ++i) {
    const auto recording = add_recording("Recording " + std::to_string(i), 1'700'000'000 + i);
    add_utterance(recording, "only", "words of " + std::to_string(i), 0);
    // Inserting at the front makes the ids run from newest to oldest. The passages are still
    // expected oldest first, so the order of the given ids is not followed.
    ids.insert(ids.begin(), recording);
  }
  ids.push_back(ids.front());
  // Adds 33,000 ids that match nothing, more than SQLite's default limit of 32,766 bound values.
  // They must cost neither an error nor an extra passage.
  for (std::int64_t missing = 1'000'000; missing < 1'033'000; ++missing) ids.push_back(missing);

  auto found = discover::read_scoped_recording_turns(store(), ids);
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ((*found)[static_cast<std::size_t>(i)].rows.at(0).text, "words of " + std::to_string(i));
}

}  // namespace
}  // namespace corvalune::testing
