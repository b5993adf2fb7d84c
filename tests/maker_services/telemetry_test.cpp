// Telemetry against a fake telemetry service: only allow-listed events leave the process, every kind
// arrives as built, nothing derived from meeting text is sent, and the diagnostics batch keeps its
// hourly limit on a test clock. The device profile from fixture files.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/clock.h"
#include "base/environment.h"
#include "support/fake_maker_service.h"
#include "support/temp_dir.h"
#include "telemetry/device_profile.h"
#include "telemetry/events.h"
#include "telemetry/manager.h"

namespace corvalune::testing {
namespace {

constexpr std::string_view kPath = "/v1/corvalune/telemetry";

nlohmann::json with(nlohmann::json base, const nlohmann::json& extra) {
  for (const auto& [key, value] : extra.items()) base[key] = value;
  return base;
}

TEST(TelemetryAllowList, RequiredAndOptionalPropertiesOnly) {
  const auto base = telemetry::base_properties();
  EXPECT_TRUE(telemetry::is_allowed_event("app_opened", base));
  EXPECT_TRUE(telemetry::is_allowed_event("app_opened", with(base, {{"gpu", "x"}, {"memoryGb", 16}})));
  EXPECT_FALSE(telemetry::is_allowed_event("app_opened", with(base, {{"title", "Weekly sync"}})));
  EXPECT_FALSE(telemetry::is_allowed_event("app_opened", {{"platform", "linux"}}));
  EXPECT_FALSE(telemetry::is_allowed_event("app_closed", base));
  EXPECT_FALSE(telemetry::is_allowed_event("app_opened", nlohmann::json::array()));
  EXPECT_TRUE(telemetry::is_allowed_event("ask_started", with(base, {{"askModel", "off"}, {"retrieval", "r"}})));
  EXPECT_FALSE(telemetry::is_allowed_event("ask_started", with(base, {{"askModel", "off"}})));
}

TEST(TelemetryBuckets, EdgesFallIntoTheUpperBucket) {
  EXPECT_EQ(telemetry::listen_duration_bucket(299), "under_5m");
  EXPECT_EQ(telemetry::listen_duration_bucket(300), "5_to_15m");
  EXPECT_EQ(telemetry::listen_duration_bucket(7200), "over_2h");
  EXPECT_EQ(telemetry::throughput_bucket(0.5), "0_5_to_1x");
  EXPECT_EQ(telemetry::memory_bucket(1024), "1_to_2gb");
  EXPECT_EQ(telemetry::latency_bucket(10000), "over_10s");
  EXPECT_EQ(telemetry::duration_bucket_index(4.9), 0);
  EXPECT_EQ(telemetry::duration_bucket_index(900), 5);
}

class TelemetryService : public ::testing::Test {
 protected:
  std::vector<nlohmann::json> events(std::size_t count, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    std::vector<nlohmann::json> parsed;
    for (const auto& request : fake_.wait_for(std::string(kPath), count, wait)) {
      parsed.push_back(nlohmann::json::parse(request.body));
    }
    return parsed;
  }

  FakeMakerService fake_;
  const base::Environment environment_ = [this] {
    base::Environment environment;
    environment.set("CORVALUNE_TELEMETRY_BASE_URL", fake_.base_url());
    return environment;
  }();
  base::ManualClock clock_{1'780'000'000'000};
  base::ScopedClockOverride clock_override_{clock_};
};

TEST_F(TelemetryService, EveryKindThatLeavesPassesTheAllowList) {
  // The two diagnostics counted below must land in one batch: the delay is far longer than the steps
  // between them take on a loaded machine (at 20 ms they were once sent apart).
  telemetry::TelemetryManager manager(environment_, {.flush_delay = std::chrono::seconds(2)});
  // Nothing is counted, built or sent before start-up switches telemetry on.
  manager.record_app_opened(nullptr);
  manager.record_models_ready(true);
  manager.count_diagnostic(4, telemetry::kNoSlot, 0);
  manager.enable();

  manager.set_pipeline_info({"cpu", "full", std::nullopt});
  manager.record_app_opened(nullptr);
  manager.record_app_opened(nullptr);  // once per run
  manager.record_models_ready(true);
  manager.record_models_ready(false);  // once per run
  manager.record_listen_stopped(true, false, false);  // a stop without a start sends nothing
  manager.record_listen_started(true, false);
  manager.record_listen_started(true, false);  // the same recording
  manager.record_metrics({.asr_ms = 700, .worst_asr_ms = 12000, .final_queue_ms = 0, .preview_first_token_ms = 300,
                          .final_throughput_xrt = 0.5, .rss_mb = 1024});
  clock_.advance(std::chrono::seconds(301));
  manager.record_listen_stopped(true, true, false);
  auto ask = telemetry::base_properties();
  ask["askModel"] = "off";
  ask["retrieval"] = "iresearch_embeddinggemma_v1";
  manager.send_event("ask_started", ask);
  manager.send_event("ask_finished", with(ask, {{"durationBucket", "under_10s"}, {"outcome", "answered"}}));
  manager.record_capture_startup_failure(with(telemetry::base_properties(),
                                              {{"stage", "spawn"}, {"reason", "spawn_failed"}, {"protocol", 2},
                                               {"hostTerminated", false}, {"diagnosticCode", "executable_missing"},
                                               {"startupMs", 3}}));
  manager.count_diagnostic(4, telemetry::kNoSlot, 0);
  manager.count_diagnostic(telemetry::kDurationKind, 6, 2);
  // An event with a property outside its lists never leaves.
  manager.send_event("models_ready", with(telemetry::pipeline_bundle_properties(true), {{"transcript", "hello"}}));

  const auto sent = events(8);
  ASSERT_EQ(sent.size(), 8u);
  std::map<std::string, nlohmann::json> by_kind;
  for (const auto& event : sent) {
    ASSERT_EQ(event.size(), 2u);
    const std::string kind = event["kind"];
    EXPECT_TRUE(telemetry::is_allowed_event(kind, event["properties"])) << event.dump();
    EXPECT_FALSE(by_kind.contains(kind)) << "sent twice: " << kind;
    by_kind[kind] = event["properties"];
  }
  EXPECT_EQ(by_kind.size(), 8u);
  EXPECT_EQ(by_kind["models_ready"]["executionProvider"], "cpu");
  EXPECT_FALSE(by_kind["models_ready"].contains("transcript"));
  const auto stopped = by_kind["listen_stopped"];
  EXPECT_EQ(stopped["durationBucket"], "5_to_15m");
  EXPECT_EQ(stopped["outcome"], "failed");
  EXPECT_EQ(stopped["language"], "unknown");
  EXPECT_EQ(stopped["asrLatencyBucket"], "500ms_to_1s");
  EXPECT_EQ(stopped["asrLatencyWorstBucket"], "over_10s");
  EXPECT_EQ(stopped["finalThroughputFloorBucket"], "0_5_to_1x");
  EXPECT_EQ(stopped["memoryPeakBucket"], "1_to_2gb");
  EXPECT_FALSE(stopped.contains("finalQueueWorstBucket"));
  EXPECT_EQ(by_kind["diagnostics_batch"]["items"],
            nlohmann::json::parse(R"([{"code":"runtime_failed","component":"capture","count":1,"type":"error"},
                                      {"durationBucket":"30_to_120s","mode":"local_ai","type":"model_download"}])"));
  // The problem report keeps the failure with its time.
  EXPECT_EQ(manager.last_capture_problem().value()["occurredAt"], "2026-05-28T20:31:41+00:00");
  // Nothing more arrives (the refused event, the repeated once-per-run ones).
  manager.stop();
  EXPECT_EQ(fake_.requests().size(), 8u);
}

TEST_F(TelemetryService, TheDiagnosticsBatchKeepsItsHourlyLimit) {
  telemetry::TelemetryManager manager(environment_, {.flush_delay = std::chrono::milliseconds(20)});
  manager.enable();
  // Twenty-five occurrences before one flush: one item counting 20.
  for (int i = 0; i < 25; ++i) manager.count_diagnostic(4, telemetry::kNoSlot, 0);
  auto sent = events(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["properties"]["items"][0]["count"], 20);

  // A duration with no slot changes nothing and starts no flush.
  manager.count_diagnostic(telemetry::kDurationKind, telemetry::kNoSlot, 1);
  // Nineteen more batches fill the window.
  for (std::size_t batch = 2; batch <= 20; ++batch) {
    clock_.advance(std::chrono::seconds(60));
    manager.count_diagnostic(1, telemetry::kNoSlot, 0);
    ASSERT_EQ(events(batch).size(), batch);
  }
  // The twenty-first in the same hour is dropped.
  clock_.advance(std::chrono::seconds(60));
  manager.count_diagnostic(1, telemetry::kNoSlot, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(fake_.requests().size(), 20u);
  EXPECT_EQ(manager.batch_snapshot()->counts[1], 0);

  // An hour after the window began, the next occurrence opens a new window and is sent.
  clock_.advance(std::chrono::seconds(3600 - 20 * 60));
  manager.count_diagnostic(2, telemetry::kNoSlot, 0);
  sent = events(21);
  ASSERT_EQ(sent.size(), 21u);
  EXPECT_EQ(sent.back()["properties"]["items"][0]["code"], "download_failed");
}

TEST(TelemetryBuild, WithoutATelemetryAddressNothingIsSent) {
  FakeMakerService fake;
  base::Environment no_telemetry;
  no_telemetry.set("CORVALUNE_TELEMETRY_BASE_URL", "");
  telemetry::TelemetryManager manager(no_telemetry);
  manager.enable();
  manager.record_app_opened(nullptr);
  manager.stop();
  EXPECT_TRUE(fake.requests().empty());
}

TEST(DeviceProfile, FactsAreReadAndSanitised) {
  TempDir dir;
  auto write = [&](const char* name, const std::string& text) { std::ofstream(dir / name) << text; };
  write("os-release", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  write("cpuinfo", "processor\t: 0\nmodel name\t: Intel(R) Core(TM) i7 @ 2.0GHz\n\nprocessor\t: 1\nmodel name\t: x\n");
  write("meminfo", "MemTotal:       16777216 kB\nMemFree: 1 kB\n");
  std::filesystem::create_symlink("/usr/share/zoneinfo/America/Argentina/Buenos_Aires", dir / "localtime");
  telemetry::DeviceSources sources{dir / "os-release", dir / "cpuinfo", dir / "meminfo", dir / "localtime",
                                   "x86_64", "en_US.UTF-8;x=" + std::string(80, 'a')};
  const auto profile = telemetry::device_profile_from(sources);
  EXPECT_EQ(profile["osVersion"], "Debian GNULinux 12 (bookworm)");
  EXPECT_EQ(profile["deviceModel"], "x86_64");
  EXPECT_EQ(profile["cpu"], "Intel(R) Core(TM) i7 @ 2.0GHz");
  EXPECT_EQ(profile["cpuCores"], 2);
  EXPECT_EQ(profile["memoryGb"], 16);
  EXPECT_EQ(profile["locale"], ("en_US.UTF-8x" + std::string(80, 'a')).substr(0, 64));
  EXPECT_EQ(profile["timeZone"], "America/Argentina/Buenos_Aires");

  // Without a locale of its own the profile takes the first of LC_ALL, LC_MESSAGES and LANG with a value.
  base::Environment environment;
  environment.set("LC_ALL", "");
  environment.set("LANG", "en_GB.UTF-8");
  EXPECT_EQ(telemetry::environment_locale(environment), "en_GB.UTF-8");
  environment.set("LC_MESSAGES", "de_DE");
  EXPECT_EQ(telemetry::environment_locale(environment), "de_DE");
  EXPECT_EQ(telemetry::environment_locale(base::Environment{}), std::nullopt);

  write("meminfo", "MemTotal: 16777215 kB\n");
  EXPECT_EQ(telemetry::device_profile_from(sources)["memoryGb"], 15);
  EXPECT_EQ(telemetry::time_zone_from_link("/etc/U T C"), "/etc/UTC");
  // A missing source leaves its facts out.
  sources.cpuinfo = dir / "missing";
  EXPECT_FALSE(telemetry::device_profile_from(sources).contains("cpu"));
}

}  // namespace
}  // namespace corvalune::testing
