// Capture-service events applied to the recording state by the dispatcher, and the flags it hands on.

#include "sidecar/dispatch.h"

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "sidecar/component.h"
#include "sidecar/state.h"
#include "sidecar_fixture.h"
#include "support/module_view.h"

namespace corvalune::testing {
namespace {

using nlohmann::json;
using sidecar::CaptureStateRecord;
using sidecar::Phase;

// Sends events to the dispatcher and reads back the record they changed. The tests work on one
// state object, which is also registered with the app, so both sides see the same changes.
class DispatchTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    app_.capture_state.set(state_);
  }

  // The result is the dispatcher's own flag. The tests below expect true when an event ends a
  // recording, as ready or an error does, and false for mere stop progress.
  bool dispatch(const json& event) {
    return sidecar::dispatch_event(*state_, view_of<sidecar::kServicesModule>(app_).capture, event);
  }
  // Returns a copy, so a record held in a variable does not follow later events; the tests call
  // this again after each dispatch they check.
  CaptureStateRecord state() { return state_->snapshot(); }
  // Changes the record directly, to reach a starting point without sending the events that would
  // lead there.
  void set(const std::function<void(CaptureStateRecord&)>& change) { state_->with_record(change); }
  // Counts the state publications since the fixture was set up. The count is cumulative, so a test
  // compares it with a running total.
  std::size_t emitted_states() const {
    std::size_t count = 0;
    for (const auto& e : shell_.emitted()) count += e.event == "corvalune://state" ? 1 : 0;
    return count;
  }

  // The phase alone is not enough for a plain "Ready" label: the speaker labels and the voice
  // profiles must be ready too, or the label tells what is still being prepared.
  void make_ready() {
    set([](CaptureStateRecord& s) {
      s.phase = Phase::ready;
      s.diarization_state = "ready";
      s.speaker_profiles_state = "ready";
    });
  }

  // googletest builds a new fixture object for each test, so each one starts from a fresh record.
  std::shared_ptr<sidecar::CaptureState> state_ = std::make_shared<sidecar::CaptureState>();
};

TEST(EventFields, MembersOfTheWrongTypeCountAsAbsent) {
  struct Case {
    std::string line;
    std::string name;
    std::uint64_t index;
    std::string source;
  };
  // A negative or fractional index gives 0, while the largest 64-bit value is kept exactly. An
  // empty source gives "system". One bad member does not spoil the others: the numeric event name
  // becomes empty, yet "line-in" is still read. An array gives the defaults throughout.
  const std::vector<Case> cases = {
      {R"({"event":"utterance","index":-1})", "utterance", 0, "system"},
      {R"({"event":"utterance","index":1.5,"source":""})", "utterance", 0, "system"},
      {R"({"event":"utterance","index":18446744073709551615,"source":"  microphone "})", "utterance",
       18446744073709551615u, "microphone"},
      {R"({"event":7,"source":"line-in"})", "", 0, "line-in"},
      {R"(["notice","an array"])", "", 0, "system"},
  };
  for (const auto& c : cases) {
    const auto fields = sidecar::read_event_fields(json::parse(c.line));
    EXPECT_EQ(fields.name, c.name) << c.line;
    EXPECT_EQ(fields.index, c.index) << c.line;
    EXPECT_EQ(fields.source, c.source) << c.line;
  }
  EXPECT_EQ(sidecar::normalize_source(std::nullopt), "system");
  // U+3000 is the ideographic space, so trimming covers white space beyond ASCII as well.
  EXPECT_EQ(sidecar::normalize_source("\u3000microphone\t"), "microphone");
}

TEST_F(DispatchTest, StateEventsMoveThePhaseAndLabel) {
  // Without a text the loading phase supplies its own label.
  dispatch(json::parse(R"({"event":"state","state":"loading","progress":0.5})"));
  EXPECT_EQ(state().loading_progress, 0.5);
  EXPECT_EQ(state().label, "Preparing transcription…");
  // Progress is held to at most 1, so 7 becomes 1.0.
  dispatch(json::parse(R"({"event":"state","state":"loading","progress":7,"text":"Fetching models"})"));
  EXPECT_EQ(state().loading_progress, 1.0);
  EXPECT_EQ(state().label, "Fetching models");

  // Ready shows why listening cannot start yet, whatever the text said.
  dispatch(json::parse(R"({"event":"state","state":"ready","text":"All set"})"));
  EXPECT_EQ(state().phase, Phase::ready);
  EXPECT_FALSE(state().loading_progress);
  EXPECT_EQ(state().label, "Preparing transcription · 0%");
  // The phase is already ready here. The label follows the two speaker parts as they report, and
  // turns to "Ready" without another state event once both are done.
  dispatch(json::parse(R"({"event":"diarization","state":"ready"})"));
  // The profile list keeps its strings in order and leaves out the number 3.
  dispatch(json::parse(R"({"event":"speaker_profiles","state":"ready","profiles":["Ana",3,"Bo"]})"));
  EXPECT_EQ(state().label, "Ready");
  EXPECT_EQ(state().diarization_label, "Speaker labels ready");
  EXPECT_EQ(state().speaker_profiles, (std::vector<std::string>{"Ana", "Bo"}));

  dispatch(json::parse(R"({"event":"state","state":"listening","text":"Recording"})"));
  EXPECT_EQ(state().label, "Recording");
  EXPECT_EQ(state().phase, Phase::listening);
}

// A line the service sends with its sentence keeps it only while the sentence says what the line says.
TEST_F(DispatchTest, AServiceLineKeepsItsSentenceOnlyWhenItSaysTheLine) {
  // The sentence is a pattern with its arguments: putting "demo" in place of {0} must give exactly
  // the text sent beside it.
  const json said = {{"key", "Listening (capture stand-in: {0})"}, {"args", {"demo"}}};
  // After the matching case come a text that differs from the filled-in sentence, an argument that
  // is not a string, a sentence that is not an object, and no sentence at all. The label itself is
  // shown in each case.
  const std::vector<std::pair<json, bool>> cases = {
      {{{"text", "Listening (capture stand-in: demo)"}, {"text_sentence", said}}, true},
      {{{"text", "Listening (capture stand-in: other)"}, {"text_sentence", said}}, false},
      {{{"text", "Listening (capture stand-in: demo)"},
        {"text_sentence", {{"key", "Listening (capture stand-in: {0})"}, {"args", {7}}}}},
       false},
      {{{"text", "Listening (capture stand-in: demo)"}, {"text_sentence", "Listening"}}, false},
      {{{"text", "Listening (capture stand-in: demo)"}}, false},
  };
  // The cases share one state, so the second also shows that the sentence kept by the first is
  // dropped and does not stay beside a new label.
  for (const auto& [members, kept] : cases) {
    SCOPED_TRACE(members.dump());
    json event = {{"event", "state"}, {"state", "listening"}};
    event.update(members);
    dispatch(event);
    const auto published = sidecar::CaptureState::to_json(state());
    EXPECT_EQ(published["label"], members["text"]);
    EXPECT_EQ(published.contains("label_sentence"), kept);
    if (kept) {
      // Comparing the dumped text also fixes the order of the members, with the key before its
      // arguments.
      EXPECT_EQ(published["label_sentence"].dump(),
                R"j({"key":"Listening (capture stand-in: {0})","args":["demo"]})j");
    }
  }
}

// Every event whose line a page shows carries the sentence the service sent with it to where the page
// reads the line.
TEST_F(DispatchTest, EachShownLineCarriesTheSentenceTheServiceSent) {
  // Each row pairs an event with the published member that shows its line; the sentence is
  // expected under the same name with "_sentence" added.
  const struct {
    json event;
    const char* member;
  } cases[] = {
      {{{"event", "notice"}}, "label"},
      {{{"event", "listen_rejected"}}, "label"},
      {{{"event", "speaker_profiles"}, {"state", "ready"}}, "speaker_profiles_label"},
      {{{"event", "error"}}, "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event.dump());
    // The table is const, so the text and sentence are added to a copy.
    json event = c.event;
    event["text"] = "Voice profile saved for Ana";
    event["text_sentence"] = {{"key", "Voice profile saved for {0}"}, {"args", {"Ana"}}};
    dispatch(event);
    const auto published = sidecar::CaptureState::to_json(state());
    EXPECT_EQ(published[c.member], "Voice profile saved for Ana");
    EXPECT_EQ(published[std::string(c.member) + "_sentence"].dump(),
              R"j({"key":"Voice profile saved for {0}","args":["Ana"]})j");
    // The next line without one is shown alone.
    event["text"] = "Voice profile saved for Bo";
    // The event still holds the sentence for Ana. Filled in, it no longer gives the new text, so
    // it must not be published with the line for Bo.
    dispatch(event);
    EXPECT_FALSE(sidecar::CaptureState::to_json(state()).contains(std::string(c.member) + "_sentence"));
  }
}

// The service's words come with no code: its known lines are read into their kind as they arrive, and the
// lines made here carry theirs; a figured or other line is only shown.
TEST_F(DispatchTest, StatusLinesAreReadIntoTheirKind) {
  using sidecar::StatusKind;
  // A line has to match a known one in full: the download line with figures and the "unavailable"
  // line begin like known ones but stay merely shown.
  const std::vector<std::pair<std::string, StatusKind>> cases = {
      {"Downloading speech models…", StatusKind::downloading_speech_models},
      {"Voice annotation ready", StatusKind::voice_annotation_ready},
      {"Ready", StatusKind::ready},
      {"Downloading speech models · 50% · 100 of 200 MB", StatusKind::shown},
      {"Voice annotation unavailable", StatusKind::shown},
  };
  for (const auto& [text, kind] : cases) {
    SCOPED_TRACE(text);
    // The kind follows the words and not the phase: "Ready" is read as ready even in a loading
    // event. The same reading applies to the voice profile line below.
    dispatch(json{{"event", "state"}, {"state", "loading"}, {"text", text}});
    EXPECT_EQ(state().label_kind, kind);
    dispatch(json{{"event", "speaker_profiles"}, {"state", "loading"}, {"text", text}});
    EXPECT_EQ(state().speaker_profiles_label_kind, kind);
  }

  // With no text the default line is used, and it brings its own kind along.
  dispatch(json::parse(R"({"event":"speaker_profiles","state":"ready"})"));
  EXPECT_EQ(state().speaker_profiles_label, "Voice annotation ready");
  EXPECT_EQ(state().speaker_profiles_label_kind, StatusKind::voice_annotation_ready);
  // The default loading label has no kind of its own, so it also replaces the kind left by the
  // cases above.
  dispatch(json::parse(R"({"event":"state","state":"loading"})"));
  EXPECT_EQ(state().label_kind, StatusKind::shown);
  // Ready with the speaker engines still preparing shows the voice profile line, and what it means.
  dispatch(json::parse(R"({"event":"speaker_profiles","state":"enrolling"})"));
  dispatch(json::parse(R"({"event":"diarization","state":"ready"})"));
  dispatch(json::parse(R"({"event":"state","state":"ready"})"));
  EXPECT_EQ(state().label, "Speak naturally for 8 seconds…");
  EXPECT_EQ(state().label_kind, StatusKind::shown);
  // Finishing the voice profiles works out the label again, and its kind with it, so the enrolling
  // line does not linger after its work is done.
  dispatch(json::parse(R"({"event":"speaker_profiles","state":"ready"})"));
  EXPECT_EQ(state().label, "Ready");
  EXPECT_EQ(state().label_kind, StatusKind::ready);
}

TEST_F(DispatchTest, LoadingWhileListeningIsIgnored) {
  set([](CaptureStateRecord& s) {
    s.phase = Phase::listening;
    s.label = "Listening";
    s.partial = "in progress";
  });
  ::testing::internal::CaptureStderr();
  // The event carries both a progress and a text, so the checks below would show it if either one
  // got into the record despite the refusal.
  dispatch(json::parse(R"({"event":"state","state":"loading","progress":0.2,"text":"Reloading"})"));
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(logged, "[corvalune] ignored forbidden loading state from a listening sidecar\n");
  const auto s = state();
  EXPECT_EQ(s.phase, Phase::listening);
  EXPECT_EQ(s.label, "Listening");
  EXPECT_EQ(s.partial, "in progress");
  EXPECT_FALSE(s.loading_progress);
}

TEST_F(DispatchTest, ListeningSetsTheCaptureClockAndLeavingClearsIt) {
  // The clock stands at 10,000 ms, so a recording that started at 4,000 has run for 6,000 ms. The
  // monotonic reading is stored with that figure to say when it was true.
  base::ManualClock clock(10'000);
  base::ScopedClockOverride use(clock);
  make_ready();
  dispatch(json::parse(R"({"event":"state","state":"listening","recording_started_at_ms":4000})"));
  // The lambda returns by value, so the copy is made under the lock and can be checked after the
  // lock is released.
  auto held = state_->capture_clock().with_locked([](auto& c) { return c; });
  ASSERT_TRUE(held);
  EXPECT_EQ((held)->elapsed_ms, 6000);
  EXPECT_EQ((held)->at, clock.monotonic_now());
  // A start time in the future counts as now.
  dispatch(json::parse(R"({"event":"state","state":"listening","recording_started_at_ms":99000})"));
  // The start at 99,000 lies ahead of the clock at 10,000; the elapsed time is held at 0 and does
  // not become negative.
  EXPECT_EQ((state_->capture_clock().with_locked([](auto& c) { return c; }))->elapsed_ms, 0);

  EXPECT_TRUE(dispatch(json::parse(R"({"event":"state","state":"ready"})")));  // the recording finished
  EXPECT_FALSE(state_->capture_clock().with_locked([](auto& c) { return c; }));
}

TEST_F(DispatchTest, LevelsPartialsAndSilence) {
  set([](CaptureStateRecord& s) { s.phase = Phase::listening; });
  dispatch(json::parse(R"({"event":"level","value":0.3,"source":"microphone"})"));
  // An event without a source counts as system audio. The overall level stays at the microphone's
  // 0.3 and does not drop to the latest value, 0.1.
  dispatch(json::parse(R"({"event":"level","value":0.1})"));
  auto s = state();
  EXPECT_EQ(s.microphone_level, 0.3);
  EXPECT_EQ(s.system_level, 0.1);
  EXPECT_EQ(s.level, 0.3);
  // A level of 0.001 is low enough to start the silence timing for its source.
  dispatch(json::parse(R"({"event":"level","value":0.001})"));
  EXPECT_TRUE(state().stop_reminder.system.silent_since);

  // Each source keeps its own partial and the most recent one is shown. When the microphone's
  // becomes empty, the system's earlier words come back, together with their source.
  dispatch(json::parse(R"({"event":"partial","text":"we should","source":"system"})"));
  dispatch(json::parse(R"({"event":"partial","text":"I think","source":"microphone"})"));
  EXPECT_EQ(state().partial, "I think");
  dispatch(json::parse(R"({"event":"partial","text":"","source":"microphone"})"));
  EXPECT_EQ(state().partial, "we should");
  EXPECT_EQ(state().partial_source, std::optional<std::string>("system"));
}

TEST_F(DispatchTest, ErrorsNoticesAndRefusals) {
  make_ready();
  ::testing::internal::CaptureStderr();
  // An error whose text begins with the language model command is only logged: it must not put a
  // working capture service into the error phase.
  dispatch(json::parse(R"({"event":"error","text":"llm_generate: unknown model"})"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[corvalune] language model command rejected: llm_generate: unknown model\n");
  EXPECT_EQ(state().phase, Phase::ready);
  EXPECT_FALSE(state().error);

  // An error without a text still needs something to show, so a fixed sentence is used.
  dispatch(json::parse(R"({"event":"error"})"));
  EXPECT_EQ(state().phase, Phase::error);
  EXPECT_EQ(state().error, std::optional<std::string>("The capture service reported an unknown error."));

  dispatch(
      json::parse(R"({"event":"notice","text":"Microphone capture is unavailable on this audio route."})"));
  EXPECT_EQ(state().label, "Microphone capture is unavailable on this audio route.");

  // A refusal to listen leaves the service usable: it returns the phase from error to ready,
  // clears the error and raises the rejection count from 0 to 1.
  dispatch(json::parse(R"({"event":"listen_rejected"})"));
  auto s = state();
  EXPECT_EQ(s.phase, Phase::ready);
  EXPECT_FALSE(s.error);
  EXPECT_EQ(s.label, "Listening could not start.");
  EXPECT_EQ(s.listen_rejection_rev, 1u);
}

// Finalizing begins with the first progress report, while the recording is not yet over. Whatever
// ends the recording has to clear the flag, or it would stay set after a failed stop.
TEST_F(DispatchTest, StopProgressFinalizesAndTheStopEndsTheRecording) {
  set([](CaptureStateRecord& s) { s.phase = Phase::listening; });
  EXPECT_FALSE(
      dispatch(json::parse(R"({"event":"stop_progress","request_id":1,"text":"Matching speakers…"})")));
  EXPECT_TRUE(state().finalizing);
  EXPECT_EQ(state().label, "Matching speakers…");
  // An error ends the recording too.
  EXPECT_TRUE(dispatch(json::parse(R"({"event":"error","text":"The microphone disappeared."})")));
  EXPECT_FALSE(state().finalizing);
}

TEST_F(DispatchTest, StorageFoldersAreAbsoluteDistinctAndAtMostEight) {
  // The relative path and the unknown kind are dropped, and so is the second "/data/models",
  // although its kind differs. That leaves 1 + 9 folders, of which the first eight stay: models
  // and lm0 to lm6.
  json folders = json::array();
  folders.push_back({{"kind", "models"}, {"path", "relative/models"}});
  folders.push_back({{"kind", "unknown-kind"}, {"path", "/x"}});
  folders.push_back({{"kind", "models"}, {"path", "/data/models"}});
  folders.push_back({{"kind", "gpu-runtime"}, {"path", "/data/models"}});
  for (int i = 0; i < 9; ++i)
    folders.push_back({{"kind", "language-model"}, {"path", "/data/lm" + std::to_string(i)}});
  dispatch({{"event", "storage"}, {"folders", folders}});
  const auto s = state();
  ASSERT_EQ(s.storage_folders.size(), 8u);
  EXPECT_EQ(s.storage_folders[0].path, "/data/models");
  EXPECT_EQ(s.storage_folders[7].path, "/data/lm6");
  // A report without a folder list empties the stored one; it does not mean "unchanged".
  dispatch(json::parse(R"({"event":"storage"})"));
  EXPECT_TRUE(state().storage_folders.empty());
}

TEST_F(DispatchTest, PipelineMetricsAndDevices) {
  set([](CaptureStateRecord& s) {
    // The flags and the pending choice are set beforehand, so that the checks below can tell a
    // cleared value from one that was never set.
    s.transcription_pipeline_auto_light = true;
    s.transcription_pipeline_switchable = true;
    s.transcription_pipeline_pending = sidecar::TranscriptionPipeline::full;
  });
  // An event without flags leaves auto_light as it was while the light pipeline is active, but
  // clears switchable. The pending choice is cleared as well.
  dispatch(json::parse(R"({"event":"pipeline","active":"nemotron-light"})"));
  auto s = state();
  EXPECT_TRUE(s.transcription_pipeline_auto_light);
  EXPECT_FALSE(s.transcription_pipeline_switchable);
  EXPECT_FALSE(s.transcription_pipeline_pending);
  dispatch(json::parse(R"({"event":"pipeline","active":"full"})"));
  EXPECT_FALSE(state().transcription_pipeline_auto_light);
  EXPECT_EQ(state().transcription_pipeline, sidecar::TranscriptionPipeline::full);
  // The service's own flags, when it reports them.
  dispatch(
      json::parse(R"({"event":"pipeline","active":"nemotron-light","switchable":true,"auto_light":true})"));
  EXPECT_TRUE(state().transcription_pipeline_switchable);
  EXPECT_TRUE(state().transcription_pipeline_auto_light);
  // A flag must be a real boolean, so "yes" counts as false. The full pipeline is never auto
  // light, even when the event says so.
  dispatch(json::parse(R"({"event":"pipeline","active":"full","switchable":"yes","auto_light":true})"));
  EXPECT_FALSE(state().transcription_pipeline_switchable);
  EXPECT_FALSE(state().transcription_pipeline_auto_light);

  dispatch(json::parse(
      R"({"event":"metrics","asr_ms":120.5,"asr_budget_stops":-2,"audio_backlog_ms":40,"rss_mb":512,"source":"microphone"})"));
  s = state();
  EXPECT_EQ(s.metrics.asr_ms, 120.5);
  // A negative count is read as 0. The backlog is stored under the event's source, so the system's
  // figure stays at 0.
  EXPECT_EQ(s.metrics.asr_budget_stops, 0u);
  EXPECT_EQ(s.metrics.microphone_backlog_ms, 40);
  EXPECT_EQ(s.metrics.system_backlog_ms, 0);
  EXPECT_EQ(s.metrics.engine_rss_mb, 512);
  EXPECT_GT(s.metrics.host_rss_mb, 1.0);  // this test process, measured

  dispatch(json::parse(
      R"({"event":"audio_devices","devices":[{"id":"a","name":"A","is_default":1},{"id":2,"name":"B"},{"id":"c","name":"C","is_default":true}],"device_id":"c","bypass_echo_cancellation":true})"));
  s = state();
  // The device with a numeric id is left out, so entry 1 is "C". The number 1 is not accepted as
  // true for is_default.
  ASSERT_EQ(s.audio_devices.size(), 2u);
  EXPECT_FALSE(s.audio_devices[0].is_default);
  EXPECT_TRUE(s.audio_devices[1].is_default);
  EXPECT_EQ(s.audio_device_id, std::optional<std::string>("c"));
  EXPECT_TRUE(s.bypass_echo_cancellation);
  dispatch(json::parse(R"({"event":"audio_devices","bypass_echo_cancellation":"no"})"));
  EXPECT_EQ(state().audio_device_id, std::optional<std::string>("c"));  // absent: unchanged
  // Here a value of the wrong type is ignored and the old setting stays, unlike a device_id of the
  // wrong type, which clears the choice.
  EXPECT_TRUE(state().bypass_echo_cancellation);
  dispatch(json::parse(R"({"event":"audio_devices","device_id":5})"));
  EXPECT_FALSE(state().audio_device_id);  // another type: cleared
}

TEST_F(DispatchTest, UnknownAndNamelessEventsOnlyRepublish) {
  // Taken before any event, so the whole published form can be compared and not just a few fields.
  const auto before = state();
  dispatch(json::parse(R"({"event":"something_new","text":"x"})"));
  dispatch(json::parse(R"(["not","an","object"])"));
  // One publication for each of the two events, although neither changed anything.
  EXPECT_EQ(emitted_states(), 2u);
  EXPECT_EQ(sidecar::CaptureState::to_json(state()), sidecar::CaptureState::to_json(before));
  // Dictation events go to dictation (which answers with its own events) and model download reports
  // only count: neither changes or publishes the recording state.
  dispatch(json::parse(R"({"event":"dictation","state":"ready","text":"hello"})"));
  dispatch(json::parse(R"({"event":"model_download","kind":"local_ai","ms":45000})"));
  // The count is still the 2 from above, so the last two events published no state.
  EXPECT_EQ(emitted_states(), 2u);
}

}  // namespace
}  // namespace corvalune::testing
