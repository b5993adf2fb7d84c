#pragma once
// The application of tests/app/app_fixture.h (in-memory shell, real store) with the capture service
// bridge registered as start-up registers it, the tray built, and the real capture-service stand-in as
// the component. Waits are shortened so restarts take milliseconds.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_fixture.h"
#include "sidecar/component.h"
#include "sidecar/process.h"
#include "sidecar/protocol.h"
#include "sidecar/service_lifecycle.h"
#include "sidecar/state.h"
#include "support/module_view.h"
#include "support/wait.h"
#include "tray/tray.h"

namespace corvalune::testing {

inline const std::filesystem::path kStandIn = CORVALUNE_SIDECAR_BINARY;

class SidecarFixture : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    // The stand-in plays its scripted delays twenty times faster.
    app_.environment.set("CORVALUNE_CAPTURE_SPEED", "20");
    auto built = tray::build(shell_, ui_language::is_chinese(app_.ui_language));
    ASSERT_TRUE(built);
    ASSERT_TRUE(app_.tray.set(*built));
    sidecar::register_capture_service(view_of<sidecar::kServicesModule>(app_).capture);
    sidecar_ = app_.sidecar.get();
    state_ = app_.capture_state.get();
    ASSERT_TRUE(sidecar_ && state_);
    sidecar_->executable_override = kStandIn;
    sidecar_->timings.restart_delays = {std::chrono::milliseconds(10), std::chrono::milliseconds(30),
                                        std::chrono::milliseconds(80)};
  }

  void TearDown() override {
    if (sidecar_) sidecar_->stop();
    AppFixture::TearDown();
  }

  Result<bool> launch() {
    return sidecar::launch(*sidecar_, view_of<sidecar::kServicesModule>(app_).capture, state_);
  }

  // Every "corvalune://state" payload emitted so far, oldest first.
  std::vector<nlohmann::json> states() const {
    std::vector<nlohmann::json> out;
    for (const auto& emitted : shell_.emitted()) {
      if (emitted.event == "corvalune://state") out.push_back(nlohmann::json::parse(emitted.payload));
    }
    return out;
  }

  // Waits until the recording state itself satisfies `done`.
  bool wait_for(const std::function<bool(const sidecar::CaptureStateRecord&)>& done,
                std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    return eventually([&] { return done(state_->snapshot()); }, deadline);
  }

  bool wait_ready() {
    return wait_for([](const auto& s) { return sidecar::CaptureState::is_idle_ready(s); });
  }

  // Writes `listen` as the listening control does (the recording is then active).
  Result<void> listen() {
    sidecar_->recording_active.store(true);
    return sidecar::write_command(
        *sidecar_, R"({"command":"listen","hotwords":[],"language_guide":[],"save_audio":false})");
  }

  // A scenario file for the stand-in; each entry one JSON line.
  void use_scenario(const std::vector<std::string>& entries) {
    const auto path = temp_ / "scenario.jsonl";
    std::ofstream file(path);
    for (const auto& entry : entries) file << entry << '\n';
    app_.environment.set("CORVALUNE_CAPTURE_SCENARIO", path.c_str());
  }

  std::string read_file(const std::filesystem::path& path) const {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }

  std::shared_ptr<sidecar::Sidecar> sidecar_;
  std::shared_ptr<sidecar::CaptureState> state_;
};

}  // namespace corvalune::testing
