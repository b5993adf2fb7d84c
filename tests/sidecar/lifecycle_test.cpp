// The capture service in the application's start-up and exit, through the real stand-in.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "commands/call_probe.h"
#include "language_model/component.h"
#include "lib/command_dispatch.h"
#include "lib/command_guard.h"
#include "lib/component.h"
#include "lib/run_events.h"
#include "lib/startup.h"
#include "lib/task_runtime.h"
#include "sidecar/component.h"
#include "sidecar/event_end.h"
#include "sidecar/listening.h"
#include "sidecar_fixture.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/module_view.h"
#include "support/scoped_services.h"
#include "translation/component.h"

namespace corvalune::testing {
namespace {

using sidecar::Phase;

// The application's folders below `temp` (the browser bridge writes its host manifests below HOME), no
// model download leaving the machine, on the fake shell, its start-up traced, and the stand-in as the
// capture service rather than a file beside the test program; the main window is open.
std::shared_ptr<sidecar::Sidecar> prepare_start(lib::Services& app, const TempDir& temp, FakeShell& shell,
                                                lib::StartupTrace& trace) {
  app.environment = application_environment();
  app.environment.set("CORVALUNE_DATA_DIR", (temp / "data").string());
  app.environment.set("CORVALUNE_MODEL_DIR", (temp / "models").string());
  app.environment.set("HOME", (temp / "home").string());
  app.environment.set("HF_ENDPOINT", "http://127.0.0.1:9");
  app.environment.set("CORVALUNE_CAPTURE_SPEED", "20");
  app.shell.set(&shell);
  app.trace = &trace;
  auto sidecar = std::make_shared<sidecar::Sidecar>();
  sidecar->executable_override = kStandIn;
  app.sidecar.set(sidecar);
  shell::WindowOptions main;
  main.label = "main";
  EXPECT_TRUE(shell.create_window(main));
  return sidecar;
}

TEST(CaptureServiceStartup, LaunchedLastAndShownOnceReady) {
  TempDir temp;
  FakeShell shell;
  lib::StartupTrace trace;
  ScopedServices scoped;
  lib::Services& app = scoped.app;
  auto sidecar = prepare_start(app, temp, shell, trace);

  // As assembly does: every component is created (its module's view built) before any starts.
  const auto created = lib::create_services(app);
  ASSERT_TRUE(created) << created.error();
  const auto started = lib::setup_app(app);
  ASSERT_TRUE(started) << started.error();
  const auto steps = trace.steps.with_locked([](std::vector<std::string>& s) { return s; });
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.back(), "launch capture service");
  EXPECT_NE(std::find(steps.begin(), steps.end(), "restore capture service state"), steps.end());
  auto state = app.capture_state.get();
  ASSERT_TRUE(state);

  // loading → ready reaches the main window and the tray.
  auto seen = [&](const std::string& phase) {
    for (const auto& emitted : shell.emitted()) {
      if (emitted.event == "corvalune://state" && nlohmann::json::parse(emitted.payload)["phase"] == phase)
        return true;
    }
    return false;
  };
  ASSERT_TRUE(eventually([&] { return seen("ready"); }, std::chrono::seconds(20)));
  EXPECT_TRUE(seen("loading"));
  EXPECT_TRUE(eventually(
      [&] {
        shell.drain();
        for (const auto& item : shell.tray().items) {
          if (item.id == tray::kStatusItem) return item.text == "Ready — not listening";
        }
        return false;
      },
      std::chrono::seconds(20)));

  lib::shutdown(app);
  EXPECT_TRUE(sidecar->stopped.load());
  EXPECT_FALSE(sidecar->child.with_locked([](auto& slot) { return slot.has_value(); }));
}

// The data folder is resolved once, by start-up: a variable that names another folder afterwards moves
// nothing the running application writes, nor the folder a relaunched capture service is given.
TEST(CaptureServiceStartup, FilesWrittenAfterStartUpStayInTheFolderStartUpResolved) {
  TempDir temp;
  FakeShell shell;
  lib::StartupTrace trace;
  ScopedServices scoped;
  lib::Services& app = scoped.app;
  auto sidecar = prepare_start(app, temp, shell, trace);
  ASSERT_TRUE(lib::create_services(app));
  ASSERT_TRUE(lib::setup_app(app));
  auto runtime = std::make_shared<lib::TaskRuntime>(2);
  auto dispatcher = std::make_shared<lib::Dispatcher>(runtime);
  for (const lib::CommandInstall& line : lib::registered_command_installs()) {
    const auto installed = line.install(*dispatcher, app);
    ASSERT_TRUE(installed) << installed.error();
  }
  app.dispatcher = dispatcher;
  lib::CommandHandler handler = lib::make_command_handler(app);
  auto call = [&](const char* command, const char* args) {
    return lib::testing::one_answer(handler, command, "main", args);
  };
  const auto data = temp / "data";
  auto running = [&] {
    return sidecar->child.with_locked([](std::optional<sidecar::ChildRecord>& slot) -> std::optional<pid_t> {
      if (!slot) return std::nullopt;
      return slot->pid();
    });
  };
  // The running service's own program (not the forked copy of ours) was given the data folder.
  auto given_data_folder = [&](std::optional<pid_t> not_this) {
    const auto pid = running();
    if (!pid || pid == not_this) return false;
    const std::string proc = "/proc/" + std::to_string(*pid);
    std::error_code unreadable;
    if (std::filesystem::read_symlink(proc + "/exe", unreadable) != std::filesystem::canonical(kStandIn))
      return false;
    const std::string environ = read_file(proc + "/environ");
    return environ.find(std::string("CORVALUNE_DATA_DIR=") + data.string() + '\0') != std::string::npos;
  };
  ASSERT_TRUE(eventually([&] { return app.capture_state.get()->snapshot().phase == Phase::ready; },
                         std::chrono::seconds(20)));
  const auto first = running();
  ASSERT_TRUE(given_data_folder(std::nullopt));

  const auto elsewhere = temp / "elsewhere";
  app.environment.set("CORVALUNE_DATA_DIR", elsewhere.string());
  const struct {
    const char* command;
    const char* args;
    const char* written;
  } cases[] = {
      {"save_agenda", R"({"eventKey":"evt-1","text":"- Budget\n"})", "agendas"},
      {"set_audio_devices", R"({"microphoneDeviceId":"mic-2"})", "audio-devices.json"},
      // Relaunches the service.
      {"set_transcription_pipeline", R"({"pipeline":"full"})", "pipeline.json"},
  };
  for (const auto& c : cases) {
    const auto answer = call(c.command, c.args);
    EXPECT_TRUE(answer.ok) << c.command << ": " << answer.text;
    EXPECT_TRUE(std::filesystem::exists(data / c.written)) << c.command;
  }
  // The relaunched service is given the first folder too.
  EXPECT_TRUE(eventually([&] { return given_data_folder(first); }, std::chrono::seconds(20)));
  EXPECT_FALSE(std::filesystem::exists(elsewhere));

  lib::shutdown(app);
  runtime->shutdown();
}

class ExitTest : public SidecarFixture {
 protected:
  void SetUp() override {
    SidecarFixture::SetUp();
    // Its component is created as at start-up, so the exit pass ends the recording and stops the service:
    // after the views it takes from, live translation's (itself after the language model's).
    ASSERT_TRUE(lib::ModuleLine<language_model::kModule>::view(app_));
    ASSERT_TRUE(lib::ModuleLine<translation::kModule>::view(app_));
    ASSERT_TRUE(lib::ModuleLine<sidecar::kModule>::view(app_));
  }

  std::vector<store::UtteranceRow> stored(std::int64_t recording) {
    return store_->session_utterances_page(recording, 100, 0).value_or(std::vector<store::UtteranceRow>{});
  }

  std::optional<std::int64_t> ended_at(std::int64_t recording) {
    auto db = store_->connection();
    auto statement = (*db)->prepare("SELECT ended_at FROM sessions WHERE id = ?1");
    (void)statement->bind(1, recording);
    if (!statement->step().value_or(false)) return std::nullopt;
    return statement->column_optional_int64(0);
  }

  bool finalizing_shown() {
    for (const auto& state : states()) {
      if (state["finalizing"] == true) return true;
    }
    return false;
  }
};

// Two lines are heard live; the final transcript after the stop holds a third that only the finishing
// pass recovered.
const std::vector<std::string> kTwoLiveLinesThenAFinalTranscript = {
    R"({"after_ms":0,"event":{"event":"utterance","id":"a","index":0,"text":"Scripted first line.","source":"system","start_ms":0,"end_ms":900}})",
    R"({"after_ms":0,"event":{"event":"utterance","id":"b","index":1,"text":"Scripted second line.","source":"microphone","start_ms":1000,"end_ms":1900}})",
    R"({"when":"stop","after_ms":100,"event":{"event":"transcript","speakers_pending":false,"partial_text":"","source":"system","utterances":[{"id":"a","index":0,"text":"Scripted first line.","source":"system","start_ms":0,"end_ms":900},{"id":"b","index":1,"text":"Scripted second line.","source":"microphone","start_ms":1000,"end_ms":1900},{"id":"c","index":2,"text":"Scripted last words, never delivered live.","source":"system","start_ms":2000,"end_ms":2900}]}})",
};

TEST_F(ExitTest, QuittingDuringARecordingKeepsItsFinalTranscript) {
  lib::StartupTrace trace;
  app_.trace = &trace;
  use_scenario(kTwoLiveLinesThenAFinalTranscript);
  ASSERT_EQ(launch(), Result<bool>(true));
  ASSERT_TRUE(wait_ready());
  ASSERT_TRUE(listen());
  ASSERT_TRUE(eventually([&] {
    return store_->recording_in_progress() && stored(*store_->recording_in_progress()).size() == 2;
  }));
  const std::int64_t recording = *store_->recording_in_progress();

  lib::shutdown(app_);

  EXPECT_TRUE(finalizing_shown());
  EXPECT_EQ(state_->snapshot().phase, Phase::ready);
  const auto rows = stored(recording);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].stable_id, "c");
  EXPECT_TRUE(ended_at(recording));
  EXPECT_TRUE(sidecar_->stopped.load());
  EXPECT_FALSE(sidecar_->child.with_locked([](auto& slot) { return slot.has_value(); }));
  // The capture service is stopped (the recording finished, its last row from the process itself) before
  // the store it writes, whose own stop checkpoints it: the write-ahead log is left empty.
  const auto stopped = trace.stopped.with_locked([](std::vector<std::string>& s) { return s; });
  const auto capture_at = std::ranges::find(stopped, "sidecar");
  const auto store_at = std::ranges::find(stopped, "store");
  ASSERT_NE(capture_at, stopped.end());
  ASSERT_NE(store_at, stopped.end());
  EXPECT_LT(capture_at, store_at);
  std::error_code error;
  EXPECT_EQ(std::filesystem::file_size(store_->database_path().string() + "-wal", error), 0u)
      << error.message();
}

TEST_F(ExitTest, AServiceThatNeverFinishesIsKilledAfterTheBoundedWait) {
  use_scenario({kTwoLiveLinesThenAFinalTranscript[0], R"({"when":"stop","after_ms":0,"control":"hang"})"});
  sidecar_->timings.exit_transcript_wait = std::chrono::milliseconds(300);
  ASSERT_EQ(launch(), Result<bool>(true));
  ASSERT_TRUE(wait_ready());
  ASSERT_TRUE(listen());
  ASSERT_TRUE(eventually([&] { return store_->recording_in_progress().has_value(); }));
  const std::int64_t recording = *store_->recording_in_progress();

  lib::shutdown(app_);

  EXPECT_TRUE(finalizing_shown());
  EXPECT_FALSE(sidecar_->child.with_locked([](auto& slot) { return slot.has_value(); }));
  // What was heard live stays, and the exit closes the recording.
  EXPECT_EQ(stored(recording).size(), 1u);
  EXPECT_TRUE(ended_at(recording));
}

// The disk is full at the Stop, so the recording's end cannot be written; once there is room again it is
// written without waiting for another recording or the exit (a kill then would end the recording at its
// last stored row), and it is the Stop's moment, not the moment there was room.
TEST_F(ExitTest, AnEndTheStoreRefusedAtTheStopIsWrittenOnceThereIsRoom) {
  base::ManualClock clock(base::system_clock().unix_millis());
  base::ScopedClockOverride clock_override(clock);
  use_scenario(kTwoLiveLinesThenAFinalTranscript);
  ASSERT_EQ(launch(), Result<bool>(true));
  ASSERT_TRUE(wait_ready());
  ASSERT_TRUE(listen());
  ASSERT_TRUE(eventually([&] {
    return store_->recording_in_progress() && stored(*store_->recording_in_progress()).size() == 2;
  }));
  const std::int64_t recording = *store_->recording_in_progress();
  const auto refuse_ends = [&](bool refuse) {
    auto db = store_->connection();
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->execute_batch(refuse ? "CREATE TEMP TRIGGER no_room BEFORE UPDATE OF ended_at ON sessions "
                                              "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"
                                            : "DROP TRIGGER temp.no_room"));
  };
  refuse_ends(true);
  auto watch = sidecar::start_unwritten_end_watch(view_of<sidecar::kServicesModule>(app_).capture,
                                                  std::chrono::milliseconds(20));
  clock.set_unix_millis(clock.unix_millis() + 600'000);  // ten minutes of listening
  const std::int64_t stop_s = clock.unix_millis() / 1000;
  ASSERT_TRUE(sidecar::stop_listening(view_of<sidecar::kServicesModule>(app_).capture, *state_, *sidecar_));
  ASSERT_TRUE(eventually([&] { return store_->stop_unwritten(); }));
  EXPECT_FALSE(ended_at(recording));

  clock.set_unix_millis(clock.unix_millis() + 120'000);  // room again two minutes later
  refuse_ends(false);
  ASSERT_TRUE(eventually([&] { return ended_at(recording).has_value(); }));
  EXPECT_EQ(*ended_at(recording), stop_s);
  EXPECT_FALSE(store_->recording_in_progress());
}

}  // namespace
}  // namespace corvalune::testing
