// Importing an audio file through the commands a page calls, with the real stand-in transcribing it:
// progress, the saved recording, cancelling, a failed import and its dismissal, the refusals, and a
// service that dies during an import.

#include "sidecar/audio_import.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "lifecycle_fixture.h"
#include "sidecar/component.h"
#include "sidecar/reader.h"
#include "support/module_view.h"

namespace corvalune::testing {
namespace {

using lib::testing::rejected;
using lib::testing::resolved;
using nlohmann::json;
using sidecar::CaptureStateRecord;
using sidecar::Phase;
namespace text = sidecar::audio_import_text;

// An import ends in two places: its record in the capture state, and the store's open recording.
// The tests check both, since a failed import keeps its record until it is dismissed while its
// recording is already closed or removed.
class AudioImport : public LifecycleFixture {
 protected:
  // The record left the state, and the common end has closed or removed the import's recording.
  bool wait_import_gone() {
    // Both conditions also hold before an import starts, so call this only after a start that
    // succeeded. After a failed import the record stays with its error, so the first wait would
    // time out; those tests wait on the store instead.
    return wait_for([](const CaptureStateRecord& s) { return !s.audio_import; }) &&
           eventually([&] { return !store_->recording_in_progress(); });
  }
  // Every stage the published state showed for the import, without repeats.
  std::vector<std::string> published_stages() const {
    std::vector<std::string> stages;
    // Only neighbouring repeats are folded: decoding, decoding, transcribing gives two entries,
    // but a stage that came back later would be listed again. States published without an import
    // hold no object here and are skipped.
    for (const auto& state : states()) {
      if (!state["audio_import"].is_object()) continue;
      const std::string stage = state["audio_import"]["stage"];
      if (stages.empty() || stages.back() != stage) stages.push_back(stage);
    }
    return stages;
  }
};

TEST_F(AudioImport, PickedFileBecomesAFinishedRecording) {
  start_service();
  const auto audio = write_wav("Team sync.wav", 25'000);
  shell_.answer_file_dialogs(audio);
  // Read before the call, so that the saved start can be bounded from both sides further down.
  const std::int64_t before = base::clock().unix_seconds();

  const auto answer = call("import_audio_file");
  ASSERT_TRUE(answer.ok) << answer.text;
  // The reply carries the new recording's id while the import is still running, so the results
  // below are read only after wait_import_gone.
  const std::int64_t id = std::stoll(answer.text);
  const auto requests = shell_.file_dialog_requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& filter = requests[0].filters.at(0);
  EXPECT_EQ(filter.name, "Audio");
  EXPECT_EQ(filter.extensions,
            (std::vector<std::string>{"wav", "m4a", "mp3", "aiff", "aif", "caf", "mp4", "flac"}));

  ASSERT_TRUE(wait_import_gone());
  const auto stages = published_stages();
  ASSERT_FALSE(stages.empty());
  EXPECT_EQ(stages.front(), "decoding");
  // The first stage is fixed, but transcribing is looked for anywhere in the list, so other stages
  // may come between or after.
  EXPECT_NE(std::find(stages.begin(), stages.end(), "transcribing"), stages.end());
  EXPECT_FALSE(store_->recording_in_progress());
  EXPECT_EQ(texts_of("SELECT title FROM sessions WHERE id = " + std::to_string(id)),
            std::vector<std::string>{"Team sync"});
  // Three scripted lines, one per started ten seconds; each timed from the recording's start.
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM utterances WHERE session_id = " + std::to_string(id)), 3);
  // Counts the rows that break the rule, so zero is the good answer; the count of 3 above keeps an
  // empty table from passing. The division drops the fraction: a line starting at 12500 ms would
  // have to carry started_at + 12.
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM utterances u JOIN sessions s ON s.id = u.session_id "
                   "WHERE u.ts != s.started_at + u.start_ms / 1000"),
            0);
  EXPECT_EQ(int_of("SELECT ended_at - started_at FROM sessions WHERE id = " + std::to_string(id)), 25);
  const std::int64_t started = int_of("SELECT started_at FROM sessions WHERE id = " + std::to_string(id));
  // The recording starts at about the time of the import. In a quick run, a start moved back by
  // the file's 25 seconds would fall below this bound and fail.
  EXPECT_GE(started, before - 5);
  EXPECT_LE(started, base::clock().unix_seconds());
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM session_labels"), 0);  // only phone recordings are labelled
}

TEST_F(AudioImport, CancelRemovesTheRecording) {
  start_service();
  const auto audio = write_wav("long.wav", 1000);
  // Slow enough to cancel in between, even at the stand-in's test speed.
  import_scenario(
      audio,
      {R"({"after_ms":0,"event":{"event":"import_progress","stage":"transcribing","processed_ms":10,"total_ms":1000}})",
       R"({"after_ms":600000,"event":{"event":"import_done"}})"});
  shell_.answer_file_dialogs(audio);
  const auto answer = call("import_audio_file");
  ASSERT_TRUE(answer.ok) << answer.text;
  // Cancelling must meet an import the service has really begun, so wait for the scenario's first
  // event to show. The event that would finish it is set 600000 ms later.
  ASSERT_TRUE(wait_for([](const CaptureStateRecord& s) {
    return s.audio_import && s.audio_import->stage == "transcribing";
  }));

  // The three refusals have to be checked before the cancel, while the import still holds its
  // place. A running import can't be dismissed, only cancelled.
  EXPECT_EQ(call("dismiss_audio_import"), rejected(text::kStillRunning));
  EXPECT_EQ(call("start_listen"),
            rejected("Finish or cancel the audio import before listening.", "listening_audio_task"));
  EXPECT_EQ(call("import_audio_file"), rejected(text::kAnotherImport));
  // The reply says only that the cancel was accepted. The record, the open recording and the row
  // go afterwards, which is why each is waited for.
  EXPECT_EQ(call("cancel_audio_import"), resolved("null"));
  ASSERT_TRUE(wait_import_gone());
  ASSERT_TRUE(eventually([&] { return int_of("SELECT COUNT(*) FROM sessions") == 0; }));
  EXPECT_FALSE(store_->recording_in_progress());
  // With the record gone, a second cancel is refused rather than quietly accepted.
  EXPECT_EQ(call("cancel_audio_import"), rejected(text::kNoImportRunning));
}

TEST_F(AudioImport, FailureIsShownUntilDismissed) {
  start_service();
  const auto audio = write_wav("broken.wav", 1000);
  // The event's text is empty, so the error shown is a built-in sentence. The next test sends a
  // text of its own and expects exactly that one.
  import_scenario(audio, {R"({"after_ms":10,"event":{"event":"import_failed","text":""}})"});
  shell_.answer_file_dialogs(audio);
  ASSERT_TRUE(call("import_audio_file").ok);
  ASSERT_TRUE(
      wait_for([](const CaptureStateRecord& s) { return s.audio_import && s.audio_import->error; }));
  const auto failed = state_->snapshot().audio_import;
  EXPECT_EQ(failed->stage, "failed");
  EXPECT_EQ(failed->error, "Transcribing the audio file failed.");
  // Nothing was saved, so nothing is kept.
  ASSERT_TRUE(eventually([&] { return int_of("SELECT COUNT(*) FROM sessions") == 0; }));
  // The failed record is still in the state here, yet it doesn't count as a running import.
  EXPECT_EQ(call("cancel_audio_import"), rejected(text::kNoImportRunning));

  const auto published = states().size();
  EXPECT_EQ(call("dismiss_audio_import"), resolved("null"));
  EXPECT_FALSE(state_->snapshot().audio_import);
  // More states than before the call prove that the dismissal itself published one, so last_state
  // below can't be the older state that still showed the failure.
  ASSERT_GT(states().size(), published);
  EXPECT_TRUE(last_state()->at("audio_import").is_null());
  // With no record at all, dismissing still answers and publishes.
  const auto again = states().size();
  EXPECT_EQ(call("dismiss_audio_import"), resolved("null"));
  EXPECT_GT(states().size(), again);
}

TEST_F(AudioImport, FailureAfterSavedWordsKeepsThem) {
  start_service();
  const auto audio = write_wav("partly.wav", 1000);
  import_scenario(
      audio,
      {R"({"after_ms":10,"event":{"event":"import_transcript","utterances":[{"index":0,"id":"a","text":"kept words","start_ms":0,"end_ms":900}]}})",
       R"({"after_ms":10,"event":{"event":"import_failed","text":"Decoder gave up."}})"});
  shell_.answer_file_dialogs(audio);
  const auto answer = call("import_audio_file");
  ASSERT_TRUE(answer.ok);
  ASSERT_TRUE(
      wait_for([](const CaptureStateRecord& s) { return s.audio_import && s.audio_import->error; }));
  EXPECT_EQ(state_->snapshot().audio_import->error, "Decoder gave up.");
  // The record keeps its error, so only the store can show that the recording was closed. The rows
  // are read after that.
  ASSERT_TRUE(eventually([&] { return !store_->recording_in_progress(); }));
  EXPECT_EQ(texts_of("SELECT text FROM utterances WHERE session_id = " + answer.text),
            std::vector<std::string>{"kept words"});
}

TEST_F(AudioImport, RefusalsAndCancelledDialog) {
  // Not ready, then nothing chosen, then a chosen entry that is not a local path.
  shell_.answer_file_dialogs(std::nullopt);
  EXPECT_EQ(call("import_audio_file"), rejected("Preparing transcription · 0%"));
  // This only makes the state look ready. No service is started in this test, which is what the
  // memo.wav case below relies on.
  fake_ready();
  // Closing the dialog without a choice is no error: the command resolves with null and starts
  // nothing.
  EXPECT_EQ(call("import_audio_file"), resolved("null"));
  shell_.answer_file_dialogs(std::filesystem::path("relative/audio.wav"));
  EXPECT_EQ(call("import_audio_file"), rejected(text::kNotLocalFile));
  // A link to a kernel file or a device is refused before the service is asked, and leaves no recording.
  for (const char* target : {"/proc/self/environ", "/dev/zero"}) {
    // The links are called environ.wav and zero.wav, so their extensions look right.
    // /proc/self/environ even reports itself as a regular file, so a check of the file type alone
    // would stop only /dev/zero.
    const auto link = temp_.path() / (std::filesystem::path(target).filename().string() + ".wav");
    std::filesystem::create_symlink(target, link);
    shell_.answer_file_dialogs(link);
    EXPECT_EQ(call("import_audio_file"), rejected(text::kNotRegularFile)) << target;
  }
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM sessions"), 0);

  // The service is not running: nothing is left behind.
  shell_.answer_file_dialogs(write_wav("memo.wav", 500));
  EXPECT_EQ(call("import_audio_file"), rejected("The capture service is not running."));
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM sessions"), 0);
  EXPECT_FALSE(state_->snapshot().audio_import);
  EXPECT_FALSE(store_->recording_in_progress());

  // A recording still open in the store blocks an import and creates no row.
  store_->in_progress().recording.with_locked([](std::optional<std::int64_t>& open) { open = 41; });
  EXPECT_EQ(call("import_audio_file"), rejected(text::kRecordingOpen));
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM sessions"), 0);

  // Recording 41 is still marked open from the step above, yet the answer is about listening. That
  // check therefore comes before the one for an open recording, and the enrolment check below does
  // too.
  state_->with_record([](CaptureStateRecord& s) { s.phase = Phase::listening; });
  EXPECT_EQ(call("import_audio_file"), rejected(text::kStopListening));
  state_->with_record([](CaptureStateRecord& s) {
    s.phase = Phase::ready;
    s.speaker_profiles_state = "enrolling";
  });
  EXPECT_EQ(call("import_audio_file"), rejected(text::kEnrolling));
}

TEST_F(AudioImport, PhoneRecordingIsLabelledAndTitled) {
  start_service();
  const auto audio = write_wav("inbox-7.m4a.wav", 2000);
  // The request goes straight to start_audio_import, past the command and its file dialog, because
  // the phone fields are filled in by the caller.
  sidecar::AudioImportRequest request;
  request.path = audio;
  request.display_title = "Phone recording";
  request.title = std::string(200, 'x');
  request.phone_import_id = "inbox-7";
  request.platform = sidecar::PhonePlatform::android;
  // One millisecond more than the file's 2000, so the saved length shows which value was used and
  // how it is rounded: 2001 ms becomes 3 seconds, where 2000 would give 2.
  request.duration_ms = 2001;
  request.import_digest = "phone-audio:abc:def";
  request.started_at = 1'700'000'000;
  const auto id = sidecar::start_audio_import(view_of<sidecar::kServicesModule>(app_).capture, request);
  ASSERT_TRUE(id) << id.error();
  // Has to be asked before the wait below, as the id is reported only while the import runs.
  EXPECT_EQ(sidecar::running_import(view_of<sidecar::kServicesModule>(app_).capture), "inbox-7");
  ASSERT_TRUE(wait_import_gone());
  EXPECT_EQ(sidecar::running_import(view_of<sidecar::kServicesModule>(app_).capture), std::nullopt);
  EXPECT_EQ(texts_of("SELECT label FROM session_labels"), std::vector<std::string>{"Android"});
  // One string checks three columns: the title cut from 200 to 120 characters, the length of 3
  // seconds, and the digest unchanged.
  EXPECT_EQ(
      texts_of(
          "SELECT length(title) || '/' || (ended_at - started_at) || '/' || import_digest FROM sessions"),
      std::vector<std::string>{"120/3/phone-audio:abc:def"});

  // A title of spaces counts as no title. The first import is over by now, so it can't be the
  // reason for the refusal.
  request.title = "   ";
  EXPECT_EQ(
      sidecar::start_audio_import(view_of<sidecar::kServicesModule>(app_).capture, request).error().text(),
      text::kNeedsName);
}

TEST_F(AudioImport, ServiceDeathDuringAnImport) {
  start_service();
  const auto audio = write_wav("crash.wav", 1000);
  import_scenario(
      audio,
      {R"({"after_ms":10,"event":{"event":"import_progress","stage":"transcribing","processed_ms":10,"total_ms":1000}})",
       R"({"after_ms":10,"control":"exit","code":2})"});
  shell_.answer_file_dialogs(audio);
  ASSERT_TRUE(call("import_audio_file").ok);
  // The scenario sends no import_failed event: the process exits with code 2 after one progress
  // report. The failure must therefore come from noticing that the service is gone.
  ASSERT_TRUE(wait_for([](const CaptureStateRecord& s) {
    return s.audio_import && s.audio_import->error == sidecar::kImportLostText;
  }));
  EXPECT_EQ(state_->snapshot().audio_import->stage, "failed");
  // The import had saved nothing yet: its empty recording goes.
  ASSERT_TRUE(eventually([&] { return int_of("SELECT COUNT(*) FROM sessions") == 0; }));
  EXPECT_FALSE(store_->recording_in_progress());
}

TEST(ImportedFileTitle, NameWithoutLastExtension) {
  // Only the last extension goes, and a leading dot doesn't start one. A stem of blanks falls back
  // to a fixed title. The byte e9 is not valid UTF-8 on its own, so it becomes U+FFFD, written
  // here as ef bf bd.
  for (const auto& [path, title] : std::vector<std::pair<std::string, std::string>>{
           {"/a/meeting.m4a", "meeting"},
           {"/a/archive.tar.m4a", "archive.tar"},
           {"/a/  .wav", "Imported audio"},
           {"/a/.hidden", ".hidden"},
           {"/a/..", ".."},
           {"/a/caf\xe9.wav", "caf\xef\xbf\xbd"},
       }) {
    EXPECT_EQ(sidecar::imported_file_title(path), title) << path;
  }
}

}  // namespace
}  // namespace corvalune::testing
