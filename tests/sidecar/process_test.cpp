// The capture service process through the real stand-in: launch, environment, the restarts after quick
// exits and the exit log, giving up, the user's retry, and a service lost during a recording or an import.

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "sidecar/audio_import.h"
#include "sidecar/component.h"
#include "sidecar/diagnostics.h"
#include "sidecar/listening.h"
#include "sidecar/reader.h"
#include "sidecar/tray_status.h"
#include "sidecar_fixture.h"
#include "store/sqlite.h"
#include "support/module_view.h"

namespace corvalune::testing {
namespace {

using sidecar::Phase;

class ProcessTest : public SidecarFixture {
 protected:
  std::optional<pid_t> pid() {
    auto pid =
        sidecar_->child.with_locked([](std::optional<sidecar::ChildRecord>& slot) -> std::optional<pid_t> {
          if (!slot) return std::nullopt;
          return slot->pid();
        });
    return pid;
  }

  // The environment of the running service once it runs the service's own program (not the forked copy
  // of ours), from a process other than `not_this` (the one a restart replaced): empty if none came. The
  // kernel shows the new program as the process's own a moment before it lays out the new environment,
  // so an empty read is read again.
  std::set<std::string> child_environment(std::optional<pid_t> not_this = std::nullopt) {
    std::error_code ignored;
    const auto service = std::filesystem::canonical(kStandIn, ignored);
    std::string raw;
    const bool started = eventually([&] {
      const auto running = pid();
      if (!running || running == not_this) return false;
      const std::string proc = "/proc/" + std::to_string(*running);
      std::error_code unreadable;
      if (std::filesystem::read_symlink(proc + "/exe", unreadable) != service) return false;
      raw = read_file(proc + "/environ");
      return !raw.empty();
    });
    if (!started) return {};
    std::set<std::string> entries;
    std::size_t start = 0;
    for (std::size_t end = raw.find('\0'); end != std::string::npos; end = raw.find('\0', start)) {
      entries.insert(raw.substr(start, end - start));
      start = end + 1;
    }
    return entries;
  }

  std::vector<std::string> labels() {
    std::vector<std::string> out;
    for (const auto& state : states()) out.push_back(state["label"]);
    return out;
  }

  std::int64_t count(const std::string& sql) {
    auto db = store_->connection();
    auto statement = (*db)->prepare(sql);
    EXPECT_TRUE(statement) << sql;
    EXPECT_TRUE(statement->step().value_or(false));
    return statement->column_int64(0);
  }

  const shell::TrayItem* tray_item(std::string_view id) {
    static shell::TrayModel tray;
    tray = shell_.tray();
    for (const auto& item : tray.items) {
      if (item.id == id) return &item;
    }
    return nullptr;
  }
};

TEST_F(ProcessTest, LaunchReachesReadyInTheStateAndTheTray) {
  // The saved microphone choice (read with fields it does not know) reaches every new process first.
  std::ofstream(temp_ / "audio-devices.json") << R"({"microphone_device_id":"stand-in-headset","extra":1})";
  auto saved =
      sidecar::load_state(app_.data_folder)->audio_device_preference.with_locked([](auto& p) { return p; });
  EXPECT_EQ(saved.microphone_device_id, std::optional<std::string>("stand-in-headset"));
  EXPECT_FALSE(saved.bypass_echo_cancellation);
  sidecar_->audio_device_preference.with_locked([&](auto& p) { p = saved; });

  // Launched from a thread that ends at once, as restarts are: the service is bound to its parent's
  // life, not to that thread's.
  Result<bool> launched = false;
  std::thread([&] { launched = launch(); }).join();
  ASSERT_EQ(launched, Result<bool>(true));
  const auto first = pid();
  EXPECT_EQ(launch(), Result<bool>(false));  // a healthy process is left alone
  EXPECT_EQ(pid(), first);

  ASSERT_TRUE(wait_ready());
  ASSERT_TRUE(wait_for(
      [](const auto& s) { return s.audio_device_id == std::optional<std::string>("stand-in-headset"); }));
  const auto seen = states();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front()["phase"], "loading");
  ASSERT_TRUE(eventually([&] { return states().back()["label"] == "Ready"; }));
  EXPECT_EQ(states().back()["phase"], "ready");

  ASSERT_TRUE(eventually([&] {
    shell_.drain();
    const auto* status = tray_item(tray::kStatusItem);
    return status && status->text == "Ready — not listening";
  }));
  EXPECT_TRUE(tray_item(tray::kListenItem)->enabled);
}

TEST_F(ProcessTest, TheServiceInheritsNothingButItsStandardStreams) {
  // A descriptor the application holds without close-on-exec, as a connection the web server accepted
  // may be: were the service to inherit it, closing it here would never end the connection.
  int leaky[2];
  ASSERT_EQ(::pipe(leaky), 0);
  const auto link_of = [](const std::filesystem::path& fd) {
    std::error_code ignored;
    return std::filesystem::read_symlink(fd, ignored).string();
  };
  const std::string pipe_name = link_of("/proc/self/fd/" + std::to_string(leaky[0]));
  ASSERT_TRUE(pipe_name.starts_with("pipe:")) << pipe_name;
  ASSERT_EQ(launch(), Result<bool>(true));
  ASSERT_TRUE(wait_ready());
  std::vector<std::string> inherited;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(*pid()) + "/fd", ignored)) {
    if (link_of(entry.path()) == pipe_name) inherited.push_back(entry.path().filename().string());
  }
  ::close(leaky[0]);
  ::close(leaky[1]);
  EXPECT_TRUE(inherited.empty()) << ::testing::PrintToString(inherited);
}

// The service is given an explicit set of variables: its own, its knobs and what a capture process needs
// of the desktop session; no secret reaches it, whatever its name.
TEST_F(ProcessTest, ServiceEnvironment) {
  const std::vector<std::pair<std::string, std::string>> secrets = {
      {"HF_TOKEN", "hf_secret"},
      {"HUGGING_FACE_HUB_TOKEN", "hf_secret"},
      {"CORVALUNE_GOOGLE_CLIENT_SECRET", "google_secret"},
      {"CORVALUNE_SLACK_CLIENT_SECRET", "slack_secret"},
      {"OPENAI_API_KEY", "sk-secret"},
      {"AWS_SECRET_ACCESS_KEY", "aws-secret"},
      {"github_token", "ghp-secret"},
      {"DB_PASSWD", "db-secret"},
      {"MY_SECRET_VALUE", "my-secret"},
      {"NPM_CONFIG__AUTH", "npm-secret"},
      {"SSH_AUTH_SOCK", "/tmp/ssh-secret/agent.1"},
  };
  for (const auto& [name, value] : secrets) app_.environment.set(name, value);
  app_.environment.set("CORVALUNE_TRANSCRIPTION_PIPELINE", "full");
  app_.environment.set("CORVALUNE_DEBUG_AUDIO", "1");
  app_.environment.set("CORVALUNE_CAPTURE_SPEED", "1");
  app_.environment.set("LC_TIME", "en_GB.UTF-8");
  app_.environment.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus");
  ASSERT_EQ(launch(), Result<bool>(true));
  auto env = child_environment();
  ASSERT_FALSE(env.empty()) << "the service's environment was never read";
  EXPECT_TRUE(env.contains("CORVALUNE_DATA_DIR=" + temp_.path().string()));
  EXPECT_TRUE(env.contains("HF_ENDPOINT=https://huggingface.co"));
  EXPECT_TRUE(env.contains("CORVALUNE_DEBUG_AUDIO=0"));
  EXPECT_TRUE(env.contains("CORVALUNE_CAPTURE_SPEED=1"));  // the service's own knobs still reach it
  EXPECT_TRUE(env.contains("LC_TIME=en_GB.UTF-8"));
  EXPECT_TRUE(env.contains("DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus"));
  for (const auto& entry : env) {
    EXPECT_EQ(entry.find("secret"), std::string::npos) << entry;
    for (const auto& secret : secrets) EXPECT_FALSE(entry.starts_with(secret.first + "=")) << entry;
    EXPECT_FALSE(entry.starts_with("CORVALUNE_TRANSCRIPTION_PIPELINE=")) << entry;
  }

  // A pipeline choice reaches the next process, which is given the same set.
  ASSERT_TRUE(wait_ready());
  const auto first = pid();
  sidecar_->pipeline_override.with_locked([](auto& p) { p = sidecar::PipelineChoice::nemotron_light; });
  ASSERT_TRUE(
      sidecar::restart_audio_setup(*sidecar_, view_of<sidecar::kServicesModule>(app_).capture, state_));
  env = child_environment(first);
  ASSERT_FALSE(env.empty()) << "the restarted service's environment was never read";
  EXPECT_TRUE(env.contains("CORVALUNE_TRANSCRIPTION_PIPELINE=nemotron-light"));
  for (const auto& entry : env) EXPECT_EQ(entry.find("secret"), std::string::npos) << entry;
}

TEST_F(ProcessTest, QuickExitsRestartThreeTimesThenTheServiceStaysDown) {
  app_.environment.set("CORVALUNE_CAPTURE_CRASH_AFTER", "2");
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(launch(), Result<bool>(true));
  ASSERT_TRUE(wait_for([](const auto& s) {
    return s.error == std::optional<std::string>("The capture service keeps stopping.");
  }));
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("[corvalune] capture service exited after "), std::string::npos) << logged;
  EXPECT_NE(logged.find("s; restarting (1/3) in 0.01s\n"), std::string::npos) << logged;
  EXPECT_NE(logged.find("restarting (3/3) in 0.08s"), std::string::npos);
  EXPECT_EQ(logged.find("(4/3)"), std::string::npos);

  std::vector<std::string> restarts;
  for (const auto& label : labels()) {
    // An event of the new process may come before its first state; the label then shows twice.
    if (label.starts_with("Capture service stopped") && (restarts.empty() || restarts.back() != label)) {
      restarts.push_back(label);
    }
  }
  EXPECT_EQ(restarts, (std::vector<std::string>{"Capture service stopped — restarting (1/3)…",
                                                "Capture service stopped — restarting (2/3)…",
                                                "Capture service stopped — restarting (3/3)…"}));
  EXPECT_EQ(state_->snapshot().phase, Phase::error);
  EXPECT_EQ(sidecar_->restart_attempts.load(), 3u);

  // The exit log holds the last exit with the service's last stderr lines.
  const std::string log = read_file(temp_ / "diagnostics" / "capture-service-latest.log");
  EXPECT_TRUE(log.starts_with("capture service exited after ")) << log;
  EXPECT_NE(log.find("\nstatus: exit status: 1\nstderr tail:\n"), std::string::npos) << log;
  EXPECT_NE(log.find("crashing on purpose after 2 output lines"), std::string::npos) << log;

  // The user's retry starts afresh.
  app_.environment.unset("CORVALUNE_CAPTURE_CRASH_AFTER");
  ASSERT_TRUE(
      sidecar::restart_audio_setup(*sidecar_, view_of<sidecar::kServicesModule>(app_).capture, state_));
  EXPECT_EQ(sidecar_->restart_attempts.load(), 0u);
  EXPECT_FALSE(sidecar_->stopped.load());
  ASSERT_TRUE(wait_ready());
  EXPECT_FALSE(state_->snapshot().error);
}

TEST_F(ProcessTest, StopDuringTheRestartDelayCancelsTheRestart) {
  sidecar_->timings.restart_delays[0] = std::chrono::seconds(30);
  app_.environment.set("CORVALUNE_CAPTURE_CRASH_AFTER", "1");
  ASSERT_EQ(launch(), Result<bool>(true));
  ASSERT_TRUE(wait_for([](const auto& s) { return s.restart_attempt == 1; }));
  sidecar_->stop();  // joins the waiting reader, which must not start anything
  EXPECT_FALSE(pid());
  EXPECT_EQ(sidecar_->restart_attempts.load(), 1u);
  EXPECT_EQ(launch(), Result<bool>(false));  // stopped stays set
}

TEST_F(ProcessTest, WritingToAnExitedServiceReportsItsStatus) {
  EXPECT_EQ(sidecar::write_command(*sidecar_, "{}"),
            Result<void>(fail(uncoded, "The capture service is not running.")));
  sidecar_->timings.restart_delays[0] = std::chrono::seconds(30);
  app_.environment.set("CORVALUNE_CAPTURE_CRASH_AFTER", "0");
  app_.environment.set("CORVALUNE_CAPTURE_CRASH_CODE", "3");
  ASSERT_EQ(launch(), Result<bool>(true));
  const auto exited = fail(uncoded, "The capture service exited with exit status: 3.");
  ASSERT_TRUE(eventually([&] { return sidecar::write_command(*sidecar_, "{}") == Result<void>(exited); }));
  EXPECT_EQ(sidecar::send_command(*sidecar_, nlohmann::json{{"command", "audio_devices"}}),
            Result<void>(exited));
}

// A service that takes `listen` and says nothing: the start fails after the confirmation time with its own
// text, and a start in that error state is refused with the error, never with the "Ready" label.
TEST_F(ProcessTest, AStartTheServiceNeverConfirmsEndsInTheErrorState) {
  app_.environment.set("CORVALUNE_CAPTURE_HANG", "1");
  sidecar_->timings.listen_confirm = std::chrono::milliseconds(300);
  ASSERT_EQ(launch(), Result<bool>(true));
  ASSERT_TRUE(wait_ready());
  const auto started =
      sidecar::start_listening(view_of<sidecar::kServicesModule>(app_).capture, *state_, *sidecar_);
  ASSERT_TRUE(started && *started);
  ASSERT_TRUE(wait_for([](const auto& s) { return s.phase == Phase::error; }, std::chrono::seconds(5)));
  const std::string not_confirmed(sidecar::listening_text::kListenNotConfirmed);
  const auto s = state_->snapshot();
  EXPECT_EQ(s.error, std::optional<std::string>(not_confirmed));
  EXPECT_FALSE(sidecar_->recording_active.load());
  const auto refused =
      sidecar::start_listening(view_of<sidecar::kServicesModule>(app_).capture, *state_, *sidecar_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), not_confirmed);
  EXPECT_EQ(refused.error().code, detected_meetings::StartRefusal::other);
}

TEST_F(ProcessTest, ServiceLostDuringARecordingClosesItWithoutRestart) {
  use_scenario(
      {R"({"after_ms":0,"event":{"event":"utterance","id":"u1","index":0,"text":"Scripted line before the loss.","source":"system","start_ms":0,"end_ms":900}})",
       R"({"after_ms":200,"control":"signal","signal":"SIGSEGV"})"});
  ASSERT_EQ(launch(), Result<bool>(true));
  ASSERT_TRUE(wait_ready());
  ASSERT_TRUE(listen());
  ASSERT_TRUE(wait_for([](const auto& s) { return s.phase == Phase::error; }));
  const auto s = state_->snapshot();
  EXPECT_EQ(s.error, std::optional<std::string>(std::string(sidecar::kRecordingLostText)));
  EXPECT_EQ(s.label, sidecar::kRecordingLostText);
  EXPECT_TRUE(s.recording_failed);
  EXPECT_FALSE(sidecar_->recording_active.load());
  EXPECT_EQ(sidecar_->restart_attempts.load(), 0u);

  // The recording the live line created is closed and announced as saved.
  ASSERT_TRUE(eventually([&] { return sidecar_->recordings_settled() > 0; }));
  EXPECT_FALSE(store_->recording_in_progress());
  EXPECT_EQ(count("SELECT count(*) FROM sessions WHERE ended_at IS NOT NULL"), 1);
  bool saved = false;
  for (const auto& emitted : shell_.emitted()) saved |= emitted.event == "corvalune://recording-saved";
  EXPECT_TRUE(saved);
  const std::string log = read_file(temp_ / "diagnostics" / "capture-service-latest.log");
  EXPECT_NE(log.find("status: signal: 11 (SIGSEGV)"), std::string::npos) << log;
}

TEST_F(ProcessTest, ServiceLostDuringAnImportRemovesTheEmptyRecording) {
  const auto audio = temp_ / "call.wav";
  std::ofstream(audio) << "not really audio";
  std::ofstream(temp_ / "call.wav.scenario.jsonl") << R"({"after_ms":50,"control":"exit","code":4})" << '\n';
  ASSERT_EQ(launch(), Result<bool>(true));
  ASSERT_TRUE(wait_ready());
  sidecar::AudioImportRequest request;
  request.path = audio;
  request.display_title = "call";
  request.title = "call";
  auto id = sidecar::start_audio_import(view_of<sidecar::kServicesModule>(app_).capture, request);
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(wait_for([](const auto& s) { return s.audio_import && s.audio_import->stage == "failed"; }));
  ASSERT_TRUE(eventually([&] { return sidecar_->recordings_settled() > 0; }));
  const auto s = state_->snapshot();
  EXPECT_EQ(s.audio_import->error, std::optional<std::string>(std::string(sidecar::kImportLostText)));
  EXPECT_FALSE(s.recording_failed);
  EXPECT_EQ(count("SELECT count(*) FROM sessions WHERE id = " + std::to_string(*id)), 0);
  EXPECT_EQ(sidecar_->restart_attempts.load(), 0u);
}

// A figure of this process's /proc/self/status ("VmRSS:", "VmHWM:"), in kB; 0 when it is not there.
double status_kb(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::stod(line.substr(field.size()));
  }
  return 0;
}

// The resident set before any test ran; a later sample is larger (tests grow the process far more than the
// allocator gives back), and the halving below leaves room for what it does give back.
const double resident_at_start_kb = status_kb("VmRSS:");

TEST_F(ProcessTest, LiveMetricsReportTheApplicationsOwnMemory) {
  ASSERT_EQ(launch(), Result<bool>(true));  // the stand-in's demo meeting reports metrics while listening
  ASSERT_TRUE(wait_ready());
  ASSERT_TRUE(listen());
  ASSERT_TRUE(wait_for([](const auto& s) { return s.metrics.engine_rss_mb > 0; }));
  const auto metrics = state_->snapshot().metrics;
  // The figure is a sample of this process's resident set kept for a while, maybe taken by an earlier test
  // of this process, so it is compared with the least and the most this process has held, not with its
  // resident set now (which grows a lot between tests under the thread sanitizer).
  const double peak_kb = status_kb("VmHWM:");
  ASSERT_GT(resident_at_start_kb, 0);
  ASSERT_GT(peak_kb, 0);
  EXPECT_GT(metrics.host_rss_mb, resident_at_start_kb / 1024 / 2);
  EXPECT_LE(metrics.host_rss_mb, peak_kb / 1024 * 1.05);
  EXPECT_NE(metrics.host_rss_mb, metrics.engine_rss_mb);
}

}  // namespace
}  // namespace corvalune::testing
