#pragma once
// The application with the capture service bridge and the real stand-in process (tests/sidecar's
// fixture), plus the recording commands and the saved-recording commands installed in its dispatcher,
// so a whole recording runs through the commands a page calls.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recordings/commands.h"
#include "recordings/component.h"
#include "sidecar/component.h"
#include "sidecar/event_end.h"
#include "sidecar/recording_control_commands.h"
#include "sidecar/sidecar_fixture.h"
#include "support/module_view.h"

namespace corvalune::testing {

class LifecycleFixture : public SidecarFixture {
 protected:
  void SetUp() override {
    SidecarFixture::SetUp();
    auto dispatcher = app_.dispatcher;
    ASSERT_TRUE(dispatcher);
    ASSERT_TRUE(sidecar::install_recording_control_commands(*dispatcher,
                                                            view_of<sidecar::kServicesModule>(app_).capture));
    ASSERT_TRUE(recordings::install_recording_commands(*dispatcher, view_of<recordings::kModule>(app_)));
  }

  // Launches the stand-in and waits until listening may start.
  void start_service() {
    auto launched = launch();
    ASSERT_TRUE(launched) << launched.error();
    ASSERT_TRUE(wait_ready());
  }

  // The engines ready without a service behind them (for the checks before anything is written).
  void fake_ready() {
    state_->with_record([](sidecar::CaptureStateRecord& s) {
      s.phase = sidecar::Phase::ready;
      s.diarization_state = "ready";
      s.speaker_profiles_state = "ready";
    });
  }

  // The ids announced with "corvalune://recording-saved", in order.
  std::vector<std::int64_t> saved_ids() const {
    std::vector<std::int64_t> ids;
    for (const auto& emitted : shell_.emitted()) {
      if (emitted.event == sidecar::kRecordingSavedEvent) ids.push_back(std::stoll(emitted.payload));
    }
    return ids;
  }

  std::optional<nlohmann::json> last_state() const {
    auto all = states();
    if (all.empty()) return std::nullopt;
    return all.back();
  }

  store::Connection db() const { return open_plain(temp_.path() / "corvalune.db"); }
  std::int64_t int_of(const std::string& sql) const {
    auto connection = db();
    return query_int(connection, sql);
  }
  std::vector<std::string> texts_of(const std::string& sql) const {
    auto connection = db();
    return query_texts(connection, sql);
  }

  // A silent mono 16-bit WAV file of `millis` milliseconds at 8 kHz.
  std::filesystem::path write_wav(const std::string& name, std::uint32_t millis) const {
    const std::filesystem::path path = temp_ / name;
    const std::uint32_t samples = millis * 8;
    const std::uint32_t data_bytes = samples * 2;
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) {
      for (int i = 0; i < 4; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    auto u16 = [&](std::uint16_t v) {
      out.put(static_cast<char>(v & 0xFF));
      out.put(static_cast<char>(v >> 8));
    };
    out << "RIFF";
    u32(36 + data_bytes);
    out << "WAVEfmt ";
    u32(16);
    u16(1);
    u16(1);
    u32(8000);
    u32(16000);
    u16(2);
    u16(16);
    out << "data";
    u32(data_bytes);
    for (std::uint32_t i = 0; i < samples; ++i) u16(0);
    return path;
  }

  // A scenario that the stand-in plays when it transcribes `audio`.
  void import_scenario(const std::filesystem::path& audio, const std::vector<std::string>& entries) const {
    std::ofstream file(audio.string() + ".scenario.jsonl");
    for (const auto& entry : entries) file << entry << '\n';
  }
};

}  // namespace corvalune::testing
