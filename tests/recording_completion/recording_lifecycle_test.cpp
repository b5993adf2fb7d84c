// Whole recordings through the commands a page calls, with the real capture-service stand-in: listening
// starts, utterances reach the published state and the store, a stop finishes and announces the
// recording; the refusals of start, stop and toggle; a recording deleted while it runs; and a service
// that fails or dies during a recording.

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include <gtest/gtest.h>

#include "lib/tray_menu.h"
#include "lifecycle_fixture.h"
#include "sidecar/component.h"
#include "sidecar/listening.h"
#include "sidecar/reader.h"
#include "sidecar/transcript_events.h"
#include "support/module_view.h"
#include "tray/tray.h"

namespace corvalune::testing {
namespace {

using lib::testing::rejected;
using lib::testing::resolved;
using nlohmann::json;
using sidecar::CaptureStateRecord;
using sidecar::Phase;
namespace listening_text = sidecar::listening_text;

std::string utterance(const std::string& id, int index, const std::string& words, const std::string& source,
                      int start_ms, int end_ms, int after_ms = 0, const char* when = "listen") {
  json entry = {{"after_ms", after_ms},
                {"when", when},
                {"event",
                 {{"event", "utterance"},
                  {"id", id},
                  {"index", index},
                  {"text", words},
                  {"source", source},
                  {"start_ms", start_ms},
                  {"end_ms", end_ms}}}};
  return entry.dump();
}

class RecordingLifecycle : public LifecycleFixture {
 protected:
  bool wait_stored_rows(std::int64_t rows) {
    return eventually([&] { return int_of("SELECT COUNT(*) FROM utterances") == rows; });
  }
  bool wait_idle() {
    return wait_for([](const CaptureStateRecord& s) { return s.phase == Phase::ready && !s.finalizing; });
  }
};

TEST_F(RecordingLifecycle, ListeningToASavedRecording) {
  use_scenario({utterance("u1", 0, "first words here", "system", 0, 2100),
                utterance("u2", 1, "my reply", "microphone", 2500, 4200)});
  start_service();

  EXPECT_EQ(call("start_listen"), resolved("null"));
  ASSERT_TRUE(eventually([&] {
    auto published = last_state();
    return published && (*published)["phase"] == "listening" && (*published)["utterances"].size() == 2;
  })) << (last_state() ? last_state()->dump() : "no state");
  const auto recording = store_->recording_in_progress();
  ASSERT_TRUE(recording);
  // Asked for, the state is the object the last broadcast carried.
  const auto asked = call("ui_state");
  ASSERT_TRUE(asked.ok) << asked.text;
  EXPECT_EQ(json::parse(asked.text), *last_state());

  EXPECT_EQ(call("stop_listen"), resolved("null"));
  ASSERT_TRUE(eventually([&] { return !saved_ids().empty(); }));
  EXPECT_EQ(saved_ids(), std::vector<std::int64_t>{*recording});
  // The published state shows the saved mark and an empty live view.
  ASSERT_TRUE(eventually([&] {
    auto latest = last_state();
    return latest && (*latest)["recording_saved"] == true && (*latest)["phase"] == "ready";
  }));
  const auto published = last_state();
  EXPECT_TRUE((*published)["utterances"].empty());
  EXPECT_EQ((*published)["finalizing"], false);
  EXPECT_EQ(sidecar_->stop_request_id.load(), 1u);

  // Finished by the last utterance's end, rounded up to whole seconds.
  EXPECT_EQ(int_of("SELECT ended_at - started_at FROM sessions WHERE id = " + std::to_string(*recording)), 5);
  EXPECT_FALSE(store_->recording_in_progress());

  const auto cards = call("recent_sessions");
  ASSERT_TRUE(cards.ok) << cards.text;
  ASSERT_EQ(json::parse(cards.text).size(), 1u);
  EXPECT_EQ(json::parse(cards.text)[0]["id"], *recording);
  const auto transcript = call("session_transcript", json{{"sessionId", *recording}}.dump());
  ASSERT_TRUE(transcript.ok) << transcript.text;
  const json rows = json::parse(transcript.text);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["text"], "first words here");
  EXPECT_EQ(rows[1]["speaker"], "Me");

  // The next recording gets the next stop id and its own row.
  EXPECT_EQ(call("toggle_listen"), resolved("null"));
  ASSERT_TRUE(wait_for([](const CaptureStateRecord& s) { return s.phase == Phase::listening; }));
  ASSERT_TRUE(wait_stored_rows(4));
  EXPECT_EQ(call("toggle_listen"), resolved("null"));
  ASSERT_TRUE(eventually([&] { return saved_ids().size() == 2; }));
  EXPECT_NE(saved_ids()[1], *recording);
  EXPECT_EQ(sidecar_->stop_request_id.load(), 2u);
}

TEST_F(RecordingLifecycle, TrayListenItemStartsAndStops) {
  use_scenario({utterance("u1", 0, "from the tray", "system", 0, 1500)});
  start_service();
  lib::handle_tray_item(app_, tray::kListenItem);
  ASSERT_TRUE(eventually([&] {
    auto published = last_state();
    return published && (*published)["phase"] == "listening" && (*published)["utterances"].size() == 1;
  }));
  lib::handle_tray_item(app_, tray::kListenItem);
  ASSERT_TRUE(eventually([&] { return saved_ids().size() == 1; }));
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM utterances"), 1);
}

TEST_F(RecordingLifecycle, RefusalsBeforeAnythingIsWritten) {
  // The kind each refusal carries for the detected-meeting window, beside the words the page shows.
  const auto refusal_kind = [&]() -> std::optional<sidecar::StartRefusal> {
    auto started =
        sidecar::start_listening(view_of<sidecar::kServicesModule>(app_).capture, *state_, *sidecar_);
    if (started) return std::nullopt;
    return started.error().code;
  };
  // Not ready: the state's own explanation, with the code of its kind.
  EXPECT_EQ(call("start_listen"), rejected("Preparing transcription · 0%", "listening_preparing"));
  EXPECT_EQ(call("toggle_listen"), rejected("Preparing transcription · 0%", "listening_preparing"));
  EXPECT_EQ(call("stop_listen"), resolved("null"));
  EXPECT_EQ(refusal_kind(), sidecar::StartRefusal::preparing);
  // Ready, but the speaker engine failed rather than still loading: no waiting helps.
  fake_ready();
  state_->with_record([](CaptureStateRecord& s) {
    s.diarization_state = "failed";
    s.diarization_label = "Speaker labels are unavailable.";
  });
  EXPECT_EQ(call("start_listen"), rejected("Speaker labels are unavailable.", "listening_not_ready"));
  EXPECT_EQ(refusal_kind(), sidecar::StartRefusal::other);

  fake_ready();
  state_->with_record([](CaptureStateRecord& s) { s.speaker_profiles_state = "enrolling"; });
  EXPECT_EQ(call("start_listen"), rejected(listening_text::kEnrolling, "listening_enrolling"));
  EXPECT_EQ(refusal_kind(), sidecar::StartRefusal::enrolling);

  fake_ready();
  state_->with_record([](CaptureStateRecord& s) {
    s.audio_import.emplace();
    s.audio_import->session_id = 3;
  });
  EXPECT_EQ(call("start_listen"), rejected(listening_text::kImportRunning, "listening_audio_task"));
  EXPECT_EQ(call("toggle_listen"), rejected(listening_text::kImportRunning, "listening_audio_task"));
  EXPECT_EQ(refusal_kind(), sidecar::StartRefusal::audio_task);
  EXPECT_FALSE(sidecar_->recording_active.load());

  // While the capture service is started again, the restart's own line is the refusal.
  state_->with_record([](CaptureStateRecord& s) { s.audio_import.reset(); });
  state_->show_restart_status(view_of<sidecar::kServicesModule>(app_).capture, 1, 3);
  EXPECT_EQ(call("start_listen"),
            rejected("Capture service stopped \u2014 restarting (1/3)\u2026", "listening_preparing"));
  EXPECT_EQ(refusal_kind(), sidecar::StartRefusal::preparing);
  fake_ready();
  state_->with_record([](CaptureStateRecord& s) {
    s.audio_import.emplace();
    s.audio_import->session_id = 3;
  });

  // A finished import does not block listening; without a service the write fails and is shown.
  state_->with_record([](CaptureStateRecord& s) { s.audio_import->error = "it failed"; });
  EXPECT_EQ(call("start_listen"), rejected("The capture service is not running."));
  EXPECT_FALSE(sidecar_->recording_active.load());
  EXPECT_EQ(state_->snapshot().phase, Phase::error);
  EXPECT_EQ(state_->snapshot().error, "The capture service is not running.");
  EXPECT_FALSE(state_->snapshot().recording_failed);
}

TEST_F(RecordingLifecycle, StopAndToggleWhileFinalizingOrGone) {
  state_->with_record([](CaptureStateRecord& s) {
    s.phase = Phase::listening;
    s.finalizing = true;
  });
  for (const char* command : {"stop_listen", "toggle_listen", "start_listen"}) {
    EXPECT_EQ(call(command), resolved("null")) << command;
  }
  EXPECT_EQ(sidecar_->stop_request_id.load(), 0u);

  // A stop that cannot be written leaves the recording failed with the write's text.
  state_->with_record([](CaptureStateRecord& s) { s.finalizing = false; });
  EXPECT_EQ(call("stop_listen"), rejected("The capture service is not running."));
  const auto after = state_->snapshot();
  EXPECT_EQ(after.phase, Phase::error);
  EXPECT_TRUE(after.recording_failed);
  EXPECT_FALSE(after.finalizing);

  // A failed holder of the command lock refuses both paths.
  fake_ready();
  sidecar_->command_lock.poison();
  EXPECT_EQ(call("start_listen"), rejected(base::kPoisonedLock));
  state_->with_record([](CaptureStateRecord& s) { s.phase = Phase::listening; });
  EXPECT_EQ(call("stop_listen"), rejected(base::kPoisonedLock));
}

TEST_F(RecordingLifecycle, NamingTheRecordingInProgress) {
  EXPECT_EQ(call("rename_active_recording", R"({"title":"Planning"})"), rejected(listening_text::kNameNeedsListening));
  EXPECT_EQ(call("active_recording_title"), resolved("null"));

  state_->with_record([](CaptureStateRecord& s) { s.phase = Phase::listening; });
  EXPECT_EQ(call("active_recording_title"), resolved("null"));
  // Before the first utterance there is no row yet: the title waits for it.
  EXPECT_EQ(call("rename_active_recording", R"({"title":"  Planning  "})"), resolved("\"Planning\""));
  EXPECT_EQ(call("active_recording_title"), resolved("\"Planning\""));
  {
    auto gate = store_->write_gate();
    ASSERT_TRUE(gate);
    ASSERT_TRUE(store_->append_live_utterance(*gate, {"u1", "system", "hello", std::nullopt, 0, 0, 900}));
  }
  EXPECT_EQ(texts_of("SELECT title FROM sessions"), std::vector<std::string>{"Planning"});

  EXPECT_EQ(call("rename_active_recording", R"({"title":"Weekly planning"})"),
            resolved("\"Weekly planning\""));
  EXPECT_EQ(call("active_recording_title"), resolved("\"Weekly planning\""));
  EXPECT_EQ(call("rename_active_recording", R"({"title":"   "})"),
            rejected("A session name cannot be empty."));
  EXPECT_EQ(texts_of("SELECT title FROM sessions"), std::vector<std::string>{"Weekly planning"});
}

TEST_F(RecordingLifecycle, DeletingTheRecordingInProgressLeavesNoTrace) {
  use_scenario({utterance("u1", 0, "words to forget", "system", 0, 1500),
                utterance("u2", 1, "words after the delete", "system", 5000, 6500, 0, "stop")});
  start_service();
  EXPECT_EQ(call("start_listen"), resolved("null"));
  ASSERT_TRUE(wait_stored_rows(1));
  const auto deleted = store_->recording_in_progress();
  ASSERT_TRUE(deleted);
  EXPECT_EQ(call("delete_session", json{{"sessionId", *deleted}}.dump()), resolved("null"));

  // The final transcript still lists u1; it must not bring the deleted speech back.
  EXPECT_EQ(call("stop_listen"), resolved("null"));
  ASSERT_TRUE(eventually([&] { return saved_ids().size() == 1; }));
  ASSERT_TRUE(wait_idle());
  // Only the speech after the delete remains, in a recording of its own (which may reuse the number).
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM sessions"), 1);
  EXPECT_EQ(texts_of("SELECT stable_id FROM utterances"), std::vector<std::string>{"u2"});
  EXPECT_EQ(int_of("SELECT MIN(start_ms) FROM utterances"), 5000);
}

TEST_F(RecordingLifecycle, ServiceErrorDuringARecordingKeepsWhatItSaid) {
  use_scenario({utterance("u1", 0, "said before the failure", "system", 0, 1200),
                R"({"after_ms":200,"event":{"event":"error","text":"Microphone unplugged."}})"});
  start_service();
  EXPECT_EQ(call("start_listen"), resolved("null"));
  ASSERT_TRUE(eventually([&] { return saved_ids().size() == 1; }));
  ASSERT_TRUE(wait_for([](const CaptureStateRecord& s) { return s.phase == Phase::error; }));
  const auto after = state_->snapshot();
  EXPECT_EQ(after.error, "Microphone unplugged.");
  EXPECT_FALSE(after.recording_saved);  // an abnormal stop keeps the live view
  EXPECT_EQ(after.utterances.size(), 1u);
  EXPECT_EQ(texts_of("SELECT text FROM utterances"), std::vector<std::string>{"said before the failure"});
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM sessions WHERE ended_at IS NOT NULL"), 1);
}

TEST_F(RecordingLifecycle, ServiceDeathDuringARecordingKeepsWhatWasStored) {
  use_scenario({utterance("u1", 0, "said before the crash", "system", 0, 1200),
                R"({"after_ms":200,"control":"exit","code":3})"});
  start_service();
  EXPECT_EQ(call("start_listen"), resolved("null"));
  ASSERT_TRUE(wait_for([](const CaptureStateRecord& s) {
    return s.phase == Phase::error && s.error == sidecar::kRecordingLostText;
  }));
  EXPECT_TRUE(state_->snapshot().recording_failed);
  ASSERT_TRUE(eventually([&] { return saved_ids().size() == 1; }));
  EXPECT_EQ(texts_of("SELECT text FROM utterances"), std::vector<std::string>{"said before the crash"});
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM sessions WHERE ended_at IS NOT NULL"), 1);
  EXPECT_FALSE(store_->recording_in_progress());
}

TEST_F(RecordingLifecycle, ARevisedLiveUtteranceUpdatesItsRowInPlace) {
  const auto scenario =
      std::filesystem::path(CORVALUNE_TESTS_DIR) / "support" / "scenarios" / "revised_line.jsonl";
  app_.environment.set("CORVALUNE_CAPTURE_SCENARIO", scenario.c_str());
  const std::string revised = "Scripted line 1 (revised): the budget is final.";
  start_service();
  EXPECT_EQ(call("start_listen"), resolved("null"));
  ASSERT_TRUE(wait_stored_rows(2));
  // An old first-stored time, so keeping it is told apart from writing the time of the revision.
  {
    auto connection = store_->connection();
    ASSERT_TRUE(connection);
    ASSERT_TRUE((*connection)->execute_batch("UPDATE utterances SET ts = 1000 WHERE stable_id = 'revised-1'"));
  }
  ASSERT_TRUE(eventually([&] {
    return texts_of("SELECT text FROM utterances WHERE stable_id = 'revised-1'") ==
           std::vector<std::string>{revised};
  }));
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM utterances"), 2);
  EXPECT_EQ(texts_of("SELECT idx || ' ' || speaker || ' ' || start_ms || '-' || end_ms || ' ' || ts "
                     "FROM utterances WHERE stable_id = 'revised-1'"),
            std::vector<std::string>{"2 Speaker 2 100-2200 1000"});
  // The full-text index follows the new words.
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM utterances_fts WHERE utterances_fts MATCH 'final'"), 1);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM utterances_fts WHERE utterances_fts MATCH 'fixed'"), 0);
  // The live view holds the revision where the first version stood, once.
  const auto live = state_->snapshot();
  ASSERT_EQ(live.utterances.size(), 2u);
  EXPECT_EQ(live.utterances[0].id, "revised-1");
  EXPECT_EQ(live.utterances[0].text, revised);
  EXPECT_EQ(live.utterances[0].speaker, std::optional<std::string>("Speaker 2"));
  EXPECT_EQ(live.live_word_count, 13u);
  EXPECT_FALSE(live.error) << *live.error;
  ASSERT_TRUE(eventually([&] {
    auto published = last_state();
    return published && (*published)["utterances"].size() == 2 &&
           (*published)["utterances"][0]["text"] == revised;
  }));

  // The recording then saves normally, with the revised words.
  const auto recording = store_->recording_in_progress();
  ASSERT_TRUE(recording);
  EXPECT_EQ(call("stop_listen"), resolved("null"));
  ASSERT_TRUE(eventually([&] { return !saved_ids().empty(); }));
  EXPECT_EQ(saved_ids(), std::vector<std::int64_t>{*recording});
  for (const auto& published : states()) EXPECT_TRUE(published["error"].is_null()) << published.dump();
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM sessions WHERE ended_at IS NOT NULL"), 1);
  EXPECT_EQ(texts_of("SELECT text FROM utterances ORDER BY start_ms"),
            (std::vector<std::string>{revised, "Scripted line 2: thanks, noted."}));
}

// A final transcript the store keeps refusing: its rows stay held and the recording unsaved (and said to
// be), the next recording still gets a row of its own, and the first one's words stay its own.
TEST_F(RecordingLifecycle, FailedFinalTranscriptIsHeldAndTheNextRecordingGetsItsOwnRow) {
  use_scenario(
      {utterance("u1", 0, "kept live words", "system", 0, 1200),
       json{{"when", "stop"},
            {"event",
             {{"event", "transcript"},
              {"utterances",
               {{{"index", 0}, {"id", "u1"}, {"text", "kept live words"}, {"start_ms", 0}, {"end_ms", 1200}},
                {{"index", 1}, {"id", "u2"}, {"text", "boom"}, {"start_ms", 1300}, {"end_ms", 2000}}}}}}}
           .dump()});
  start_service();
  {
    auto connection = store_->connection();
    ASSERT_TRUE(connection);
    ASSERT_TRUE((*connection)
                    ->execute_batch(
                        "CREATE TEMP TRIGGER refuse_boom BEFORE INSERT ON utterances WHEN NEW.text = 'boom' "
                        "BEGIN SELECT RAISE(ABORT, 'the disk is full'); END"));
  }
  EXPECT_EQ(call("start_listen"), resolved("null"));
  ASSERT_TRUE(wait_stored_rows(1));
  const auto first = store_->recording_in_progress();
  EXPECT_EQ(call("stop_listen"), resolved("null"));
  // The refusal stays on the page after the service's own "ready": the recording is not saved.
  ASSERT_TRUE(wait_idle());
  ASSERT_TRUE(eventually([&] { return states().back()["error"] == "Saving the transcript failed: the disk is full"; }))
      << states().back()["error"];
  EXPECT_TRUE(saved_ids().empty());

  // The next recording starts its own row and leaves the first one's words alone; the first is closed,
  // its refused row still held.
  EXPECT_EQ(call("start_listen"), resolved("null"));
  ASSERT_TRUE(wait_stored_rows(2));
  EXPECT_NE(store_->recording_in_progress(), first);
  EXPECT_EQ(texts_of("SELECT text FROM utterances WHERE session_id = " + std::to_string(*first)),
            std::vector<std::string>{"kept live words"});
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM sessions WHERE ended_at IS NULL AND id = " + std::to_string(*first)), 0);
  EXPECT_TRUE(store_->holds_rows_of(*first));
  EXPECT_TRUE(saved_ids().empty());
}

}  // namespace
}  // namespace corvalune::testing
