// The rows of a recording through the store handle: live utterances, the final transcript split over
// the recordings of one listening session, finishing, pages and the linked meeting.

#include <atomic>
#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "store/recording_types.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"

namespace corvalune::store {
namespace {

using testing::query_int;
using testing::query_texts;
using Texts = std::vector<std::string>;

// Whole seconds, the unit of started_at, ended_at and ts; the clock takes milliseconds, hence the
// factor of 1000 in SetUp. Tests subtract it from stored times, so an expected "30" means 30 s
// after the start.
constexpr std::int64_t kStart = 1'700'000'000;

// The parameter order differs from the field order of TranscriptRow. Leaving out speaker and
// source gives every row the same pair, "Ana" on the microphone, so rows up to 3000 ms apart
// become one paragraph when the recording is finished. A test that needs them kept apart has to
// vary one of the two or the gap.
TranscriptRow row(std::string id, std::int64_t start_ms, std::int64_t end_ms, std::string text,
                  std::optional<std::string> speaker = "Ana", std::string source = "microphone") {
  // Counts on over the whole process and is never reset between tests, so only the order of two
  // indexes means anything, never their values.
  static std::int64_t index = 0;
  return {std::move(id), std::move(source), std::move(text), std::move(speaker), index++, start_ms, end_ms};
}

// Drives a store on a manual clock and checks its effects through a second, plain connection to
// the same database file. The helpers live(), replace(), finish() and switch_meeting() each take
// the write gate and require success; tests that expect a failure call the store directly.
class Recordings : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.set_unix_millis(kStart * 1000);
    store_ = testing::open_store(temp_.path());
    ASSERT_TRUE(store_);
  }

  // Uses EXPECT because ASSERT returns without a value and can't be used in a function that
  // returns one. When gate() is passed straight as an argument, the hold is a temporary that ends
  // with that statement, so the next helper can take the gate again.
  StoreHandle::WriteGateHold gate() {
    auto hold = store_->write_gate();
    EXPECT_TRUE(hold) << hold.error();
    return std::move(*hold);
  }

  void live(const TranscriptRow& utterance) {
    auto result = store_->append_live_utterance(gate(), utterance);
    ASSERT_TRUE(result) << result.error();
  }

  void replace(const std::vector<TranscriptRow>& rows) {
    auto result = store_->replace_session_utterances(gate(), rows);
    ASSERT_TRUE(result) << result.error();
  }

  void finish(const RecordingEnd& end) {
    auto result = store_->finish_recording(gate(), end);
    ASSERT_TRUE(result) << result.error();
  }

  // A meeting gets a recording of its own while listening goes on: the recording in progress is closed
  // at the cut (ms on the capture timeline, now on the clock) and the next one begins there.
  void switch_meeting(std::int64_t cut_ms, std::optional<LinkedMeeting> next) {
    // The split gets the same moment twice: on the wall clock, which ends one recording and starts
    // the next, and on the capture timeline, which decides which recording a row belongs to.
    auto result = store_->split_recording(gate(), {clock_.unix_millis(), cut_ms}, next);
    ASSERT_TRUE(result) << result.error();
  }

  // Opened on first use, after SetUp has created the database. Being a separate connection, it
  // sees only what the store has committed, and triggers created through it are part of the
  // schema, so they also fire on the store's own writes.
  Connection& db() {
    if (!plain_) plain_.emplace(testing::open_plain(temp_ / "corvalune.db"));
    return *plain_;
  }

  // Ordered by time first, as a row that arrives late may start before rows already saved; idx
  // only settles equal start times.
  Texts texts_of(std::int64_t recording) {
    return query_texts(db(), "SELECT stable_id || '=' || text FROM utterances WHERE session_id = " +
                                 std::to_string(recording) + " ORDER BY start_ms, idx");
  }

  // Members are destroyed in reverse order: the plain connection and the store close first, then
  // the clock override ends while its clock still exists, and the folder goes last, when nothing
  // has the database open.
  testing::TempDir temp_;
  base::ManualClock clock_;
  base::ScopedClockOverride use_clock_{clock_};
  std::unique_ptr<StoreHandle> store_;
  std::optional<Connection> plain_;
};

TEST_F(Recordings, FinalTranscriptKeepsTheTimesOfLiveUtterances) {
  // Set before there is a recording. The title has to end up on the session row and the pending
  // value has to be cleared, or the next recording would get it too.
  store_->in_progress().pending_title.with_locked([](auto& title) { title = "Weekly sync"; });
  live(row("m1", 0, 900, "hello"));
  clock_.advance(std::chrono::seconds(30));
  live(row("m2", 1000, 1900, "there"));
  const auto recording = store_->recording_in_progress();
  ASSERT_TRUE(recording);

  clock_.advance(std::chrono::seconds(60));
  // Sent 90 s after the start. m1 and m2 are matched by stable id and keep their times of 0 and
  // 30, although the text of m2 changed; only m3, never seen live, gets the current time, 90.
  replace({row("m1", 0, 900, "hello"), row("m2", 1000, 1900, "there, all"), row("m3", 2000, 2500, "new")});
  EXPECT_EQ(query_texts(db(), "SELECT stable_id || ' ' || (ts - " + std::to_string(kStart) +
                                  ") FROM utterances ORDER BY start_ms"),
            (Texts{"m1 0", "m2 30", "m3 90"}));
  EXPECT_EQ(query_texts(db(), "SELECT title FROM sessions"), Texts{"Weekly sync"});
  EXPECT_EQ(store_->in_progress().pending_title.with_locked([](auto& title) { return title; }),
            std::nullopt);
  // An open recording is searchable by words but not queued for the index, and MCP sees no change.
  EXPECT_EQ(query_int(db(), "SELECT count(*) FROM utterances_fts WHERE utterances_fts MATCH 'hello'"), 1);
  EXPECT_EQ(query_int(db(), "SELECT count(*) FROM index_outbox"), 0);
  EXPECT_EQ(query_int(db(), "SELECT revision FROM mcp_data_revision"), 1);
  EXPECT_EQ(query_int(db(), "SELECT count(*) FROM workflow_arrivals"), 0);
}

// The number of final rows against the saved ones decides. Two final rows against three saved are
// merged in by stable id, so m2 and m3 survive. Three against three replace the set, so n1 to n3
// leave nothing of m1 to m3.
TEST_F(Recordings, AFinalTranscriptNeverReplacesMoreSavedRowsWithFewer) {
  struct Case {
    const char* name;
    std::vector<TranscriptRow> final_rows;
    Texts expected;
  };
  const Case cases[] = {
      {"fewer rows revise and add, the others stay",
       {row("m1", 0, 900, "one, revised"), row("m9", 9000, 9900, "only at the end")},
       {"m1=one, revised", "m2=two", "m3=three", "m9=only at the end"}},
      {"as many rows replace", {row("n1", 0, 900, "a"), row("n2", 1000, 1900, "b"), row("n3", 2000, 2900, "c")},
       {"n1=a", "n2=b", "n3=c"}},
      {"a stable id given twice keeps its last row",
       {row("m1", 0, 900, "first"), row("m1", 0, 900, "second"), row("m2", 1000, 1900, "two"),
        row("m3", 2000, 2900, "three")},
       {"m1=second", "m2=two", "m3=three"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    live(row("m1", 0, 900, "one"));
    live(row("m2", 1000, 1900, "two", "Bo"));
    live(row("m3", 2000, 2900, "three"));
    const auto recording = *store_->recording_in_progress();
    replace(c.final_rows);
    // Read before finish(), which would join neighbouring rows into paragraphs and hide which of
    // them were kept.
    EXPECT_EQ(texts_of(recording), c.expected);
    // Ends the recording so that the next case starts a new one, where the ids m1 to m3 can be
    // used again.
    finish(RecordingEnd::at_now());
  }
}

TEST_F(Recordings, FinishingQueuesTheRecordingAndFiresTheDerivedBookkeeping) {
  live(row("m1", 0, 1000, "budget review"));
  live(row("m2", 1500, 2400, "looks fine"));
  const auto recording = *store_->recording_in_progress();
  // Taken while the recording is still open. Only a rise is checked later, not its size, since
  // finishing may write more than one row that counts.
  const auto memory_before = query_int(db(), "SELECT source_revision FROM memory_state");
  finish(RecordingEnd::from_utterances());

  EXPECT_EQ(store_->recording_in_progress(), std::nullopt);
  EXPECT_EQ(store_->last_finished_recording(), recording);
  // Merged into one paragraph: same source and speaker, 500 ms apart.
  EXPECT_EQ(texts_of(recording), Texts{"m1=budget review looks fine"});
  // The last utterance ends at 2400 ms, which rounds up to 3 s. The manual clock has not moved, so
  // an end taken from the clock would give 0.
  EXPECT_EQ(query_int(db(), "SELECT ended_at - started_at FROM sessions"), 3);
  EXPECT_EQ(query_int(db(), "SELECT generation FROM index_outbox WHERE session_id = " + std::to_string(recording)), 1);
  EXPECT_EQ(query_int(db(), "SELECT count(*) FROM workflow_arrivals"), 1);
  EXPECT_EQ(query_int(db(), "SELECT revision FROM mcp_data_revision"), 2);
  EXPECT_GT(query_int(db(), "SELECT source_revision FROM memory_state"), memory_before);
  // The word came from m2, whose text now lives in the row of m1. One match shows that the
  // full-text index followed the merge: neither lost the word nor kept it twice.
  EXPECT_EQ(query_int(db(), "SELECT count(*) FROM utterances_fts WHERE utterances_fts MATCH 'fine'"), 1);
}

// Whoever waits for search or for arrived meetings is told by the commit that changed them, and only then.
TEST_F(Recordings, TheCommitThatQueuesARecordingOrAMeetingArrivalTellsItsListener) {
  std::atomic<int> search{0};
  std::atomic<int> workflows{0};
  store_->set_search_listener([&] { ++search; });
  store_->set_workflow_listener([&] { ++workflows; });
  live(row("m1", 0, 900, "budget review"));
  EXPECT_EQ(search.load(), 0);  // an open recording is neither queued nor arrived
  EXPECT_EQ(workflows.load(), 0);
  finish(RecordingEnd::from_utterances());
  // At least one call, as the number of commits a finish takes is not part of the contract.
  EXPECT_GE(search.load(), 1);
  EXPECT_GE(workflows.load(), 1);
  const int search_before = search.load();
  const int workflows_before = workflows.load();
  {
    // Written through the store's own connection, not db(), so the unchanged counters show that an
    // unrelated commit by the store itself wakes nobody. The block gives the connection back
    // before the checks.
    auto connection = store_->connection();
    ASSERT_TRUE(connection);
    ASSERT_TRUE((*connection)->execute_batch("INSERT INTO settings(key, value) VALUES('unwatched', 'x')"));
  }
  EXPECT_EQ(search.load(), search_before);
  EXPECT_EQ(workflows.load(), workflows_before);
  // The listeners refer to counters local to this test, while the store lives on until the fixture
  // is destroyed, so they have to be removed before the test returns.
  store_->set_search_listener({});
  store_->set_workflow_listener({});
}

TEST_F(Recordings, FinalTranscriptIsSplitOverTheRecordingsOfAMeetingSwitch) {
  live(row("a1", 0, 2000, "first meeting"));
  const auto first = *store_->recording_in_progress();
  // Cuts the capture timeline at 10,000 ms. In the final transcript a2, at 9,000 ms, therefore
  // belongs to the first recording although it was never stored live, and b2, at 14,000 ms, to the
  // second.
  switch_meeting(10'000, LinkedMeeting{"cal-2", "Design review", "Agenda", {"Ana", "Bo"}});
  live(row("b1", 12'000, 13'000, "second meeting"));
  const auto second = *store_->recording_in_progress();
  ASSERT_NE(first, second);

  clock_.advance(std::chrono::seconds(5));
  replace({row("a1", 0, 2000, "first meeting", "S01"), row("a2", 9'000, 9'500, "closing words", "S02"),
           row("b1", 12'000, 13'000, "second meeting"), row("b2", 14'000, 15'000, "more", "Bo")});
  EXPECT_EQ(texts_of(first), (Texts{"a1=first meeting", "a2=closing words"}));
  EXPECT_EQ(texts_of(second), (Texts{"b1=second meeting", "b2=more"}));
  EXPECT_EQ(query_texts(db(), "SELECT title || '|' || calendar_key || '|' || calendar_participants FROM sessions "
                              "WHERE id = " + std::to_string(second)),
            Texts{R"(Design review|cal-2|["Ana","Bo"])"});

  // The closed recording was rewritten after it was finished: queued again, never twice.
  EXPECT_EQ(query_int(db(), "SELECT count(*) FROM index_outbox WHERE session_id = " + std::to_string(first)), 1);
  // The outbox has one row per recording and counts requests in its generation: 1 after a first
  // finish, more once the rows are rewritten. A reader can tell from it that work done for the
  // earlier generation is out of date.
  EXPECT_GT(query_int(db(), "SELECT generation FROM index_outbox WHERE session_id = " + std::to_string(first)), 1);

  finish(RecordingEnd::from_utterances());
  // One arrival for each recording, the closed one first; rewriting it after it was closed added
  // no second arrival.
  EXPECT_EQ(query_texts(db(), "SELECT session_id FROM workflow_arrivals ORDER BY seq"),
            (Texts{std::to_string(first), std::to_string(second)}));
  // The closed list and the cut belong to one listening session. Left behind, they would send rows
  // of the next one to recordings that are already finished.
  EXPECT_EQ(store_->in_progress().closed_recordings.with_locked([](auto& list) { return list.size(); }), 0u);
  EXPECT_EQ(store_->in_progress().switch_point_ms.with_locked([](auto& point) { return point; }), std::nullopt);
}

TEST_F(Recordings, ClosedRecordingDeletedMeanwhileStaysDeleted) {
  live(row("a1", 0, 1000, "gone"));
  const auto first = *store_->recording_in_progress();
  switch_meeting(5'000, std::nullopt);
  ASSERT_TRUE(db().execute_batch("DELETE FROM sessions WHERE id = " + std::to_string(first)));
  {
    auto hold = gate();
    // Names the deleted stable ids as well as the recording, because the final transcript still
    // contains those rows and the recording's id alone can't keep them out. The block releases the
    // gate before replace() asks for it.
    auto forgotten = store_->forget_deleted_recording(hold, first, {"a1"});
    ASSERT_TRUE(forgotten);
    // The first check is for an error, this one for the answer: true also for a recording already
    // closed by a switch, not only for the one in progress.
    EXPECT_TRUE(*forgotten);
  }
  // An import made meanwhile gets the freed id; the final transcript must not touch it.
  ASSERT_TRUE(db().execute_batch(
      "INSERT INTO sessions(id, started_at, ended_at) VALUES (" + std::to_string(first) + ", 1, 2);"
      "INSERT INTO utterances(session_id, idx, stable_id, source, start_ms, end_ms, ts, text) VALUES (" +
      std::to_string(first) + ", 0, 'i1', 'system', 0, 10, 1, 'imported');"));

  replace({row("a1", 0, 1000, "gone"), row("n1", 5'500, 5'900, "next meeting")});
  EXPECT_EQ(query_int(db(), "SELECT count(*) FROM utterances WHERE stable_id = 'a1'"), 0);
  // The import has the same session id as the deleted recording, so a transcript shared out by id
  // alone would have overwritten this row.
  EXPECT_EQ(texts_of(first), Texts{"i1=imported"});
  EXPECT_EQ(texts_of(*store_->recording_in_progress()), Texts{"n1=next meeting"});
}

TEST_F(Recordings, ClosedRecordingNeverStoredGetsItsOwnRow) {
  // The switch comes before any utterance of the first meeting was stored live.
  switch_meeting(5'000, std::nullopt);
  // Moves the clock well past the cut to show that the new row's times come from the cut and not
  // from the moment the final transcript arrives: start is the cut's clock time less 5,000 ms, so
  // -5, and end is the cut, 0.
  clock_.advance(std::chrono::seconds(42));
  replace({row("c1", 1'000, 2'000, "never stored live"), row("d1", 6'000, 7'000, "current")});

  const auto created = query_int(db(), "SELECT session_id FROM utterances WHERE stable_id = 'c1'");
  // It spans the capture timeline up to the cut, which came 5 s in.
  EXPECT_EQ(query_texts(db(), "SELECT (started_at - " + std::to_string(kStart) + ") || ' ' || (ended_at - " +
                                  std::to_string(kStart) + ") FROM sessions WHERE id = " + std::to_string(created)),
            Texts{"-5 0"});
  EXPECT_EQ(texts_of(*store_->recording_in_progress()), Texts{"d1=current"});
  EXPECT_NE(*store_->recording_in_progress(), created);
}

TEST_F(Recordings, ASplitEndsTheRecordingAtTheCutAndItsLateSpeechStillReachesIt) {
  live(row("a1", 0, 2000, "first part"));
  const auto first = *store_->recording_in_progress();
  clock_.advance(std::chrono::milliseconds(9'500));
  switch_meeting(9'500, LinkedMeeting{"cal-9", "Design review", std::nullopt, {"Ana"}});
  const auto second = *store_->recording_in_progress();
  ASSERT_NE(first, second);
  // The first ends at the split; the second begins there and carries its meeting before any speech.
  const std::string since = std::to_string(kStart);
  // The split came 9.5 s in and the columns hold whole seconds, so both the end of the first and
  // the start of the second are 9. COALESCE is needed because joining a NULL with || makes the
  // whole text NULL.
  EXPECT_EQ(query_texts(db(), "SELECT (started_at - " + since + ") || '|' || COALESCE(ended_at - " + since +
                                  ", 'open') || '|' || COALESCE(title, '-') || '|' || COALESCE(calendar_key, '-') "
                                  "FROM sessions ORDER BY id"),
            (Texts{"0|9|-|-", "9|open|Design review|cal-9"}));

  // Speech from before the cut that arrives after the split, late or revised, goes to the first
  // recording, and never to both.
  live(row("a2", 4'000, 9'200, "late words"));
  // Has the stable id of a row in the closed recording, so it revises that row in place instead of
  // adding another to the open one.
  live(row("a1", 0, 2000, "first part, revised"));
  live(row("b1", 10'000, 12'000, "second part", "Bo"));
  EXPECT_EQ(texts_of(first), (Texts{"a1=first part, revised", "a2=late words"}));
  EXPECT_EQ(texts_of(second), Texts{"b1=second part"});

  // The final transcript is shared out by the cut. Finishing merges the closed recording's paragraphs
  // too, and ends the second 3 s after its start: 12 s on the capture timeline less the 9.5 s cut.
  replace({row("a1", 0, 2000, "first part, final"), row("a2", 4'000, 9'200, "late words"),
           row("b1", 10'000, 12'000, "second part", "Bo")});
  finish(RecordingEnd::from_utterances());
  // a1 ends at 2,000 ms and a2 starts at 4,000 ms; the gap of 2,000 ms is within the limit of
  // 3,000, so they join, under the id of the earlier row.
  EXPECT_EQ(texts_of(first), Texts{"a1=first part, final late words"});
  EXPECT_EQ(texts_of(second), Texts{"b1=second part"});
  EXPECT_EQ(query_texts(db(), "SELECT (ended_at - started_at) FROM sessions ORDER BY id"), (Texts{"9", "3"}));
  EXPECT_EQ(query_texts(db(), "SELECT session_id FROM workflow_arrivals ORDER BY seq"),
            (Texts{std::to_string(first), std::to_string(second)}));
}

TEST_F(Recordings, AFailedSplitChangesNothing) {
  // The end of the running recording is refused, or the new recording's row is: either way the split is
  // one transaction and the in-progress state stays as it was.
  for (const char* refusal : {"BEFORE UPDATE OF ended_at ON sessions", "BEFORE INSERT ON sessions"}) {
    SCOPED_TRACE(refusal);
    live(row("a1", 0, 2000, "kept together"));
    const auto recording = *store_->recording_in_progress();
    // The trigger is made after the live row, since the second refusal would otherwise stop the
    // recording from being created. RAISE(ABORT) fails the store's statement with this text, which
    // the error has to carry on.
    ASSERT_TRUE(db().execute_batch(std::string("CREATE TRIGGER refuse_split ") + refusal +
                                   " BEGIN SELECT RAISE(ABORT, 'the disk said no'); END;"));
    auto failed = store_->split_recording(gate(), {clock_.unix_millis(), 5'000},
                                          LinkedMeeting{"cal-1", "Next", std::nullopt, {}});
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().text(), ::testing::HasSubstr("the disk said no"));
    // Dropped before going on, as finishing updates ended_at and the next pass inserts a session,
    // and either would be refused.
    ASSERT_TRUE(db().execute_batch("DROP TRIGGER refuse_split"));

    EXPECT_EQ(store_->recording_in_progress(), recording);
    EXPECT_EQ(store_->in_progress().closed_recordings.with_locked([](auto& list) { return list.size(); }), 0u);
    EXPECT_EQ(store_->in_progress().switch_point_ms.with_locked([](auto& point) { return point; }), std::nullopt);
    EXPECT_EQ(query_texts(db(), "SELECT COALESCE(ended_at, 'open') FROM sessions WHERE id = " +
                                    std::to_string(recording)),
              Texts{"open"});
    // Starts after the refused cut at 5,000 ms. If anything of the split had stayed in memory,
    // this row would go to a second recording.
    live(row("a2", 6'000, 7'000, "still one recording"));
    EXPECT_EQ(texts_of(recording), (Texts{"a1=kept together", "a2=still one recording"}));
    finish(RecordingEnd::at_now());
    ASSERT_TRUE(db().execute_batch("DELETE FROM sessions"));
  }
}

TEST_F(Recordings, ParagraphMerge) {
  struct Case {
    const char* name;
    std::vector<TranscriptRow> rows;
    Texts expected;
  };
  // Has to be passed explicitly, since a row() without a speaker is one by "Ana". Two rows without
  // a speaker may come from different people, so they never join.
  const std::optional<std::string> none;
  const Case cases[] = {
      {"gap of 3000 ms joins", {row("1", 0, 1000, "a"), row("2", 4000, 5000, "b")}, {"a b|5000"}},
      {"gap of 3001 ms splits", {row("1", 0, 1000, "a"), row("2", 4001, 5000, "b")}, {"a|1000", "b|5000"}},
      {"overlap joins and keeps the later end", {row("1", 0, 5000, "a"), row("2", 1000, 2000, "b")}, {"a b|5000"}},
      {"S01 never joins", {row("1", 0, 1000, "a", "S01"), row("2", 1000, 2000, "b", "S01")}, {"a|1000", "b|2000"}},
      {"S1 joins", {row("1", 0, 1000, "a", "S1"), row("2", 1000, 2000, "b", "S1")}, {"a b|2000"}},
      {"S10 joins", {row("1", 0, 1000, "a", "S10"), row("2", 1000, 2000, "b", "S10")}, {"a b|2000"}},
      {"no speaker never joins", {row("1", 0, 1000, "a", none), row("2", 1000, 2000, "b", none)}, {"a|1000", "b|2000"}},
      {"other speaker splits", {row("1", 0, 1000, "a", "Ana"), row("2", 1000, 2000, "b", "ana")}, {"a|1000", "b|2000"}},
      {"other source splits",
       {row("1", 0, 1000, "a"), row("2", 1000, 2000, "b", "Ana", "system")},
       {"a|1000", "b|2000"}},
      {"texts are trimmed, empty ones add no space",
       {row("1", 0, 1000, "  a \u3000"), row("2", 1000, 2000, " "), row("3", 2000, 3000, "\tb ")},
       {"a b|3000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& utterance : c.rows) live(utterance);
    // Read before finish(), which clears the recording in progress.
    const auto recording = *store_->recording_in_progress();
    finish(RecordingEnd::at_now());
    EXPECT_EQ(query_texts(db(), "SELECT text || '|' || end_ms FROM utterances WHERE session_id = " +
                                    std::to_string(recording) + " ORDER BY start_ms, id"),
              c.expected);
  }
}

TEST_F(Recordings, ParagraphMergeWritesOnlyTheRowsItChanges) {
  // Every write to a transcript row is recorded (and each one costs a full-text update).
  ASSERT_TRUE(db().execute_batch(
      "CREATE TABLE row_writes(id INTEGER);"
      "CREATE TRIGGER record_row_updates AFTER UPDATE ON utterances BEGIN INSERT INTO row_writes VALUES (new.id); END;"
      "CREATE TRIGGER record_row_deletes AFTER DELETE ON utterances BEGIN INSERT INTO row_writes VALUES (-old.id); END;"));
  // Rows 1 and 3 have the same speaker and lie only 1,000 ms apart, yet stay separate because Bo
  // speaks between them. Rows 3 and 4 join. Row 5 starts 5,000 ms after row 4 ends, so it stays
  // alone.
  live(row("1", 0, 1000, "alone", "Ana"));
  live(row("2", 1000, 2000, " untrimmed ", "Bo"));
  live(row("3", 2000, 3000, "joined", "Ana"));
  live(row("4", 3000, 4000, "here", "Ana"));
  live(row("5", 9000, 9500, "also alone", "Ana"));
  const auto recording = *store_->recording_in_progress();
  const auto id_of = [&](const char* stable_id) {
    return query_int(db(), "SELECT id FROM utterances WHERE stable_id = '" + std::string(stable_id) + "'");
  };
  // Looked up before finishing, because the merge deletes row 4 and its id could not be found
  // afterwards.
  const auto untrimmed = id_of("2");
  const auto joined = id_of("3");
  const auto taken_in = id_of("4");
  finish(RecordingEnd::at_now());

  EXPECT_EQ(query_texts(db(), "SELECT text || '|' || end_ms FROM utterances WHERE session_id = " +
                                  std::to_string(recording) + " ORDER BY start_ms"),
            (Texts{"alone|1000", "untrimmed|2000", "joined here|4000", "also alone|9500"}));
  // The rows written, in any order (a row taken into the paragraph before it is deleted: its id negated).
  EXPECT_EQ(query_texts(db(), "SELECT id FROM row_writes ORDER BY id"),
            (Texts{std::to_string(-taken_in), std::to_string(untrimmed), std::to_string(joined)}));
}

// A merge that fails part-way leaves that recording's rows as they were, while the other recording of the
// same finish keeps its merge and both are finished.
TEST_F(Recordings, AFailedMergeKeepsItsRowsAndTheRecordingsStillFinish) {
  live(row("a1", 0, 1000, "closed"));
  live(row("a2", 1000, 2000, "meeting"));
  const auto closed = *store_->recording_in_progress();
  switch_meeting(5'000, std::nullopt);
  live(row("b1", 6'000, 7'000, "first"));
  live(row("b2", 7'000, 8'000, "paragraph"));
  live(row("b3", 8'000, 9'000, "then", "Bo"));
  live(row("b4", 9'000, 9'500, "refused", "Bo"));
  const auto current = *store_->recording_in_progress();
  // The first paragraph of the current recording is written before the second one's delete fails.
  ASSERT_TRUE(db().execute_batch("CREATE TRIGGER refuse_delete BEFORE DELETE ON utterances "
                                 "WHEN old.stable_id = 'b4' BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  // Requires success: a merge that fails costs only the tidier paragraphs, so it must not keep the
  // recordings from being finished.
  finish(RecordingEnd::at_now());

  EXPECT_EQ(texts_of(closed), (Texts{"a1=closed meeting"}));
  // b1 and b2 are separate again although their merge had already been written: the merge of a
  // recording is undone as a whole, so its rows never stay half merged.
  EXPECT_EQ(texts_of(current), (Texts{"b1=first", "b2=paragraph", "b3=then", "b4=refused"}));
  EXPECT_EQ(query_int(db(), "SELECT count(*) FROM sessions WHERE ended_at IS NULL"), 0);
  EXPECT_EQ(store_->recording_in_progress(), std::nullopt);
  EXPECT_EQ(store_->last_finished_recording(), current);
}

TEST_F(Recordings, EndRules) {
  struct Case {
    const char* name;
    std::vector<TranscriptRow> rows;
    // Each rule gives another length although the clock moves 7 s in every case: the clock gives
    // 7; the last utterance, 60,001 ms, rounds up to 61; no utterances give 0; an import of 1 ms
    // rounds up to 1, whatever its rows say. Only an import stores a digest.
    RecordingEnd end;
    std::int64_t expected_length;
    const char* digest;
  };
  const Case cases[] = {
      {"now", {row("1", 0, 60'000, "a")}, RecordingEnd::at_now(), 7, "<null>"},
      {"from utterances rounds up", {row("1", 0, 60'001, "a")}, RecordingEnd::from_utterances(), 61, "<null>"},
      {"from utterances without any", {}, RecordingEnd::from_utterances(), 0, "<null>"},
      {"imported 1 ms", {row("1", 0, 500, "a")}, RecordingEnd::imported("sha:1", 1), 1, "sha:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t recording = 0;
    // Without a live row nothing creates a recording, so one is made by hand and set as the one in
    // progress. The connection is held only inside this block, and given back before finish()
    // writes.
    if (c.rows.empty()) {
      auto db_lock = store_->connection();
      ASSERT_TRUE(db_lock);
      recording = store_->create_session(**db_lock, kStart).value();
      store_->in_progress().recording.with_locked([&](auto& id) { id = recording; });
    } else {
      for (const auto& utterance : c.rows) live(utterance);
      recording = *store_->recording_in_progress();
    }
    clock_.advance(std::chrono::seconds(7));
    finish(c.end);
    // Back to the common start, so each recording begins at kStart, like the one created by hand.
    clock_.set_unix_millis(kStart * 1000);
    const auto where = " FROM sessions WHERE id = " + std::to_string(recording);
    EXPECT_EQ(query_int(db(), "SELECT ended_at - started_at" + where), c.expected_length);
    EXPECT_EQ(query_texts(db(), "SELECT import_digest" + where), Texts{c.digest});
  }
}

TEST_F(Recordings, FinishingWithoutARecordingOrAfterItsRowWasDeleted) {
  store_->in_progress().switch_point_ms.with_locked([](auto& point) { point = 5; });
  store_->in_progress().pending_title.with_locked([](auto& title) { title = "x"; });
  // Finishing with nothing recorded succeeds and still clears the cut and the title, which would
  // otherwise reach the next recording. It reports no finished recording.
  finish(RecordingEnd::at_now());
  EXPECT_EQ(store_->in_progress().switch_point_ms.with_locked([](auto& point) { return point; }), std::nullopt);
  EXPECT_EQ(store_->in_progress().pending_title.with_locked([](auto& title) { return title; }), std::nullopt);
  EXPECT_EQ(store_->last_finished_recording(), std::nullopt);

  live(row("1", 0, 100, "a"));
  const auto recording = *store_->recording_in_progress();
  // Deleted behind the store's back, without forget_deleted_recording, so the store still believes
  // in the recording. Finishing must accept that its row is gone and not leave it in progress for
  // good.
  ASSERT_TRUE(db().execute_batch("DELETE FROM sessions"));
  finish(RecordingEnd::at_now());
  EXPECT_EQ(store_->recording_in_progress(), std::nullopt);
  EXPECT_EQ(store_->last_finished_recording(), recording);
}

TEST_F(Recordings, AFailedEndWriteKeepsTheSplitForTheNextFinish) {
  live(row("a1", 0, 1000, "first"));
  switch_meeting(5'000, std::nullopt);
  live(row("b1", 6'000, 7'000, "second"));
  const auto recording = *store_->recording_in_progress();
  ASSERT_TRUE(db().execute_batch("INSERT INTO sessions(started_at, ended_at, import_digest) VALUES (1, 2, 'taken')"));

  // The digest is already in the table, so the unique rule refuses the end. State in memory may be
  // cleared only after the end is saved; otherwise the retry would have no recording to finish.
  auto failed = store_->finish_recording(gate(), RecordingEnd::imported("taken", 1000));
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().text(), ::testing::HasSubstr("UNIQUE"));
  EXPECT_EQ(store_->recording_in_progress(), recording);
  EXPECT_EQ(store_->in_progress().closed_recordings.with_locked([](auto& list) { return list.size(); }), 1u);
  EXPECT_EQ(store_->in_progress().switch_point_ms.with_locked([](auto& point) { return point; }), 5'000);

  // The final transcript still finds the closed recording, and the retry finishes.
  replace({row("a1", 0, 1000, "first, final"), row("b1", 6'000, 7'000, "second, final")});
  EXPECT_EQ(query_int(db(), "SELECT count(*) FROM utterances WHERE text LIKE '%final'"), 2);
  // This end has no digest, so nothing collides and the retry goes through.
  finish(RecordingEnd::at_now());
  EXPECT_EQ(store_->recording_in_progress(), std::nullopt);
}

// A Stop whose end could not be written (a full disk) is retried later, at the next recording's start
// or at exit: the recording still ends at the Stop, not at the retry; a later recording starts afresh.
TEST_F(Recordings, AnEndWrittenLaterIsStillTheStop) {
  live(row("1", 0, 1000, "a"));
  const auto recording = *store_->recording_in_progress();
  ASSERT_TRUE(
      db().execute_batch("INSERT INTO sessions(started_at, ended_at, import_digest) VALUES (1, 2, 'taken')"));
  clock_.advance(std::chrono::seconds(60));
  // The failed attempt fixes the end at the clock time of the Stop, 60 s in. The retry comes 30
  // minutes later and would give 1,860 s if it read the clock again.
  ASSERT_FALSE(store_->finish_recording(gate(), RecordingEnd::imported("taken", 1000)));
  clock_.advance(std::chrono::minutes(30));
  finish(RecordingEnd::at_now());
  const auto length_of = [&](std::int64_t id) {
    return query_int(db(), "SELECT ended_at - started_at FROM sessions WHERE id = " + std::to_string(id));
  };
  EXPECT_EQ(length_of(recording), 60);

  live(row("2", 0, 1000, "b"));
  const auto next = *store_->recording_in_progress();
  clock_.advance(std::chrono::seconds(5));
  finish(RecordingEnd::at_now());
  // Shows that the remembered Stop was dropped once used. It lies 1,800 s before this recording
  // began, so keeping it would end the recording before its start.
  EXPECT_EQ(length_of(next), 5);
}

TEST_F(Recordings, DeletedRecordingInProgressNeverComesBack) {
  live(row("x1", 0, 1000, "secret"));
  live(row("x2", 1000, 2000, "words"));
  const auto recording = *store_->recording_in_progress();
  {
    auto hold = gate();
    // Forgetting and deleting happen under one hold of the gate, so no writer waiting at the gate
    // can add a row to the recording between the two.
    auto forgotten = store_->forget_deleted_recording(hold, recording, {"x1", "x2"});
    ASSERT_TRUE(forgotten);
    EXPECT_TRUE(*forgotten);
    ASSERT_TRUE(db().execute_batch("DELETE FROM sessions WHERE id = " + std::to_string(recording)));
  }
  EXPECT_EQ(store_->recording_in_progress(), std::nullopt);

  // A late copy of a deleted row is accepted without an error, but writes nothing and starts no
  // recording. The next row has a new id, so that one does start a recording.
  live(row("x2", 1000, 2000, "words"));
  EXPECT_EQ(store_->recording_in_progress(), std::nullopt);
  live(row("y1", 3000, 4000, "after the delete"));
  replace({row("x1", 0, 1000, "secret"), row("x2", 1000, 2000, "words"), row("y1", 3000, 4000, "after the delete")});
  EXPECT_EQ(query_texts(db(), "SELECT stable_id FROM utterances"), Texts{"y1"});
  EXPECT_EQ(query_int(db(), "SELECT count(*) FROM utterances_fts WHERE utterances_fts MATCH 'secret'"), 0);
}

TEST_F(Recordings, PagesAndLinkedMeeting) {
  for (int i = 0; i < 5; ++i) live(row("p" + std::to_string(i), i * 10'000, i * 10'000 + 100, "t", "S0" + std::to_string(i + 1)));
  const auto recording = *store_->recording_in_progress();
  // Two rows at most, after skipping three: of p0 to p4 that leaves p3 and p4. An offset of 5 is
  // just past the end and gives an empty page, as an unknown recording does, not an error.
  auto page = store_->session_utterances_page(recording, 2, 3);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0].stable_id, "p3");
  EXPECT_EQ((*page)[1].speaker, std::optional<std::string>("S05"));
  EXPECT_TRUE(store_->session_utterances_page(recording, 10, 5)->empty());
  EXPECT_TRUE(store_->session_utterances_page(recording + 100, 10, 0)->empty());

  EXPECT_EQ(store_->session_meeting(recording).value(), std::nullopt);
  // A calendar key is what makes a recording linked; before this the meeting is null. The missing
  // title then reads as empty text, and blanks after the JSON array are accepted.
  ASSERT_TRUE(db().execute_batch("UPDATE sessions SET calendar_key = 'k', calendar_participants = '[\"Ana\"]  '"));
  EXPECT_EQ(store_->session_meeting(recording).value(), (LinkedMeeting{"k", "", std::nullopt, {"Ana"}}));
  // Not JSON, text after the array, an element that is not a string, and an object instead of an
  // array: each costs only the participants, while the meeting itself is still returned.
  for (const char* broken : {"not json", "[\"Ana\"] x", "[1]", "{}"}) {
    ASSERT_TRUE(db().execute_batch(std::string("UPDATE sessions SET calendar_participants = '") + broken + "'"));
    EXPECT_EQ(store_->session_meeting(recording)->value().participants, Texts{}) << broken;
  }
}

}  // namespace
}  // namespace corvalune::store
