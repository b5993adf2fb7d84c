// The capture settings that reach the capture service, through the dispatcher with the real stand-in:
// naming a live speaker (rows renamed only after the service confirmed the voice profile), voice
// enrolment and deletion (the stand-in's profile file), the microphone choice (file first, then memory,
// then the service at every launch), the transcription pipeline switch, the model folders and their
// removal, and the model download source's restart.

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lifecycle_fixture.h"
#include "model_storage/model_storage.h"
#include "sidecar/component.h"
#include "sidecar/recording_settings/device_commands.h"
#include "sidecar/recording_settings/model_storage_commands.h"
#include "sidecar/recording_settings/recording_settings.h"
#include "sidecar/recording_settings/speaker_commands.h"
#include "store/recording_edits.h"
#include "store/settings.h"
#include "support/module_view.h"
#include "support/settings_commands.h"

namespace corvalune::testing {
namespace {

namespace fs = std::filesystem;
using lib::testing::rejected;
using lib::testing::resolved;
using nlohmann::json;
using sidecar::CaptureStateRecord;
using sidecar::Phase;

// Builds one scenario line: an utterance due at once and lasting 900 ms. Starts 1000 ms apart
// therefore never overlap; a row at 1000 ends at 1900.
std::string row(const std::string& id, int index, const std::string& source, const std::string& speaker,
                int start_ms) {
  json event = {{"event", "utterance"},    {"id", id},         {"index", index},
                {"text", "words"},         {"source", source}, {"start_ms", start_ms},
                {"end_ms", start_ms + 900}};
  // An empty speaker leaves the key out of the event instead of sending an empty label.
  if (!speaker.empty()) event["speaker"] = speaker;
  return json{{"after_ms", 0}, {"event", event}}.dump();
}

class CaptureCommands : public LifecycleFixture {
 protected:
  // The base class must run first, since the commands are installed on its dispatcher and app. The
  // tests start the service in their own bodies, so everything is registered before the first
  // service event.
  void SetUp() override {
    LifecycleFixture::SetUp();
    ASSERT_TRUE(sidecar::install_recording_settings_commands(
        *app_.dispatcher, view_of<sidecar::kServicesModule>(app_).capture));
    ASSERT_TRUE(install_capture_setting_commands(*app_.dispatcher, app_));
    sidecar::register_recording_settings_states(view_of<sidecar::kServicesModule>(app_).capture);
  }

  fs::path data() const { return temp_.path(); }
  json profile_store() const { return json::parse(read_file(data() / "speaker-profiles.json")); }
  std::vector<std::string> profile_names() const {
    std::vector<std::string> names;
    // Kept in a variable because looping directly over a member of the returned value would leave
    // the loop with a reference into a destroyed temporary.
    const json store = profile_store();
    for (const auto& p : store["profiles"]) names.push_back(p["name"]);
    return names;
  }
  void write(const fs::path& path, const std::string& content) const {
    fs::create_directories(path.parent_path());
    // The temporary stream is closed at the end of this statement, so the content is in the file
    // when the helper returns.
    std::ofstream(path, std::ios::binary) << content;
  }
  // Waits for the exact number of rows, so a test never renames while part of its scenario is
  // still on the way.
  bool listening_with_rows(std::size_t rows) {
    return wait_for([&](const CaptureStateRecord& s) {
      return s.phase == Phase::listening && s.utterances.size() == rows;
    });
  }
  json storage() {
    auto answer = call("model_storage");
    EXPECT_TRUE(answer.ok) << answer.text;
    return answer.ok ? json::parse(answer.text) : json();
  }
  // An unknown kind gives a null value, and looking up a key in that gives null again. A missing
  // row thus shows up as a failed comparison, not as a crash.
  json folder_of(const json& reply, const std::string& kind) {
    for (const auto& f : reply["folders"]) {
      if (f["kind"] == kind) return f;
    }
    return json();
  }
};

TEST_F(CaptureCommands, ANamedLiveSpeakerRenamesItsRowsOnceTheProfileIsSaved) {
  // Two system rows share Speaker 1, so one naming must change both. The microphone row is stored
  // as Me in spite of its label, and S01 is a label that can't be named; neither may change.
  use_scenario({row("s1", 0, "system", "Speaker 1", 0), row("m1", 1, "microphone", "Speaker 2", 1000),
                row("s2", 2, "system", "Speaker 1", 2000), row("s3", 3, "system", "S01", 3000)});
  start_service();
  ASSERT_EQ(call("start_listen"), resolved("null"));
  ASSERT_TRUE(listening_with_rows(4));

  // Refusals first: nothing reaches the service and nothing is renamed.
  namespace edits = store::recording_edits_text;
  struct Case {
    std::string args;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           Case{R"({"speaker":null,"name":"Ada"})", std::string(sidecar::speaker_text::kNoSpeaker)},
           Case{R"({"speaker":"  ","name":"Ada"})", std::string(sidecar::speaker_text::kNoSpeaker)},
           Case{R"({"speaker":"S01","name":"Ada"})", std::string(edits::kParagraphLocalLabel)},
           Case{R"({"speaker":"Speaker 1","name":" \u3000 "})", std::string(edits::kSpeakerNameEmpty)},
           Case{R"({"speaker":"Speaker 1","name":")" + std::string(61, 'a') + "\"}",
                std::string(edits::kSpeakerNameTooLong)},
           Case{R"({"speaker":"Speaker 2","name":"Ada"})", std::string(sidecar::speaker_text::kNotPresent)},
           Case{R"({"speaker":"Speaker 9","name":"Ada"})", std::string(sidecar::speaker_text::kNotPresent)},
       }) {
    EXPECT_EQ(call("name_speaker", c.args), rejected(c.error)) << c.args;
  }
  EXPECT_FALSE(fs::exists(data() / "speaker-profiles.json"));
  const auto revision = state_->snapshot().transcript_rev;

  // Both values are padded with spaces and must be trimmed, or the label would match no row. The
  // reply comes after the renaming, so the state can be read at once without waiting.
  EXPECT_EQ(call("name_speaker", R"({"speaker":" Speaker 1 ","name":" Ada Lovelace "})"), resolved("null"));
  const auto s = state_->snapshot();
  for (const auto& u : s.utterances) {
    if (u.id == "s1" || u.id == "s2") {
      EXPECT_EQ(u.speaker, "Ada Lovelace") << u.id;
    } else {
      EXPECT_NE(u.speaker, "Ada Lovelace") << u.id;
    }
  }
  // Two rows changed, but in one step: the revision rises by one, not by two.
  EXPECT_EQ(s.transcript_rev, revision + 1);
  // Sorting puts m1 before s1 and s2, so Me comes first in the expected list.
  EXPECT_EQ(texts_of("SELECT speaker FROM utterances WHERE stable_id IN ('s1','s2','m1') ORDER BY stable_id"),
            (std::vector<std::string>{"Me", "Ada Lovelace", "Ada Lovelace"}));
  // The stand-in's profile file holds the name and a vector that says where it came from.
  const json stored = profile_store();
  ASSERT_EQ(stored["profiles"].size(), 1u);
  EXPECT_EQ(stored["profiles"][0]["name"], "Ada Lovelace");
  EXPECT_EQ(stored["profiles"][0]["embedding"].size(), 768u);
  EXPECT_NE(stored["profiles"][0]["embedding_source"].get<std::string>().find("stand-in"), std::string::npos);
  // The list of profiles reaches the state separately from the command's reply and may lag behind
  // it, so it is polled.
  ASSERT_TRUE(eventually([&] {
    const auto profiles = state_->snapshot().speaker_profiles;
    return profiles == std::vector<std::string>{"Ada Lovelace"};
  }));

  // The same name again changes no row in the state (no revision), yet succeeds.
  EXPECT_EQ(call("name_speaker", R"({"speaker":"Ada Lovelace","name":"Ada Lovelace"})"), resolved("null"));
  EXPECT_EQ(state_->snapshot().transcript_rev, revision + 1);
}

TEST_F(CaptureCommands, AnUnconfirmedProfileRenamesNothing) {
  // Set before start_service, because the child process gets its environment when it is launched.
  app_.environment.set("CORVALUNE_CAPTURE_SLOW_MS", "400");
  use_scenario({row("s1", 0, "system", "Speaker 1", 0)});
  start_service();
  ASSERT_EQ(call("start_listen"), resolved("null"));
  ASSERT_TRUE(listening_with_rows(1));
  // The service is slowed by 400 ms and the command now waits only 50, so the command gives up
  // well before the answer arrives.
  sidecar_->timings.speaker_name_wait = std::chrono::milliseconds(50);

  EXPECT_EQ(call("name_speaker", R"({"speaker":"Speaker 1","name":"Ada"})"),
            rejected(std::string(sidecar::speaker_text::kNotConfirmed)));
  // The late answer finds no waiter; the rows keep their label.
  ASSERT_TRUE(eventually([&] { return state_->snapshot().speaker_profiles.size() == 1; }));
  EXPECT_EQ(state_->snapshot().utterances.at(0).speaker, "Speaker 1");
  EXPECT_EQ(texts_of("SELECT speaker FROM utterances"), std::vector<std::string>{"Speaker 1"});
  // The command that timed out must take its own entry out, or the entry would stay for good and a
  // late answer could still find it.
  EXPECT_TRUE(
      sidecar_->pending_speaker_names.with_locked([](auto& pending) { return pending.empty(); }));
}

TEST_F(CaptureCommands, EnrolAndDeleteAProfile) {
  // Enrolment then lasts 1.6 s, time enough to cancel one that the service has begun.
  app_.environment.set("CORVALUNE_CAPTURE_SPEED", "5");
  start_service();
  namespace text = sidecar::speaker_text;
  // Blank and overlong names share one message. Speaker 12 and S3 have the form of automatic
  // labels, so a profile by such a name couldn't be told from an unnamed speaker.
  for (const auto& [name, error] :
       std::vector<std::pair<std::string, std::string_view>>{{"   ", text::kProfileNameBounds},
                                                             {std::string(61, 'x'), text::kProfileNameBounds},
                                                             {"Speaker 12", text::kReservedName},
                                                             {"S3", text::kReservedName}}) {
    EXPECT_EQ(call("start_speaker_enrollment", json{{"name", name}}.dump()), rejected(std::string(error)))
        << name;
  }

  EXPECT_EQ(call("start_speaker_enrollment", R"({"name":" Grace "})"), resolved("null"));
  ASSERT_TRUE(wait_for([](const CaptureStateRecord& s) {
    return s.speaker_profiles_state == "ready" && s.speaker_profiles == std::vector<std::string>{"Grace"};
  }));
  EXPECT_EQ(profile_names(), std::vector<std::string>{"Grace"});
  // In lower case the name is accepted, so the check for reserved names depends on case.
  EXPECT_EQ(call("start_speaker_enrollment", R"({"name":"speaker 12"})"), resolved("null"));
  // Until the service says it is enrolling, the state still reads ready from the last enrolment.
  ASSERT_TRUE(wait_for([](const CaptureStateRecord& s) { return s.speaker_profiles_state == "enrolling"; }));
  EXPECT_EQ(call("cancel_speaker_enrollment"), resolved("null"));
  ASSERT_TRUE(wait_for([](const CaptureStateRecord& s) { return s.speaker_profiles_state == "ready"; }));
  // The cancelled enrolment must leave no trace: only Grace is in the file, not the second name.
  EXPECT_EQ(profile_names(), std::vector<std::string>{"Grace"});

  ASSERT_EQ(call("start_listen"), resolved("null"));
  ASSERT_TRUE(wait_for([](const CaptureStateRecord& s) { return s.phase == Phase::listening; }));
  EXPECT_EQ(call("start_speaker_enrollment", R"({"name":"Hedy"})"),
            rejected(std::string(text::kEnrolWhileListening)));
  EXPECT_EQ(call("delete_speaker_profile", R"({"name":"Grace"})"),
            rejected(std::string(text::kDeleteWhileListening)));
  ASSERT_EQ(call("stop_listen"), resolved("null"));
  // The phase alone is not enough, since finalizing is a separate flag that can outlast listening.
  // The deletion below needs both to be over.
  ASSERT_TRUE(
      wait_for([](const CaptureStateRecord& s) { return s.phase == Phase::ready && !s.finalizing; }));

  EXPECT_EQ(call("delete_speaker_profile", R"({"name":"Grace"})"), resolved("null"));
  // The state is waited for before the file is read, because the reply to the command doesn't
  // promise that the deletion is done.
  ASSERT_TRUE(wait_for([](const CaptureStateRecord& s) { return s.speaker_profiles.empty(); }));
  EXPECT_TRUE(profile_names().empty());
}

TEST_F(CaptureCommands, AChosenMicrophoneIsSavedFirstAndReachesEveryLaunch) {
  write(data() / "pcm",
        "00-00: ALC257 Analog : ALC257 Analog : playback 1 : capture 1\n"
        "00-03: HDMI 0 : HDMI 0 : playback 1\n"
        "01-00: USB Audio : USB Headset : playback 1 : capture 1\n");
  app_.environment.set("CORVALUNE_CAPTURE_PCM_LIST", (data() / "pcm").c_str());
  start_service();
  const auto devices = state_->snapshot().audio_devices;
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0].id, "default");
  EXPECT_TRUE(devices[0].is_default);
  EXPECT_EQ(devices[2].id, "hw:1,0");
  EXPECT_EQ(devices[2].name, "USB Headset");

  EXPECT_EQ(call("set_audio_devices", R"({"microphoneDeviceId":"hw:1,0","bypassEchoCancellation":true})"),
            resolved("null"));
  const fs::path file = data() / "audio-devices.json";
  // Compared as a whole, so key names, key order and spacing are all fixed. The command takes
  // camel case, while the file uses snake case.
  EXPECT_EQ(read_file(file), R"({"microphone_device_id":"hw:1,0","bypass_echo_cancellation":true})");
  EXPECT_EQ(state_->snapshot().audio_device_id, "hw:1,0");
  EXPECT_TRUE(state_->snapshot().bypass_echo_cancellation);

  // A failed write changes nothing: not the file, not the handle, not the state.
  const fs::path saved = data() / "saved.json";
  fs::rename(file, saved);
  // A folder in the file's place makes the write fail for every user, whereas removed permissions
  // wouldn't stop a test run as root. The real file is set aside and put back afterwards.
  fs::create_directory(file);
  const auto failed = call("set_audio_devices", R"({"microphoneDeviceId":""})");
  EXPECT_FALSE(failed.ok);
  EXPECT_TRUE(failed.text.starts_with("write audio device setting: ")) << failed.text;
  EXPECT_EQ(
      sidecar_->audio_device_preference.with_locked([](auto& p) { return p.microphone_device_id; }),
      "hw:1,0");
  EXPECT_EQ(state_->snapshot().audio_device_id, "hw:1,0");
  // This removes only an empty folder and throws otherwise, so it also shows that the failed write
  // left nothing inside.
  fs::remove(file);
  fs::rename(saved, file);

  // After a restart the file gives the choice, and the new launch hands it to the service, which reports
  // it back.
  EXPECT_EQ(sidecar::load_state(app_.data_folder)
                ->audio_device_preference.with_locked([](auto& p) { return p; })
                .microphone_device_id,
            "hw:1,0");
  sidecar_->stop();
  // The record still holds the stopped process's "ready": without forgetting it, the wait below could
  // pass before the new process has even reported that it is loading.
  state_->with_record([](CaptureStateRecord& s) {
    s.audio_device_id.reset();
    s.phase = Phase::loading;
  });
  // The handle was stopped on purpose just above; the flag is cleared so that it can launch again.
  sidecar_->stopped.store(false);
  ASSERT_TRUE(launch());
  // The id was cleared before the launch, so seeing it again shows that it went out with the new
  // launch and came back.
  ASSERT_TRUE(wait_for([](const CaptureStateRecord& s) { return s.audio_device_id == "hw:1,0"; }));

  // An empty id is the system default; listening refuses a change but may refresh the list.
  EXPECT_EQ(call("set_audio_devices", R"({"microphoneDeviceId":""})"), resolved("null"));
  // The empty id is stored as null. The echo setting was not part of the call and keeps its value
  // of true, so a field left out means no change.
  EXPECT_EQ(read_file(file), R"({"microphone_device_id":null,"bypass_echo_cancellation":true})");
  ASSERT_TRUE(wait_ready());
  ASSERT_EQ(call("start_listen"), resolved("null"));
  EXPECT_EQ(call("set_audio_devices", R"({"bypassEchoCancellation":false})"),
            rejected(std::string(sidecar::device_text::kStopBeforeMicrophone)));
  EXPECT_EQ(call("refresh_audio_devices"), resolved("null"));
}

TEST_F(CaptureCommands, SwitchingThePipelineRestartsTheServiceWithIt) {
  start_service();
  ASSERT_TRUE(wait_for([](const CaptureStateRecord& s) { return s.transcription_pipeline_switchable; }));
  EXPECT_EQ(state_->snapshot().transcription_pipeline, sidecar::TranscriptionPipeline::nemotron_light);
  const fs::path file = data() / "pipeline.json";

  // An unknown name must be refused before anything is written, as the missing file shows.
  EXPECT_EQ(call("set_transcription_pipeline", R"({"pipeline":"banana"})").ok, false);
  EXPECT_FALSE(fs::exists(file));

  // The number rises with each launch. It proves a restart even where the state looks the same
  // before and after.
  const auto generation = sidecar_->generation.load();
  EXPECT_EQ(call("set_transcription_pipeline", R"({"pipeline":"full"})"), resolved("null"));
  // The file holds a JSON string, so the quotes belong to its content.
  EXPECT_EQ(read_file(file), "\"full\"");
  EXPECT_GT(sidecar_->generation.load(), generation);
  // All three conditions are needed: the new process reports the mode, the pending mark is gone,
  // and loading has finished.
  ASSERT_TRUE(wait_for([](const CaptureStateRecord& s) {
    return s.transcription_pipeline == sidecar::TranscriptionPipeline::full &&
           !s.transcription_pipeline_pending && s.phase == Phase::ready;
  }));

  // Automatic removes the file and restarts all the same.
  EXPECT_EQ(call("set_transcription_pipeline", R"({"pipeline":null})"), resolved("null"));
  EXPECT_FALSE(fs::exists(file));
  // The mode is the same as at the start of the test, so the automatic flag is what separates it
  // from a light mode picked by hand.
  ASSERT_TRUE(wait_for([](const CaptureStateRecord& s) {
    return s.transcription_pipeline == sidecar::TranscriptionPipeline::nemotron_light &&
           s.transcription_pipeline_auto_light;
  }));

  // A model removal in progress refuses at once.
  {
    // The test holds the lock itself while it calls. A command that waited for the lock would
    // never return, so it has to refuse at once. The block ends the hold before the later switch.
    std::lock_guard removal(model_storage::removal_lock());
    EXPECT_EQ(call("set_transcription_pipeline", R"({"pipeline":"full"})"),
              rejected(std::string(sidecar::device_text::kRemovalBeforePipeline)));
  }
  EXPECT_FALSE(fs::exists(file));

  // A service that cannot start again: the failure is the reply and nothing stays pending.
  ASSERT_TRUE(wait_for([](const CaptureStateRecord& s) { return s.transcription_pipeline_switchable; }));
  sidecar_->executable_override = data() / "missing-sidecar";
  const auto failed = call("set_transcription_pipeline", R"({"pipeline":"full"})");
  EXPECT_FALSE(failed.ok);
  EXPECT_FALSE(state_->snapshot().transcription_pipeline_pending);
  // The choice is written before the restart is tried and is not taken back when that fails, so a
  // later launch can still use it.
  EXPECT_EQ(read_file(file), "\"full\"");
}

TEST_F(CaptureCommands, ModelFoldersAreListedAndRemovedOnlyInsideTheModelsFolder) {
  const fs::path models = data() / "models";
  // The three folders differ in size, 300, 200 and 100 bytes, so a mix-up between rows would show
  // in the totals.
  write(models / "final-transcription" / "weights.bin", std::string(300, 'f'));
  write(models / "speaker-separation" / "weights.bin", std::string(200, 's'));
  write(models / "language-model" / "model.gguf", std::string(100, 'l'));
  // Looks like a removal that was cut short. Removing the language model below must clear this
  // folder along with the real one.
  write(models / "language-model.removing" / "leftover", "x");
  start_service();

  json listed = storage();
  EXPECT_EQ(listed["folder"], data().string());
  EXPECT_EQ(listed["binary_units"], false);
  EXPECT_EQ(folder_of(listed, "final-transcription")["bytes"], 300);
  EXPECT_EQ(folder_of(listed, "final-transcription")["removable"], true);  // the light mode runs
  EXPECT_EQ(folder_of(listed, "speaker-separation")["removable"], false);
  EXPECT_EQ(folder_of(listed, "language-model")["removable"], true);  // no built-in model chosen
  EXPECT_EQ(folder_of(listed, "models")["removable"], false);
  // The single byte is the leftover file in language-model.removing, which has no row of its own.
  // The 600 bytes of the three model folders are not counted again.
  EXPECT_EQ(folder_of(listed, "models")["bytes"], 1);  // the nested folders count only in their own rows
  EXPECT_EQ(folder_of(listed, "search-model")["path"], (data() / "search-model").string());

  namespace text = sidecar::model_storage_text;
  // The models row is listed for its size but is no model, so asking to remove it must fail
  // instead of emptying the whole folder.
  EXPECT_EQ(call("remove_transcription_model", R"({"kind":"models"})"),
            rejected(std::string(text::kTranscriptionRemovalFailed)));
  // The light mode that is running needs this folder, so the user is told to switch modes first.
  EXPECT_EQ(call("remove_transcription_model", R"({"kind":"speaker-separation"})"),
            rejected(std::string(text::kSwitchModeFirst)));
  EXPECT_EQ(call("remove_transcription_model", R"({"kind":"final-transcription"})"), resolved("null"));
  EXPECT_FALSE(fs::exists(models / "final-transcription"));
  // Removing a folder that is already gone succeeds, so repeating the command does no harm.
  EXPECT_EQ(call("remove_transcription_model", R"({"kind":"final-transcription"})"),
            resolved("null"));  // gone
  EXPECT_EQ(call("remove_language_model"), resolved("null"));
  EXPECT_FALSE(fs::exists(models / "language-model"));
  EXPECT_FALSE(fs::exists(models / "language-model.removing"));
  EXPECT_TRUE(fs::exists(models / "speaker-separation" / "weights.bin"));
}

TEST_F(CaptureCommands, AModelFolderThatLinksOutsideIsNeverDeleted) {
  // Still inside the test's own temporary folder, but outside models, which is the border that
  // counts here.
  const fs::path outside = data() / "elsewhere";
  write(outside / "precious.txt", "keep me");
  fs::create_directories(data() / "models");
  fs::create_directory_symlink(outside, data() / "models" / "final-transcription");
  start_service();

  // The test above removes this same kind in the same mode, so the link is the only reason left
  // for the refusal.
  EXPECT_EQ(call("remove_transcription_model", R"({"kind":"final-transcription"})"),
            rejected(std::string(sidecar::model_storage_text::kTranscriptionRemovalFailed)));
  EXPECT_EQ(read_file(outside / "precious.txt"), "keep me");
  // is_symlink looks at the link itself, where exists would follow it. The refusal must leave the
  // link in place as well as its target.
  EXPECT_TRUE(fs::is_symlink(data() / "models" / "final-transcription"));
}

TEST_F(CaptureCommands, ADownloadSourceChangeRestartsTheServiceAndReportsAFailedRestart) {
  start_service();
  const auto generation = sidecar_->generation.load();
  EXPECT_EQ(call("set_model_download_source", R"({"source":"china-mirror"})"),
            resolved(R"({"source":"china-mirror","chinaMirrorAvailable":true})"));
  EXPECT_GT(sidecar_->generation.load(), generation);
  // Lets the restarted service settle, so that the next change starts from a running one and fails
  // only because of the missing program.
  ASSERT_TRUE(wait_ready());

  sidecar_->executable_override = data() / "missing-sidecar";
  const auto failed = call("set_model_download_source", R"({"source":"hugging-face"})");
  EXPECT_FALSE(failed.ok);
  EXPECT_FALSE(failed.text.empty());
  // The setting is stored before the restart, so the new source stays although the command reports
  // a failure.
  EXPECT_EQ(store::load_setting(*store_, "model_download_source").value(), "hugging-face");

  // The conditions are written into the state by hand, as no service is running after the failed
  // restart.
  state_->with_record([](CaptureStateRecord& s) { s.speaker_profiles_state = "enrolling"; });
  EXPECT_EQ(call("set_model_download_source", R"({"source":"china-mirror"})"),
            rejected("Finish or cancel voice enrollment before changing the model download source."));
  // Enrolment is set back to ready in the same step, or it could still be the reason given. A
  // recording that is only finalizing is refused in the same words as listening.
  state_->with_record([](CaptureStateRecord& s) {
    s.speaker_profiles_state = "ready";
    s.finalizing = true;
  });
  EXPECT_EQ(call("set_model_download_source", R"({"source":"china-mirror"})"),
            rejected("Stop listening before changing the model download source."));
  // Both refused calls asked for china-mirror, so the old value shows that a refusal comes before
  // the setting is stored.
  EXPECT_EQ(store::load_setting(*store_, "model_download_source").value(), "hugging-face");
}

}  // namespace
}  // namespace corvalune::testing
