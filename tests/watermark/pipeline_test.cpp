// The whole watermark path on this machine: the application's commands and refresh loop, the real
// library, and the real camera program on its simulator. Frames go in as a fixed pattern and come out in
// the simulator's output file; the badge's corner is compared with a frame taken without the mark.

#include <atomic>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include "app/app_fixture.h"
#include "devices.h"
#include "support/wait.h"
#include "watermark/commands.h"
#include "watermark/installation.h"
#include "watermark/state.h"

extern char** environ;

namespace corvalune::testing {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view kCamera = "corvalune-watermark:simulated-0";

std::string read_frame(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Pixels of the bottom-right corner (where the badge goes) that differ from the reference frame.
int corner_difference(const std::string& frame, const std::string& reference) {
  if (frame.size() != 1280u * 720 * 4 || reference.size() != frame.size()) return -1;
  int differing = 0;
  for (int y = 662; y < 700; ++y) {
    for (int x = 1000; x < 1260; ++x) {
      const std::size_t at = (static_cast<std::size_t>(y) * 1280 + x) * 4;
      if (frame.compare(at, 3, reference, at, 3) != 0) ++differing;
    }
  }
  return differing;
}

class WatermarkPipelineTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    services_.state.set(state_);
    auto dispatcher = std::make_shared<lib::Dispatcher>(runtime_);
    ASSERT_TRUE(lib::install_shell_commands(*dispatcher, app_));
    ASSERT_TRUE(watermark::install_watermark_commands(*dispatcher, services_));
    app_.dispatcher = dispatcher;
  }
  void TearDown() override {
    loop_.reset();
    AppFixture::TearDown();
  }
  Json ok_call(const std::string& name, const std::string& args = "{}") {
    const auto answer = call(name, args);
    EXPECT_TRUE(answer.ok) << name << ": " << answer.text;
    return answer.ok ? Json::parse(answer.text) : Json();
  }
  fs::path output() const { return camera::simulated_output_path(installation_.simulator(), "simulated-0"); }
  bool marked() { return corner_difference(read_frame(output()), reference_) > 2000; }
  bool plain() { return corner_difference(read_frame(output()), reference_) == 0; }

  Installation installation_;
  std::atomic<bool> recording_{false};
  std::shared_ptr<watermark::WatermarkState> state_ = std::make_shared<watermark::WatermarkState>(false);
  watermark::Services services_{.shell = app_.shell,
                                .store = app_.store,
                                .ui_language = app_.ui_language,
                                .is_recording = [this] { return recording_.load(); },
                                .resource_dir = [this] { return installation_.bundle(); }};
  std::unique_ptr<watermark::RefreshLoop> loop_;
  std::string reference_;
};

TEST_F(WatermarkPipelineTest, TheMarkFollowsTheRecordingAndVanishesWhenTheApplicationStops) {
  // Set up: the library places and starts the camera; the next status finds it ready.
  EXPECT_EQ(ok_call("setup_watermark")["status"], "installing");
  ASSERT_TRUE(eventually([&] { return ok_call("watermark_state")["status"] == "ready"; }));
  const Json enabled = ok_call("set_watermark_enabled", R"({"enabled":true})");
  ASSERT_EQ(enabled["enabled"], true);
  ASSERT_EQ(enabled["cameras"].size(), 1u);
  EXPECT_EQ(enabled["cameras"][0]["id"], kCamera);

  // A meeting application opens the virtual camera.
  ASSERT_TRUE(
      camera_shared::ask_camera(installation_.socket(), Json{{"op", "start"}, {"uid", kCamera}}.dump()));
  ASSERT_TRUE(eventually([&] { return read_frame(output()).size() == 1280u * 720 * 4; }));
  loop_ = std::make_unique<watermark::RefreshLoop>(services_, std::chrono::milliseconds(100));
  // Not recording: the frames are the camera's picture alone.
  reference_ = read_frame(output());
  ASSERT_TRUE(eventually(
      [&] { return state_->data().with_locked([](auto& d) { return d.last_view.has_value(); }); }));
  EXPECT_TRUE(plain());

  recording_ = true;
  ASSERT_TRUE(eventually([&] { return marked(); }));
  EXPECT_TRUE(ok_call("watermark_state")["cameras"][0]["inUse"] == true);

  // The recording stops: the next refresh switches the mark off.
  recording_ = false;
  ASSERT_TRUE(eventually([&] { return plain(); }));

  // The application goes away while recording: nothing renews the last pulse, which lives two seconds,
  // so the mark goes (how soon on a loaded machine is not this test's business).
  recording_ = true;
  ASSERT_TRUE(eventually([&] { return marked(); }));
  loop_.reset();
  ASSERT_TRUE(eventually([&] { return plain(); }));
}

// The same path on real devices, where this machine has a V4L2 camera and v4l2loopback: the loopback
// device is read like any camera, and the badge is found where the drawing puts it (its orange dot).
TEST_F(WatermarkPipelineTest, TheMarkReachesTheLoopbackDevice) {
  if (!camera::v4l2_capture_devices_exist()) GTEST_SKIP() << "no V4L2 camera on this machine";
  auto backend = camera::make_v4l2_backend();
  std::vector<camera::PhysicalCamera> physical;
  for (auto& found : backend->discover()) {
    if (!found.is_virtual) physical.push_back(found);
  }
  const std::string loopback = physical.empty() ? "" : camera::v4l2_loopback_for(physical.front().unique_id);
  if (loopback.empty()) GTEST_SKIP() << "no v4l2loopback device for the camera";
  ::unsetenv("CORVALUNE_CAMERA_SIMULATOR");

  EXPECT_EQ(ok_call("setup_watermark")["status"], "installing");
  ASSERT_TRUE(eventually([&] { return ok_call("watermark_state")["status"] == "ready"; }));
  ASSERT_EQ(ok_call("set_watermark_enabled", R"({"enabled":true})")["enabled"], true);
  loop_ = std::make_unique<watermark::RefreshLoop>(services_, std::chrono::milliseconds(100));

  camera_shared::Frame blank = camera_shared::Frame::bgra(1280, 720);
  camera_shared::BadgeRect badge;
  ASSERT_TRUE(camera_shared::draw_watermark(blank, false, &badge));
  std::string error;
  auto reader = backend->open(camera::PhysicalCamera{"loopback@" + loopback, "", true}, error);
  ASSERT_TRUE(reader) << error;
  const auto dot_is_orange = [&] {
    auto frame = reader->next();
    if (!frame || frame->frame.width != 1280 || frame->frame.height != 720) return false;
    const std::uint8_t* p =
        &frame->frame.pixels[static_cast<std::size_t>(badge.top + 19) * frame->frame.stride +
                             static_cast<std::size_t>(badge.left + 16) * 4];
    return p[2] > 200 && p[1] > 60 && p[1] < 160 && p[0] < 90;
  };
  recording_ = true;
  EXPECT_TRUE(eventually(dot_is_orange));
  recording_ = false;
  EXPECT_TRUE(eventually([&] { return !dot_is_orange(); }));
  loop_.reset();
  ok_call("remove_watermark_camera");
}

// A program of this user that has not loaded the installed library cannot switch the mark on.
TEST_F(WatermarkPipelineTest, TheCameraRefusesPulsesFromOtherPrograms) {
  const fs::path other = installation_.root() / "other.so";
  fs::copy_file(installation_.bundle() / "libcorvalune_watermark.so", other);
  const std::string program = (installation_.bundle() / "CorvaluneCamera").string();
  std::vector<std::string> args = {program, "--library", other.string()};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  ASSERT_TRUE(eventually([&] {
    return camera_shared::ask_camera(installation_.socket(), R"({"op":"devices"})", 200).has_value();
  }));

  const Json view = ok_call("watermark_state");
  EXPECT_TRUE(view["cameras"].empty());
  const auto property =
      camera_shared::ask_camera(installation_.socket(), Json{{"op", "get"}, {"uid", kCamera}}.dump());
  ASSERT_TRUE(property);
  EXPECT_EQ(Json::parse(*property)["4cc_cvwm_glob_flag"], "{}");
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace
}  // namespace corvalune::testing
