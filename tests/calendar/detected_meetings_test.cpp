/*
 * Checks the bookkeeping around detected calls: which ones were handled, what title a recording
 * gets and what the user is told when listening cannot start. The title test runs against a real
 * store, the other two need none.
 */
#include <gtest/gtest.h>

#include "detected_meetings/handled.h"
#include "detected_meetings/start_refusal.h"
#include "store/store_handle.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"

namespace corvalune::detected_meetings {
namespace {

TEST(DetectedMeetings, HandledRingKeepsTheLast256Once) {
  HandledDetections detections;
  // The snooze is set first to show that handling a call also clears its snooze.
  detections.snoozed_until.with_locked([](auto& m) { m["call-0"] = 5; });
  remember_handled(detections, "call-0");
  EXPECT_TRUE(detections.snoozed_until.with_locked([](auto& m) { return m.empty(); }));
  remember_handled(detections, "call-0");  // a second time changes nothing
  // With call-0 this makes 257 different calls, one more than the ring holds.
  for (int i = 1; i <= 256; ++i) remember_handled(detections, "call-" + std::to_string(i));
  const auto ring = detections.ring.with_locked([](auto& r) { return r; });
  EXPECT_EQ(ring.size(), 256u);
  EXPECT_EQ(ring.front(), "call-1");  // the 257th pushed the oldest out
}

// A name queued before anything is recorded waits for the first utterance, and the session then
// carries it. Once that session exists, a new name changes its title and adds no second row.
TEST(DetectedMeetings, QueuePendingTitlesTheRecordingBeforeOrWhileItRuns) {
  testing::TempDir data;
  auto store = testing::open_store(data.path());
  EXPECT_EQ(queue_pending(*store, "   ").error().text(), "A session name cannot be empty.");
  EXPECT_EQ(queue_pending(*store, " Board call ").value(), "Board call");
  {
    // The gate lives in this block and is gone before the next name is queued.
    auto gate = store->write_gate();
    ASSERT_TRUE(gate);
    ASSERT_TRUE(
        store->append_live_utterance(*gate, store::TranscriptRow{"u1", "microphone", "Hi", {}, 0, 0, 10}));
  }
  auto db = testing::open_plain(store->database_path());
  EXPECT_EQ(testing::query_texts(db, "SELECT title FROM sessions"), std::vector<std::string>{"Board call"});
  EXPECT_EQ(queue_pending(*store, "Renamed").value(), "Renamed");
  EXPECT_EQ(testing::query_texts(db, "SELECT title FROM sessions"), std::vector<std::string>{"Renamed"});
}

TEST(DetectedMeetings, StartRefusalMessagesFollowTheKind) {
  const std::pair<StartRefusal, const char*> cases[] = {
      {StartRefusal::preparing, "Transcription is still preparing. Try again when it finishes."},
      {StartRefusal::enrolling, "Finish or cancel voice enrollment in Corvalune, then try again."},
      {StartRefusal::audio_task, "Corvalune is finishing another audio task. Try again in a moment."},
      {StartRefusal::other,
       "Corvalune couldn't start listening. Open the app to check audio and transcription setup, then try "
       "again."},
  };
  for (const auto& [kind, message] : cases)
    EXPECT_EQ(explain_start_refusal(kind), message) << static_cast<int>(kind);
}

}  // namespace
}  // namespace corvalune::detected_meetings
