// The recording state's published form and its operations, the tray texts that follow it, the
// stop-reminder window, and the silence tracking the reminder rests on.

#include "sidecar/state.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "sidecar/component.h"
#include "sidecar/stop_reminder.h"
#include "sidecar/tray_status.h"
#include "tray/tray.h"
#include "sidecar_fixture.h"
#include "support/module_view.h"

namespace corvalune::testing {
namespace {

using sidecar::CaptureState;
using sidecar::CaptureStateRecord;
using sidecar::Phase;

// ordered_json iterates in insertion order, so the returned list shows the order of the keys as
// well as their presence. A plain nlohmann::json would sort them by name and hide a moved key.
std::vector<std::string> keys(const nlohmann::ordered_json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

TEST(RecordingStateJson, InitialStateHasEveryKeyInOrderWithItsStartingValue) {
  const auto state_json = CaptureState::to_json(CaptureState::initial());
  // The whole list is compared at once, so a key that is added, dropped, renamed or moved fails
  // here. A change to the published form has to change this list with it.
  EXPECT_EQ(keys(state_json), (std::vector<std::string>{"phase",
                                                  "audio_import",
                                                  "audio_import_supported",
                                                  "finalizing",
                                                  "label",
                                                  "label_sentence",
                                                  "label_code",
                                                  "loading_progress",
                                                  "transcription_pipeline",
                                                  "transcription_pipeline_auto_light",
                                                  "transcription_pipeline_switchable",
                                                  "transcription_pipeline_pending",
                                                  "partial",
                                                  "partials",
                                                  "partial_source",
                                                  "level",
                                                  "system_level",
                                                  "microphone_level",
                                                  "utterances",
                                                  "transcript_rev",
                                                  "speakers_pending",
                                                  "speaker_names",
                                                  "microphone_capture_required",
                                                  "audio_devices",
                                                  "audio_device_id",
                                                  "bypass_echo_cancellation",
                                                  "storage_folders",
                                                  "listen_rejection_rev",
                                                  "recording_failed",
                                                  "recording_saved",
                                                  "restart_attempt",
                                                  "restart_max",
                                                  "diarization_state",
                                                  "diarization_progress",
                                                  "diarization_label",
                                                  "speaker_profiles",
                                                  "speaker_profiles_state",
                                                  "speaker_profiles_progress",
                                                  "speaker_profiles_label",
                                                  "speaker_profiles_label_code",
                                                  "metrics",
                                                  "error"}));
  EXPECT_EQ(state_json["phase"], "loading");
  EXPECT_EQ(state_json["label"], "Preparing transcription · 0%");
  // The sentence carries the same line as a template and its arguments: putting the string "0" in
  // place of {0} gives the label checked just above. The arguments are strings, not numbers.
  EXPECT_EQ(state_json["label_sentence"],
            nlohmann::ordered_json({{"key", "Preparing transcription · {0}%"}, {"args", {"0"}}}));
  EXPECT_TRUE(state_json["audio_import"].is_null());
  EXPECT_EQ(state_json["audio_import_supported"], true);
  EXPECT_EQ(state_json["microphone_capture_required"], true);
  EXPECT_EQ(state_json["transcription_pipeline"], "nemotron-light");
  EXPECT_TRUE(state_json["transcription_pipeline_pending"].is_null());
  EXPECT_EQ(state_json["diarization_state"], "loading");
  EXPECT_EQ(state_json["diarization_label"], "Preparing speaker analysis…");
  EXPECT_EQ(state_json["speaker_profiles_state"], "loading");
  EXPECT_EQ(state_json["speaker_profiles_label"], "Preparing voice profiles…");
  EXPECT_EQ(keys(state_json["metrics"]),
            (std::vector<std::string>{"asr_ms", "asr_budget_stops", "final_queue_ms",
                                      "preview_first_token_ms", "final_throughput_xrt", "system_backlog_ms",
                                      "microphone_backlog_ms", "engine_rss_mb", "host_rss_mb"}));
  // JSON numbers compare by value, so a metric held as 0.0 passes as well as one held as 0. The
  // key is streamed so that a failure names its metric.
  for (const auto& [key, value] : state_json["metrics"].items()) EXPECT_EQ(value, 0) << key;
  EXPECT_TRUE(state_json["error"].is_null());
}

// The pages act on two kinds of status line by their code; every other line has none.
TEST(RecordingStateJson, StatusLinesThePagesActOnCarryACode) {
  using sidecar::StatusKind;
  // nullptr becomes a JSON null here, so the last two rows expect the code's key to be present and
  // null, not left out.
  const std::vector<std::pair<StatusKind, nlohmann::ordered_json>> cases = {
      {StatusKind::downloading_speech_models, "downloading_speech_models"},
      {StatusKind::voice_annotation_ready, "voice_annotation_ready"},
      {StatusKind::ready, nullptr},
      {StatusKind::shown, nullptr},
  };
  for (const auto& [kind, code] : cases) {
    CaptureStateRecord state;
    // Both lines get the same words for every kind, so a difference in the published code can come
    // only from the kind, not from the text.
    state.set_label({"words", kind});
    state.set_speaker_profiles_label({"words", kind});
    const auto state_json = CaptureState::to_json(state);
    EXPECT_EQ(state_json["label"], "words");
    EXPECT_EQ(state_json["label_code"], code) << static_cast<int>(kind);
    EXPECT_EQ(state_json["speaker_profiles_label_code"], code) << static_cast<int>(kind);
  }
}

TEST(RecordingStateJson, NumbersWithoutAJsonFormAreNull) {
  CaptureStateRecord state;
  // nlohmann writes a NaN or an infinity as null when it dumps, but the value in the tree stays a
  // number. The is_null checks below look at the tree, so to_json itself has to do the
  // replacement.
  state.loading_progress = std::nan("");
  state.level = INFINITY;
  state.transcription_pipeline_pending = sidecar::TranscriptionPipeline::full;
  state.audio_import.emplace();
  state.audio_import->session_id = 7;
  // The path is filled in so that its absence from the key list below means something; an unset
  // member might be missing for other reasons.
  state.audio_import->temporary_audio_path = "/tmp/private-copy.wav";
  const auto state_json = CaptureState::to_json(state);
  EXPECT_TRUE(state_json["loading_progress"].is_null());
  EXPECT_TRUE(state_json["level"].is_null());
  EXPECT_EQ(state_json["transcription_pipeline_pending"], "full");
  // The import record's private members never leave the application.
  EXPECT_EQ(keys(state_json["audio_import"]),
            (std::vector<std::string>{"session_id", "title", "stage", "processed_ms", "total_ms", "error"}));
}

TEST(RecordingStateOperations, ReadinessAndPreparationText) {
  struct Case {
    Phase phase;
    std::string diarization;
    double diarization_progress;
    std::string profiles;
    double profiles_progress;
    bool idle_ready;
    std::string text;
  };
  // The first row is the idle one, and the others change one or more inputs. A fraction becomes a
  // rounded percentage: 0.125 is 12.5 and shows 13, while 0.994 is 99.4 and shows 99. The value is
  // not held to 100: 2.6 would be 260, and the expected text stops at 255. The "idle" profiles of
  // the first row count as prepared, just as "ready" ones do elsewhere.
  const std::vector<Case> cases = {
      {Phase::ready, "ready", 1, "idle", 1, true, "Ready"},
      {Phase::ready, "ready", 1, "enrolling", 0, false, "Preparing voice profiles…"},  // the profiles' label
      {Phase::ready, "ready", 1, "loading", 0.125, false, "Preparing transcription · 13%"},  // halves go up
      {Phase::ready, "loading", 0.994, "ready", 1, false, "Preparing transcription · 99%"},
      {Phase::ready, "loading", 2.6, "ready", 1, false, "Preparing transcription · 255%"},
      {Phase::ready, "unavailable", 0, "ready", 1, false,
       "Preparing speaker analysis…"},  // the label as held
      {Phase::listening, "ready", 1, "ready", 1, false, "Ready"},
      {Phase::loading, "ready", 1, "ready", 1, false,
       "Preparing transcription · 0%"},  // the phase's own label
  };
  for (const auto& c : cases) {
    // No label is set in this loop, so the rows that expect a label's own words rest on the
    // defaults of a fresh record. The listening row expects "Ready" although the same fresh record
    // reads as 0% in the loading row.
    CaptureStateRecord state;
    state.phase = c.phase;
    state.diarization_state = c.diarization;
    state.diarization_progress = c.diarization_progress;
    state.speaker_profiles_state = c.profiles;
    state.speaker_profiles_progress = c.profiles_progress;
    EXPECT_EQ(CaptureState::is_idle_ready(state), c.idle_ready) << c.diarization << "/" << c.profiles;
    EXPECT_EQ(CaptureState::preparation_text(state), c.text) << c.diarization << "/" << c.profiles;
  }
}

TEST(RecordingStateOperations, FinalizingAndTheStopReminder) {
  CaptureState handle;
  // Each of these fields gets a value that begin_finalizing has to clear or that the reminder
  // needs, so a field it forgets to reset shows up in the checks below.
  handle.with_record([](CaptureStateRecord& s) {
    s.phase = Phase::listening;
    s.partial = "half a sentence";
    s.level = 0.4;
    s.error = "old";
    s.stop_reminder.pending = sidecar::RecordingStopReminder{"k1", true, std::nullopt};
  });
  // The reminder counts as pending here because the phase is listening and finalizing is still
  // false. This is the starting point for the last check, where only the finishing has begun.
  EXPECT_EQ(handle.pending_stop_reminder()->key, "k1");

  // begin_finalizing works on the record it is handed and takes no handle, so it is called inside
  // with_record and its changes land in the shared state together.
  handle.with_record([](CaptureStateRecord& s) { CaptureState::begin_finalizing(s, ""); });
  const auto s = handle.snapshot();
  EXPECT_TRUE(s.finalizing);
  EXPECT_EQ(s.label, "Finalizing the transcript…");
  EXPECT_FALSE(s.error);
  EXPECT_EQ(s.partial, "");
  EXPECT_EQ(s.level, 0);
  // A stored reminder is not pending while the recording is being finished.
  EXPECT_FALSE(handle.pending_stop_reminder());
}

TEST(RecordingStateOperations, ResettingTheReminderKeepsSilentStretches) {
  sidecar::StopReminderFields fields;
  const auto now = std::chrono::steady_clock::now();
  fields.pending = sidecar::RecordingStopReminder{"k", false, "meeting-1"};
  fields.dismissed_meeting = "meeting-0";
  // Both the start of the silent stretch and the last sample are set, because the reset treats
  // them differently: the start stays and the last sample goes. With no last sample to measure a
  // gap from, the next silent sample begins a new stretch.
  fields.system = {now, now};
  fields.watcher_counter = 4;
  fields.suppressed_until_sound = true;
  sidecar::reset_live_recording_state(fields);
  EXPECT_FALSE(fields.pending);
  EXPECT_FALSE(fields.dismissed_meeting);
  EXPECT_EQ(fields.system.silent_since, now);
  EXPECT_FALSE(fields.system.last_sample);
  // The generation goes up by one with the reset, so work begun under an earlier number can be
  // told apart. The watcher counter is a separate count and keeps its 4.
  EXPECT_EQ(fields.generation, 1u);
  EXPECT_EQ(fields.watcher_counter, 4u);
  EXPECT_FALSE(fields.suppressed_until_sound);
}

TEST(RecordingStateOperations, SplitPointIsTheStartPlusHowFarCaptureHasRun) {
  base::ManualClock clock(1'700'000'000'000);
  // The override has to be in place before split_point is called. With the real clock the elapsed
  // time would vary from run to run and the exact 4'250 below could not be expected.
  base::ScopedClockOverride use_clock(clock);
  CaptureState handle;
  // The capture clock is held beside the record under its own lock, so the helper sets the two in
  // separate steps. Each call replaces both, which keeps one case from leaking into the next.
  auto set = [&](Phase phase, bool finalizing, std::optional<sidecar::CaptureClock> capture) {
    handle.with_record([&](CaptureStateRecord& s) {
      s.phase = phase;
      s.finalizing = finalizing;
    });
    handle.capture_clock().with_locked([&](auto& held) { held = capture; });
  };
  // Holds the instant capture began, the 250 ms already on the timeline at that instant, and the
  // matching Unix time. That Unix time is one second behind the manual clock's own start, so a
  // result built from the current wall time would not match the sums below.
  const sidecar::CaptureClock began{clock.monotonic_now(), 250, 1'699'999'999'000};

  // Either condition alone is enough to refuse: a phase other than listening, or listening while
  // finalizing. The capture clock is set in both cases, so the refusal cannot come from a missing
  // timeline.
  for (auto [phase, finalizing] : {std::pair(Phase::ready, false), std::pair(Phase::listening, true)}) {
    set(phase, finalizing, began);
    EXPECT_EQ(sidecar::split_point(handle).error().text(), "Recording is no longer listening.");
  }
  set(Phase::listening, false, std::nullopt);
  // Listening without a capture clock gives its own message, so a caller can tell this state from
  // a recording that has stopped.
  EXPECT_EQ(sidecar::split_point(handle).error().text(), "The recording timeline is not available yet.");

  set(Phase::listening, false, began);
  // The capture instant was taken before this step, so exactly 4'000 ms have run since. Added to
  // the 250 ms already on the timeline, that gives 4'250, and the same sum is added to the
  // starting Unix time.
  clock.advance(std::chrono::milliseconds(4'000));
  auto at = sidecar::split_point(handle);
  // Stops the test when there is no split point, because the lines below read through the result.
  ASSERT_TRUE(at) << at.error();
  EXPECT_EQ(at->timeline_ms, 4'250);
  EXPECT_EQ(at->unix_ms, 1'699'999'999'000 + 4'250);
  // A start instant at the edge of the range saturates instead of wrapping.
  set(Phase::listening, false, sidecar::CaptureClock{clock.monotonic_now(), 10, ~std::uint64_t{0}});
  // The start is the largest unsigned 64-bit value and no time has passed since the instant, so
  // only the 10 ms are added. Plain unsigned addition would wrap round to 9. The result is signed,
  // so it is capped at the signed maximum, not the unsigned one.
  EXPECT_EQ(sidecar::split_point(handle)->unix_ms, std::numeric_limits<std::int64_t>::max());
}

TEST(StateSilenceTracking, StretchesThresholdAndGaps) {
  using std::chrono::milliseconds;
  // Sample times are passed in as offsets from one instant, so gaps are exact to the millisecond
  // and nothing has to sleep.
  const auto t0 = std::chrono::steady_clock::now();
  sidecar::StopReminderFields fields;
  // Set at the start so that both halves can be seen: silent samples leave the suppression alone,
  // and the first sound further down lifts it.
  fields.suppressed_until_sound = true;

  sidecar::stop_reminder::track_silence(fields, "system", 0.0025, t0);  // exactly the threshold is silence
  EXPECT_EQ(fields.system.silent_since, t0);
  sidecar::stop_reminder::track_silence(fields, "system", 0.001,
                                        t0 + milliseconds(3000));  // 3 s apart: same stretch
  EXPECT_EQ(fields.system.silent_since, t0);
  // The gap is measured from the previous sample, not from the start of the stretch: 6001 - 3000 =
  // 3001 ms, just over the 3000 ms that still joined. The stretch then restarts at this sample,
  // and the earlier silence no longer counts.
  sidecar::stop_reminder::track_silence(fields, "system", 0.001,
                                        t0 + milliseconds(6001));  // 3.001 s: a new one
  EXPECT_EQ(fields.system.silent_since, t0 + milliseconds(6001));
  EXPECT_TRUE(fields.suppressed_until_sound);

  // Not a level: the last sample goes, the stretch stays, and the next silent sample starts anew.
  sidecar::stop_reminder::track_silence(fields, "system", std::nan(""), t0 + milliseconds(6500));
  EXPECT_FALSE(fields.system.last_sample);
  EXPECT_EQ(fields.system.silent_since, t0 + milliseconds(6001));
  sidecar::stop_reminder::track_silence(fields, "system", 1.5, t0 + milliseconds(6600));
  // Only 699 ms separate this sample from the silent one at 6001, well within the allowed gap. The
  // stretch starts again at 6700 because the samples between them left no last sample to continue
  // from.
  sidecar::stop_reminder::track_silence(fields, "system", 0, t0 + milliseconds(6700));
  EXPECT_EQ(fields.system.silent_since, t0 + milliseconds(6700));

  // 0.0026 is just above the threshold. Sound ends the stretch of its own source but still records
  // the sample time, and it lifts the suppression, which both sources share, although only the
  // microphone was heard.
  sidecar::stop_reminder::track_silence(fields, "microphone", 0.0026, t0 + milliseconds(7000));  // sound
  EXPECT_FALSE(fields.microphone.silent_since);
  EXPECT_EQ(fields.microphone.last_sample, t0 + milliseconds(7000));
  EXPECT_FALSE(fields.suppressed_until_sound);

  // A copy taken beforehand, so the check can show that a source name other than the two tracked
  // ones leaves the system source as it was, even with a silent sample.
  const auto before = fields.system;
  sidecar::stop_reminder::track_silence(fields, "phone", 0, t0 + milliseconds(8000));
  EXPECT_EQ(fields.system.silent_since, before.silent_since);
  EXPECT_EQ(fields.system.last_sample, before.last_sample);
}

TEST(TrayStatus, TruncatesFromTheFront) {
  const std::string hundred(100, 'e');
  // The limit counts the ellipsis: 1 + 59 = 60 characters. The end of the text is what survives.
  EXPECT_EQ(sidecar::truncate_status_text(hundred, 60), "…" + std::string(59, 'e'));
  // White space at both ends, line feeds included, is removed, and a text within the limit gets no
  // ellipsis.
  EXPECT_EQ(sidecar::truncate_status_text("  short error \n", 60), "short error");
  // Characters, not bytes.
  const std::string chinese = "录音前请告知所有人并征得同意";  // 14 characters
  // These characters take three bytes each in UTF-8, 42 in all, so a limit counted in bytes would
  // cut this text at 14. With a limit of 5, the ellipsis and the last four characters remain.
  EXPECT_EQ(sidecar::truncate_status_text(chinese, 14), chinese);
  EXPECT_EQ(sidecar::truncate_status_text(chinese, 5), "…征得同意");
}

// In Chinese the tray marks the user's own words and the preparation progress by their sentences, so
// words the meeting said that happen to read like them stay as they were said.
TEST(TrayStatus, TheStatusIsTranslatedByItsSentenceNotItsWords) {
  // Follows the path a real status takes: tray_texts makes the words and their sentence, TrayState
  // holds both, and model(true) renders them in Chinese. If the status item is missing, the
  // returned words make the comparison fail and show why.
  const auto chinese_status = [](CaptureStateRecord state) {
    const auto texts = sidecar::tray_texts(state);
    tray::TrayState tray;
    tray.set_status(texts.status_item, texts.status_sentence);
    for (const auto& item : tray.model(true).items)
      if (item.id == tray::kStatusItem) return item.text;
    return std::string("no status item");
  };
  const auto saying = [](std::string source, std::string text) {
    CaptureStateRecord state;
    state.phase = Phase::listening;
    sidecar::LiveUtterance row;
    row.source = std::move(source);
    row.text = std::move(text);
    state.utterances.push_back(std::move(row));
    return state;
  };
  // The "Me: " prefix is added for a microphone row, so it is translated, down to the full-width
  // colon, while the spoken words stay. The two system rows below contain the same English as
  // ordinary speech and must pass through unchanged.
  EXPECT_EQ(chinese_status(saying("microphone", "Let's start")), "我：Let's start");
  EXPECT_EQ(chinese_status(saying("system", "Me: first, then you")), "Me: first, then you");
  EXPECT_EQ(chinese_status(saying("system", "Preparing transcription · 5%")), "Preparing transcription · 5%");
  // The same wording as the system row above, but this time produced from the preparation progress
  // (0.25 gives 25%), so it carries a sentence and is translated.
  CaptureStateRecord preparing;
  preparing.phase = Phase::ready;
  preparing.diarization_state = "loading";
  preparing.diarization_progress = 0.25;
  EXPECT_EQ(chinese_status(preparing), "正在准备转写 · 25%");
}

TEST(TrayStatus, TextsForEachState) {
  // Each row edits a fresh record through its function and lists the five tray values that must
  // follow. The name is streamed with every check, since the rows share one loop.
  struct Case {
    std::string name;
    std::function<void(CaptureStateRecord&)> set;
    std::string title;
    std::string status;
    std::string listen;
    bool checked;
    bool enabled;
  };
  // The phase alone does not make listening available; diarization and the speaker profiles have
  // to be ready too. A row that needs one of them unready calls this first and then overrides it.
  auto ready = [](CaptureStateRecord& s) {
    s.phase = Phase::ready;
    s.diarization_state = "ready";
    s.speaker_profiles_state = "ready";
  };
  auto utterance = [](std::string source, std::string text) {
    sidecar::LiveUtterance row;
    row.source = std::move(source);
    row.text = std::move(text);
    return row;
  };
  const std::vector<Case> cases = {
      {"ready, no refusal",
       [&](auto& s) {
         // With no refused request the label is not shown: the row expects the standing idle text
         // instead of "Anything". The next row sets listen_rejection_rev to 1, and then the label
         // does appear.
         ready(s);
         s.label = "Anything";
       },
       "", "Ready — not listening", "Listen to computer audio", false, true},
      {"ready after a refusal",
       [&](auto& s) {
         ready(s);
         s.listen_rejection_rev = 1;
         s.label = "No audio route";
       },
       "", "No audio route", "Listen to computer audio", false, true},
      {"ready after a refusal, label Ready",
       [&](auto& s) {
         ready(s);
         s.listen_rejection_rev = 1;
         // A refusal brings the label into the tray, but a label that only says it is ready still
         // gives the standing idle text.
         s.set_label({"Ready", sidecar::StatusKind::ready});
       },
       "", "Ready — not listening", "Listen to computer audio", false, true},
      {"ready, engines preparing",
       [&](auto& s) {
         ready(s);
         // One engine still loading is enough to disable the listen item and show its progress,
         // 0.5 as 50%, although the phase is already ready.
         s.speaker_profiles_state = "loading";
         s.speaker_profiles_progress = 0.5;
       },
       "", "Preparing transcription · 50%", "Listen to computer audio", false, false},
      {"listening, nothing said", [](auto& s) { s.phase = Phase::listening; }, "",
       "Listening to computer audio", "Stop listening", true, true},
      {"listening, the user spoke",
       [&](auto& s) {
         s.phase = Phase::listening;
         // The prefix counts towards the 60 characters: 4 for "Me: ", 1 for the ellipsis and 55 of
         // the 70 letters. The spoken words are therefore shortened to 56 before the prefix goes
         // on.
         s.utterances.push_back(utterance("microphone", std::string(70, 'w')));
       },
       "", "Me: …" + std::string(55, 'w'), "Stop listening", true, true},
      {"listening, the meeting spoke",
       [&](auto& s) {
         s.phase = Phase::listening;
         s.utterances.push_back(utterance("system", "Hello there"));
       },
       "", "Hello there", "Stop listening", true, true},
      {"finalizing",
       [](auto& s) {
         s.phase = Phase::listening;
         // Finalizing wins over the listening phase: the listen item is neither checked nor
         // enabled, so the recording cannot be stopped a second time from the tray.
         s.finalizing = true;
         s.label = "Finishing current transcription…";
       },
       "Finalizing…", "Finishing current transcription…", "Finalizing transcript…", false, false},
      {"error",
       [](auto& s) {
         s.phase = Phase::error;
         // The message is shown without its outer spaces, as the expected status shows. An error
         // phase with no message falls back to a general sentence, tested in the next row.
         s.error = "  The capture service keeps stopping.  ";
       },
       "Needs attention", "The capture service keeps stopping.", "Listen to computer audio", false, false},
      {"error phase without a message", [](auto& s) { s.phase = Phase::error; }, "Needs attention",
       "Something went wrong", "Listen to computer audio", false, false},
      {"loading", [](auto& s) { s.label = "Capture service stopped — restarting (2/3)…"; }, "",
       "Capture service stopped — restarting (2/3)…", "Listen to computer audio", false, false},
  };
  for (const auto& c : cases) {
    CaptureStateRecord state;
    c.set(state);
    const auto texts = sidecar::tray_texts(state);
    EXPECT_EQ(texts.title, c.title) << c.name;
    EXPECT_EQ(texts.status_item, c.status) << c.name;
    EXPECT_EQ(texts.listen_item, c.listen) << c.name;
    EXPECT_EQ(texts.listen_checked, c.checked) << c.name;
    EXPECT_EQ(texts.listen_enabled, c.enabled) << c.name;
  }
}

// Gives each test an application with a built tray, a capture state shared between the test and
// the application, and a second window. Changes made through state_ are therefore the ones the
// application's own modules see. Tests publish through the capture view and then read the shell to
// see what reached the windows and the tray.
class PublishedStateTest : public AppFixture {
 protected:
  void SetUp() override {
    // Has to run first, because the steps below use the shell and the application that the base
    // fixture provides.
    AppFixture::SetUp();
    auto built = tray::build(shell_, ui_language::is_chinese(app_.ui_language));
    ASSERT_TRUE(built);
    ASSERT_TRUE(app_.tray.set(*built));
    app_.capture_state.set(state_);
    shell::WindowOptions other;
    // With a second window open, an event sent to the wrong window or to all of them has somewhere
    // to go, so the checks on the "main" label mean something.
    other.label = "meeting-reminder";
    ASSERT_TRUE(shell_.create_window(other));
  }

  // The result refers into the model passed in, so that model has to outlive its use. Tests that
  // look at several items keep the tray in a local variable first.
  const shell::TrayItem& item(const shell::TrayModel& tray, std::string_view id) {
    for (const auto& entry : tray.items) {
      if (entry.id == id) return entry;
    }
    ADD_FAILURE() << "no tray item " << id;
    return tray.items.front();
  }

  std::shared_ptr<CaptureState> state_ = std::make_shared<CaptureState>();
};

TEST_F(PublishedStateTest, GoesToTheMainWindowAndTheTray) {
  sidecar::emit_state(view_of<sidecar::kServicesModule>(app_).capture, *state_);
  // The event is read before any drain: it is already with the shell when emit_state returns. The
  // tray is read only after drain, which lets queued updates run.
  const auto emitted = shell_.emitted();
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].event, "corvalune://state");
  EXPECT_EQ(emitted[0].label, std::optional<std::string>("main"));
  EXPECT_EQ(nlohmann::json::parse(emitted[0].payload)["label"], "Preparing transcription · 0%");

  shell_.drain();
  auto tray = shell_.tray();
  EXPECT_EQ(item(tray, tray::kStatusItem).text, "Preparing transcription · 0%");
  EXPECT_FALSE(item(tray, tray::kListenItem).enabled);

  // The same texts again change nothing in the tray.
  sidecar::emit_state(view_of<sidecar::kServicesModule>(app_).capture, *state_);
  shell_.drain();
  // Empties the shell's tray behind the application's back. If the next publication set the same
  // texts again, items would reappear, so an empty list afterwards shows that the update was
  // skipped.
  ASSERT_TRUE(shell_.set_tray(shell::TrayModel{}));
  sidecar::emit_state(view_of<sidecar::kServicesModule>(app_).capture, *state_);
  shell_.drain();
  EXPECT_TRUE(shell_.tray().items.empty());

  // Each publication outnumbers the one before, so a page keeps the newest whatever order they come in.
  std::vector<std::uint64_t> revisions;
  // The shell keeps all emitted events, so the three publications of this test are read back
  // together. The revision is not among the keys to_json gives; it is added when the state is
  // published.
  for (const auto& published : shell_.emitted())
    if (published.event == "corvalune://state")
      revisions.push_back(nlohmann::json::parse(published.payload)["state_revision"].get<std::uint64_t>());
  ASSERT_EQ(revisions.size(), 3u);
  EXPECT_LT(revisions[0], revisions[1]);
  EXPECT_LT(revisions[1], revisions[2]);
}

TEST_F(PublishedStateTest, BeginRecordingClearsTheLastRecordingButNotThePhase) {
  // Fills the record with leftovers of an earlier recording: transcript, names, partial text,
  // backlog, reminder and silence. Each has a matching check below.
  state_->with_record([](CaptureStateRecord& s) {
    s.phase = Phase::ready;
    s.recording_saved = true;
    s.utterances.push_back(sidecar::LiveUtterance{});
    s.speaker_names["S1"] = "Ana";
    s.set_partial("system", "half");
    s.metrics.system_backlog_ms = 300;
    s.stop_reminder.pending = sidecar::RecordingStopReminder{"old", true, std::nullopt};
    s.stop_reminder.system.silent_since = std::chrono::steady_clock::now();
  });
  // Resets the record and also publishes it, which is why one event is expected at the end without
  // a call to emit_state.
  state_->begin_recording(view_of<sidecar::kServicesModule>(app_).capture);
  const auto s = state_->snapshot();
  EXPECT_EQ(s.phase, Phase::ready);
  EXPECT_FALSE(s.recording_saved);
  EXPECT_TRUE(s.utterances.empty());
  // Clearing the transcript counts as a change to it, so the revision moves from 0 to 1. The row
  // pushed directly above did not touch the revision.
  EXPECT_EQ(s.transcript_rev, 1u);
  EXPECT_TRUE(s.speaker_names.empty());
  EXPECT_TRUE(s.partials.empty());
  EXPECT_EQ(s.metrics.system_backlog_ms, 0);
  EXPECT_FALSE(s.stop_reminder.pending);
  // Unlike reset_live_recording_state on its own, a new recording also drops the start of the
  // silent stretch, so silence from before it cannot count towards its reminder.
  EXPECT_FALSE(s.stop_reminder.system.silent_since);
  EXPECT_EQ(s.stop_reminder.generation, 1u);
  EXPECT_EQ(shell_.emitted().size(), 1u);
}

TEST_F(PublishedStateTest, ChineseInterfaceLocalisesTheTrayButNotServiceTexts) {
  // The preference changes after SetUp has built the tray, so the texts have to follow the
  // language in force when the tray is updated, not the one it was built with.
  language_->set_preference(ui_language::UiLanguagePreference::chinese);
  state_->with_record([](CaptureStateRecord& s) {
    s.phase = Phase::listening;
    sidecar::LiveUtterance row;
    row.source = "microphone";
    row.text = "Let us begin";
    s.utterances.push_back(row);
  });
  sidecar::emit_state(view_of<sidecar::kServicesModule>(app_).capture, *state_);
  shell_.drain();
  auto tray = shell_.tray();
  EXPECT_EQ(item(tray, tray::kStatusItem).text, "我：Let us begin");
  EXPECT_EQ(item(tray, tray::kListenItem).text, "停止聆听");
  EXPECT_TRUE(item(tray, tray::kListenItem).checked);

  // Publishes by itself, so only a drain follows. The status changes from the utterance to the
  // restart text, with attempt 2 of 3 filled in, and stays in English although the interface is
  // Chinese.
  state_->show_restart_status(view_of<sidecar::kServicesModule>(app_).capture, 2, 3);
  shell_.drain();
  EXPECT_EQ(item(shell_.tray(), tray::kStatusItem).text, "Capture service stopped — restarting (2/3)…");
}

TEST_F(PublishedStateTest, StopReminderWindowClosesOnceNoReminderIsPending) {
  shell::WindowOptions reminder;
  reminder.label = std::string(sidecar::kStopReminderWindow);
  ASSERT_TRUE(shell_.create_window(reminder));
  state_->with_record([](CaptureStateRecord& s) {
    s.phase = Phase::listening;
    s.stop_reminder.pending = sidecar::RecordingStopReminder{"k", true, std::nullopt};
  });
  // While listening with a pending reminder the window stays.
  sidecar::update_recording_stop_reminder(view_of<sidecar::kServicesModule>(app_).capture);
  shell_.drain();
  EXPECT_TRUE(shell_.has_window(sidecar::kStopReminderWindow));

  // Only the phase changes; the reminder is still stored in the record. Leaving the listening
  // phase is enough to make it no longer pending.
  state_->with_record([](CaptureStateRecord& s) { s.phase = Phase::ready; });
  // Publishing the state also brings the reminder window up to date, so no separate call to
  // update_recording_stop_reminder is needed here.
  sidecar::emit_state(view_of<sidecar::kServicesModule>(app_).capture, *state_);
  shell_.drain();
  EXPECT_FALSE(shell_.has_window(sidecar::kStopReminderWindow));
  // The state never reaches other windows.
  for (const auto& emitted : shell_.emitted()) EXPECT_EQ(emitted.label, std::optional<std::string>("main"));
}

}  // namespace
}  // namespace corvalune::testing
