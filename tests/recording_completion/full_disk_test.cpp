// A recording whose database runs out of room, with the real capture-service stand-in and the commands a
// page calls: the store refuses rows with SQLite's own "database or disk is full" (the connection's page
// cap, lowered to the pages the file has), capture goes on and Stop still stops it, the error ends with
// the next row the store takes, and neither the final transcript nor the stop at exit takes saved rows
// away.

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/thread.h"
#include "lifecycle_fixture.h"
#include "sidecar/component.h"
#include "sidecar/event_end.h"
#include "sidecar/service_lifecycle.h"
#include "sidecar/transcript_events.h"
#include "store/held_rows.h"
#include "support/module_view.h"

namespace corvalune::testing {
namespace {

using lib::testing::resolved;
using nlohmann::json;
using sidecar::CaptureStateRecord;
using sidecar::Phase;

const base::Sentence kDiskFullSaid =
    base::sentence(sidecar::kSavingTranscriptFailed, "database or disk is full");
const std::string kDiskFull = kDiskFullSaid.text();

// Longer than a database page, so storing it always takes new pages.
std::string long_words(const std::string& label) {
  std::string words = label;
  while (words.size() < 6000) words += " and more words";
  return words;
}

// A live utterance `after_ms` after the one before it, 5 s after it in the meeting (so no two rows
// join into one paragraph when the recording is finished).
std::string utterance(int index, const std::string& words, int after_ms = 0) {
  return json{{"after_ms", after_ms},
              {"event",
               {{"event", "utterance"},
                {"id", "u" + std::to_string(index)},
                {"index", index},
                {"text", words},
                {"source", index % 2 == 0 ? "system" : "microphone"},
                {"start_ms", index * 5000},
                {"end_ms", index * 5000 + 1000}}}}
      .dump();
}

// The final transcript the service sends after a stop instead of every row it heard.
std::string final_transcript(const std::vector<std::pair<int, std::string>>& rows) {
  json utterances = json::array();
  for (const auto& [index, words] : rows) {
    utterances.push_back({{"index", index},
                          {"id", "u" + std::to_string(index)},
                          {"text", words},
                          {"source", index % 2 == 0 ? "system" : "microphone"},
                          {"start_ms", index * 5000},
                          {"end_ms", index * 5000 + 1000}});
  }
  return json{{"when", "stop"}, {"event", {{"event", "transcript"}, {"utterances", utterances}}}}.dump();
}

class FullDisk : public LifecycleFixture {
 protected:
  // From now on every write that needs a new page fails as on a full disk: the application's own
  // connection may not grow the file, and the free pages it has are taken by filler rows.
  void fill_the_disk() {
    auto connection = store_->connection();
    ASSERT_TRUE(connection) << connection.error();
    store::Connection& db = **connection;
    ASSERT_TRUE(db.execute_batch("CREATE TABLE IF NOT EXISTS disk_filler(bytes BLOB)"));
    const std::int64_t pages = query_int(db, "PRAGMA page_count");
    ASSERT_TRUE(db.execute_batch("PRAGMA max_page_count = " + std::to_string(pages)));
    for (int i = 0; i < 100'000; ++i) {
      if (auto filled = db.execute_batch("INSERT INTO disk_filler VALUES (zeroblob(512))"); !filled) {
        ASSERT_EQ(filled.error().text(), "database or disk is full");
        return;
      }
    }
    FAIL() << "the database never filled up";
  }

  void free_the_disk() {
    auto connection = store_->connection();
    ASSERT_TRUE(connection) << connection.error();
    ASSERT_TRUE((*connection)->execute_batch("PRAGMA max_page_count = 1073741823"));
  }

  bool wait_idle() {
    return wait_for([](const CaptureStateRecord& s) { return s.phase == Phase::ready && !s.finalizing; });
  }

  // A recording of six lines whose first is saved, the disk full from then on; Stop is pressed while it
  // is full, and the service's final transcript after it is refused too.
  void record_six_lines_and_stop_on_a_full_disk() {
    std::vector<std::string> scenario = {utterance(0, "saved before the disk filled", 100)};
    // The second line comes a second after the first (the stand-in plays twenty times faster), when the
    // disk is full.
    for (int i = 1; i < 6; ++i)
      scenario.push_back(utterance(i, long_words("row " + std::to_string(i)), i == 1 ? 20000 : 400));
    use_scenario(scenario);
    start_service();
    ASSERT_EQ(call("start_listen"), resolved("null"));
    ASSERT_TRUE(eventually([&] { return int_of("SELECT COUNT(*) FROM utterances") == 1; }));
    fill_the_disk();
    ASSERT_TRUE(wait_for([](const CaptureStateRecord& s) { return s.utterances.size() == 6; }));
    // The reply to Stop does not claim success: the recording is not saved, and it says why.
    EXPECT_EQ(call("stop_listen"), lib::testing::rejected(kDiskFull));
    ASSERT_TRUE(wait_idle());
    // The final transcript came and was refused: still one saved row, the recording not finished, and
    // the page is told it is not saved.
    ASSERT_TRUE(eventually([&] { return states().back()["error"] == kDiskFull; })) << states().back()["error"];
    EXPECT_EQ(int_of("SELECT COUNT(*) FROM utterances"), 1);
    EXPECT_EQ(int_of("SELECT COUNT(*) FROM sessions WHERE ended_at IS NULL"), 1);
    EXPECT_TRUE(saved_ids().empty());
    // Nothing beside the error says it is saved.
    EXPECT_EQ(states().back()["recording_saved"], false);
    EXPECT_EQ(sidecar::CaptureState::to_json(state_->snapshot())["recording_saved"], false);
  }
};

// The recording of the full disk: freeing the space later saves every line, once, and ends the recording.
TEST_F(FullDisk, LinesRefusedUntilAfterTheStopAreKeptAndSavedOnceThereIsRoom) {
  auto watch = sidecar::start_unwritten_end_watch(view_of<sidecar::kServicesModule>(app_).capture,
                                                  std::chrono::milliseconds(20));
  record_six_lines_and_stop_on_a_full_disk();
  // Looked at again and again while there is no room, and still said.
  EXPECT_EQ(states().back()["error_sentence"],
            json::parse(R"({"key":"Saving the transcript failed: {0}","args":["database or disk is full"]})"));

  free_the_disk();
  ASSERT_TRUE(eventually([&] { return saved_ids().size() == 1; }, std::chrono::seconds(30)));
  EXPECT_EQ(texts_of("SELECT stable_id FROM utterances ORDER BY start_ms"),
            (std::vector<std::string>{"u0", "u1", "u2", "u3", "u4", "u5"}));
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM sessions WHERE ended_at IS NULL"), 0);
  ASSERT_TRUE(eventually([&] { return states().back()["error"].is_null(); }));
  EXPECT_FALSE(store_->unsaved_rows_reason());
  EXPECT_FALSE(std::filesystem::exists(temp_.path() / store::kHeldRowsJournal));
  EXPECT_EQ(call("stop_listen"), resolved("null"));
  EXPECT_EQ(saved_ids().size(), 1u);
}

// The process ends while the lines are still refused: the journal beside the database keeps them, and
// the next start writes them into their recording.
TEST_F(FullDisk, LinesRefusedAtTheStopOutliveTheProcessInTheJournal) {
  record_six_lines_and_stop_on_a_full_disk();
  const std::int64_t recording = int_of("SELECT id FROM sessions");
  ASSERT_TRUE(std::filesystem::exists(temp_.path() / store::kHeldRowsJournal));

  auto reopened = store::StoreHandle::open(temp_.path());
  ASSERT_TRUE(reopened) << reopened.error().message();
  EXPECT_EQ(texts_of("SELECT stable_id FROM utterances WHERE session_id = " + std::to_string(recording) +
                     " ORDER BY start_ms"),
            (std::vector<std::string>{"u0", "u1", "u2", "u3", "u4", "u5"}));
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM sessions"), 1);
  EXPECT_FALSE((*reopened)->unsaved_rows_reason());
  EXPECT_FALSE(std::filesystem::exists(temp_.path() / store::kHeldRowsJournal));
}

TEST_F(FullDisk, StopStopsTheCaptureWhileTheStoreRefusesRows) {
  std::vector<std::string> scenario;
  for (int i = 0; i < 40; ++i) scenario.push_back(utterance(i, long_words("row " + std::to_string(i)), 2000));
  use_scenario(scenario);
  start_service();
  fill_the_disk();

  EXPECT_EQ(call("start_listen"), resolved("null"));
  // The refusal is shown while the capture goes on: still listening, so a Stop can reach the service.
  ASSERT_TRUE(wait_for([](const CaptureStateRecord& s) {
    return s.phase == Phase::listening && s.error == kDiskFull && s.utterances.size() >= 2;
  })) << state_->snapshot().error.value_or("no error");
  EXPECT_FALSE(state_->snapshot().recording_failed);
  // The page reads the refusal by its sentence, the store's own words as its value.
  EXPECT_EQ(sidecar::CaptureState::to_json(state_->snapshot())["error_sentence"].dump(),
            R"({"key":"Saving the transcript failed: {0}","args":["database or disk is full"]})");

  // The stop goes out, and its reply says the recording is not saved.
  EXPECT_EQ(call("stop_listen"), lib::testing::rejected(kDiskFull));
  // Only the service's own "ready" after the stop ends the recording here.
  ASSERT_TRUE(wait_idle()) << "the stop never reached the capture service";
  EXPECT_EQ(sidecar_->stop_request_id.load(), 1u);

  // With room again, the next recording starts at once; the one whose rows and end the full disk
  // refused is saved and finished first, so the new rows go to a recording of their own.
  free_the_disk();
  EXPECT_EQ(call("start_listen"), resolved("null"));
  std::int64_t current = 0;
  ASSERT_TRUE(eventually([&] {
    // The new recording: the earlier one has its row by then, the new one comes after it.
    const auto open = store_->recording_in_progress();
    if (!open || int_of("SELECT COUNT(*) FROM sessions WHERE id < " + std::to_string(*open)) == 0) return false;
    current = *open;
    return int_of("SELECT COUNT(*) FROM utterances WHERE session_id = " + std::to_string(current)) >= 1;
  }));
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM sessions WHERE ended_at IS NULL AND id <> " + std::to_string(current)), 0);
  EXPECT_GE(int_of("SELECT COUNT(*) FROM utterances WHERE session_id < " + std::to_string(current)), 2);
}

TEST_F(FullDisk, TheErrorEndsWithTheNextSavedRowAndListeningStartsAgain) {
  std::vector<std::string> scenario = {utterance(0, "saved before the disk filled", 100)};
  for (int i = 1; i < 200; ++i)
    scenario.push_back(utterance(i, long_words("row " + std::to_string(i)), 2000));
  use_scenario(scenario);
  start_service();

  EXPECT_EQ(call("start_listen"), resolved("null"));
  ASSERT_TRUE(eventually([&] { return int_of("SELECT COUNT(*) FROM utterances") >= 1; }));
  fill_the_disk();
  ASSERT_TRUE(wait_for([](const CaptureStateRecord& s) { return s.error == kDiskFull; }));
  EXPECT_EQ(state_->snapshot().phase, Phase::listening);

  free_the_disk();
  ASSERT_TRUE(wait_for([](const CaptureStateRecord& s) { return !s.error; }))
      << "the error stayed after rows were saved again";
  EXPECT_EQ(state_->snapshot().phase, Phase::listening);
  ASSERT_TRUE(eventually([&] { return int_of("SELECT COUNT(*) FROM utterances") >= 3; }));

  EXPECT_EQ(call("stop_listen"), resolved("null"));
  ASSERT_TRUE(eventually([&] { return saved_ids().size() == 1; }, std::chrono::seconds(60)));
  ASSERT_TRUE(wait_idle());
  // The final transcript brought back the rows the full disk refused: every row the service heard.
  const auto recording = saved_ids()[0];
  const auto heard = json::parse(call("session_transcript", json{{"sessionId", recording}}.dump()).text);
  EXPECT_GE(heard.size(), 3u);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM utterances WHERE stable_id = 'u1'"), 1);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM sessions WHERE ended_at IS NULL"), 0);
  EXPECT_FALSE(state_->snapshot().error);

  // No restart needed: the next recording starts and gets its own row.
  EXPECT_EQ(call("start_listen"), resolved("null"));
  ASSERT_TRUE(wait_for([](const CaptureStateRecord& s) { return s.phase == Phase::listening; }));
  ASSERT_TRUE(eventually([&] { return store_->recording_in_progress().has_value(); }));
  EXPECT_NE(*store_->recording_in_progress(), recording);
}

TEST_F(FullDisk, AShorterFinalTranscriptKeepsTheSavedRows) {
  // Four rows saved live; the service's final transcript revises one and adds one, but lacks three.
  use_scenario({utterance(0, "first saved words"), utterance(1, "second saved words"),
                utterance(2, "third saved words"), utterance(3, "fourth saved words"),
                final_transcript({{0, "first saved words, revised"}, {4, "words heard only at the end"}})});
  start_service();
  EXPECT_EQ(call("start_listen"), resolved("null"));
  ASSERT_TRUE(eventually([&] { return int_of("SELECT COUNT(*) FROM utterances") == 4; }));
  EXPECT_EQ(call("stop_listen"), resolved("null"));
  ASSERT_TRUE(eventually([&] { return saved_ids().size() == 1; }, std::chrono::seconds(60)));

  EXPECT_EQ(texts_of("SELECT stable_id || '=' || text FROM utterances ORDER BY start_ms"),
            (std::vector<std::string>{"u0=first saved words, revised", "u1=second saved words",
                                      "u2=third saved words", "u3=fourth saved words",
                                      "u4=words heard only at the end"}));
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM sessions WHERE ended_at IS NULL"), 0);
}

TEST_F(FullDisk, TheStopAtExitKeepsTheSavedRowsAndFinishesTheRecording) {
  std::vector<std::string> scenario = {utterance(0, "saved before the disk filled", 100)};
  for (int i = 1; i < 200; ++i)
    scenario.push_back(utterance(i, long_words("row " + std::to_string(i)), 2000));
  // What the service still has at the end is one row: the exit must not trade the saved ones for it.
  scenario.push_back(final_transcript({{0, "saved before the disk filled"}}));
  use_scenario(scenario);
  start_service();

  EXPECT_EQ(call("start_listen"), resolved("null"));
  ASSERT_TRUE(eventually([&] { return int_of("SELECT COUNT(*) FROM utterances") >= 1; }));
  fill_the_disk();
  ASSERT_TRUE(wait_for([](const CaptureStateRecord& s) { return s.error == kDiskFull; }));
  free_the_disk();
  ASSERT_TRUE(eventually([&] { return int_of("SELECT COUNT(*) FROM utterances") >= 3; }));
  const std::int64_t saved = int_of("SELECT COUNT(*) FROM utterances");

  // The application's exit: the service is asked for its last transcript, then stopped.
  sidecar::end_recording_for_exit(view_of<sidecar::kServicesModule>(app_).capture);
  sidecar::stop_capture_service_for_exit(view_of<sidecar::kServicesModule>(app_).capture);
  EXPECT_GE(int_of("SELECT COUNT(*) FROM utterances"), saved);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM sessions WHERE ended_at IS NULL"), 0);
  EXPECT_FALSE(store_->recording_in_progress());
}

}  // namespace
}  // namespace corvalune::testing
