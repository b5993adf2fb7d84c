#pragma once
// The one telemetry manager of the process: switched on by start-up, fed by the capture service bridge
// and the language model, and the keeper of the diagnostics batch and of the last capture-service start
// failure (which the problem report shows). Sending never delays the caller: each event is checked
// against the allow-list and handed to a short delivery thread that this manager owns and joins at exit.
// With no telemetry address in the build nothing leaves the process, but everything else runs.

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment_fwd.h"
#include "base/guarded.h"
#include "base/thread_group.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::telemetry {

// Capture metrics of the current recording.
struct RecordingMetrics {
  std::optional<std::chrono::steady_clock::time_point> last_sample;
  double latency_sum = 0;
  double worst_latency = 0;
  double worst_final_queue = 0;
  double worst_preview_first_token = 0;
  double throughput_floor = 0;  // 0: none yet
  double memory_peak = 0;
  std::uint32_t sample_count = 0;
};

// One "metrics" report of the capture service (absent figures are NaN).
struct MetricsReport {
  double asr_ms = 0;
  double worst_asr_ms = 0;
  double final_queue_ms = 0;
  double preview_first_token_ms = 0;
  double final_throughput_xrt = 0;
  double rss_mb = 0;
};

struct PipelineInfo {
  std::optional<std::string> execution_provider;
  std::optional<std::string> requested_pipeline;
  std::optional<std::string> pipeline_fallback;
};

struct DiagnosticsBatch {
  std::optional<std::chrono::steady_clock::time_point> window_start;
  bool pending = false;
  std::array<std::optional<int>, 7> durations{};
  std::array<std::uint8_t, 11> counts{};
  std::uint8_t batches_in_window = 0;
};

struct TelemetryTimings {
  // How long a flush waits for more occurrences before it sends the batch.
  std::chrono::milliseconds flush_delay{3000};
};

inline constexpr auto kBatchWindow = std::chrono::seconds(3600);
inline constexpr std::uint8_t kBatchesPerWindow = 20;
inline constexpr std::uint8_t kCountLimit = 20;
inline constexpr auto kMetricsSampleInterval = std::chrono::seconds(120);

// Posts one event to the telemetry service; the reply is not read. Nothing is sent when the build has no
// telemetry address.
void upload_event(const base::Environment& environment, std::string_view name,
                  const nlohmann::json& properties);

class TelemetryManager {
 public:
  // `environment` places the telemetry service (CORVALUNE_TELEMETRY_BASE_URL) and gives the locale.
  explicit TelemetryManager(base::Environment environment, TelemetryTimings timings = {});
  ~TelemetryManager();
  TelemetryManager(const TelemetryManager&) = delete;
  TelemetryManager& operator=(const TelemetryManager&) = delete;

  // Switched on once by start-up; nothing is counted, built or sent before.
  void enable() { enabled_.store(true, std::memory_order_release); }
  bool enabled() const { return enabled_.load(std::memory_order_acquire); }

  // Checks the event against the allow-list and hands it to a delivery thread; never fails.
  void send_event(std::string_view name, nlohmann::json properties);

  // "app_opened" once per run, with the device profile and the store's state.
  void record_app_opened(const store::StoreHandle* store);
  // "models_ready" once per run.
  void record_models_ready(bool full);
  // "listen_started" when a recording begins (a second report of the same recording sends nothing).
  void record_listen_started(bool full, bool calendar_connected);
  // "listen_stopped" when it ends; nothing without a start. The language is never derived from what
  // was said: it is always the unknown label.
  void record_listen_stopped(bool full, bool failed, bool calendar_connected);
  void record_metrics(const MetricsReport& report);
  void set_pipeline_info(PipelineInfo info);
  // Adds the known pipeline facts to `properties`.
  void add_pipeline_properties(nlohmann::json& properties) const;

  // Keeps `properties` (the base properties and the failure's own) with "occurredAt" as the last capture
  // problem and sends them as "capture_startup_failed".
  void record_capture_startup_failure(nlohmann::json properties);
  void clear_capture_failure();
  std::optional<nlohmann::json> last_capture_problem() const;

  // The start of the current Discover ask (monotonic): set when a question starts, taken (and cleared)
  // when its run ends. A poisoned lock records nothing and gives nothing.
  void record_ask_start(std::chrono::steady_clock::time_point at);
  std::optional<std::chrono::steady_clock::time_point> take_ask_start();

  // A failure (kind 0..10, slot 7) or a duration (kind 11, slot 0..6, value the bucket 0..5).
  void count_diagnostic(int kind, int slot, int value);

  // Ends and joins the delivery and flush threads (at exit).
  void stop();

  // The batch, for tests.
  std::optional<DiagnosticsBatch> batch_snapshot() const;

 private:
  void start_thread(std::string name, std::function<void(std::stop_token)> body);
  void flush_diagnostics_batch(std::stop_token stop);

  const std::unique_ptr<const base::Environment> environment_;  // its own copy, for the delivery threads
  TelemetryTimings timings_;
  std::atomic<bool> enabled_{false};
  std::atomic<bool> app_opened_sent_{false};
  std::atomic<bool> models_ready_sent_{false};
  mutable base::Guarded<DiagnosticsBatch> batch_;
  base::Guarded<std::optional<std::chrono::steady_clock::time_point>> listen_start_;
  base::Guarded<std::optional<std::chrono::steady_clock::time_point>> ask_start_;
  base::Guarded<RecordingMetrics> metrics_;
  mutable base::Guarded<PipelineInfo> pipeline_;
  mutable base::Guarded<std::optional<nlohmann::json>> last_capture_problem_;

  // Deliveries run on short threads, joined as new ones start and at stop.
  base::ThreadGroup workers_;
};

}  // namespace corvalune::telemetry
