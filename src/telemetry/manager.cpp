/*
 * Collects usage events and measurements, and uploads them from worker threads so that callers do
 * not wait for the network. Single events go through send_event, which checks the allow-list and
 * starts a thread; diagnostics gather under a lock and leave together after a delay, with a limit
 * on batches per time window. Shared state sits behind locks or atomic flags, and threads are
 * started outside those locks. Recording starts and stops form pairs: a stop without a remembered
 * start sends nothing.
 */
#include "telemetry/manager.h"

#include <cmath>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/clock.h"
#include "base/environment.h"
#include "base/ignore_failure.h"
#include "maker_services/endpoints.h"
#include "storage_startup/failure.h"
#include "store/store_handle.h"
#include "telemetry/device_profile.h"
#include "telemetry/events.h"

namespace corvalune::telemetry {
namespace {

// The body of a telemetry reply is never read; a small cap keeps a faulty server from costing memory.
constexpr std::size_t kReplyCap = 4096;

// Rejects NaN and infinity as well as zero and negative readings.
bool finite_positive(double value) { return std::isfinite(value) && value > 0; }

// RFC 3339 in UTC with a numeric zero offset and millisecond digits when there are any.
std::string rfc3339_utc(std::int64_t unix_millis) {
  // Integer division truncates toward zero, so negative times are shifted to round down and the
  // remainder stays within 0 to 999. For -1 this gives second -1 and 999 milliseconds.
  const std::int64_t seconds = unix_millis >= 0 ? unix_millis / 1000 : (unix_millis - 999) / 1000;
  const auto millis = unix_millis - seconds * 1000;
  const auto time = std::chrono::sys_seconds{std::chrono::seconds{seconds}};
  // A time point in whole seconds prints no fraction, so the milliseconds are added separately:
  // 1500 becomes "1970-01-01T00:00:01.500+00:00".
  std::string text = fmt::format("{:%Y-%m-%dT%H:%M:%S}", time);
  if (millis != 0) text += fmt::format(".{:03}", millis);
  return text + "+00:00";
}

}  // namespace

void upload_event(const base::Environment& environment, std::string_view name,
                  const nlohmann::json& properties) {
  // With no telemetry address configured, the event is dropped before anything is built or sent.
  if (maker_services::base_address(environment, maker_services::Service::telemetry).empty()) return;
  const nlohmann::json event{{"kind", name}, {"properties", properties}};
  base::ignore_failure(maker_services::post_json(environment, maker_services::Service::telemetry,
                                                 kTelemetryPath, event.dump(), kReplyCap),
                       "telemetry uploads are never retried or reported");
}

// The manager owns its own const copy of the environment, which worker threads can read without a
// lock.
TelemetryManager::TelemetryManager(base::Environment environment, TelemetryTimings timings)
    : environment_(std::make_unique<const base::Environment>(std::move(environment))), timings_(timings) {}

// Worker threads capture `this`, so they have to finish before the members they use are destroyed.
TelemetryManager::~TelemetryManager() { stop(); }

void TelemetryManager::start_thread(std::string name, std::function<void(std::stop_token)> body) {
  base::ignore_failure(workers_.spawn(std::move(name), std::move(body)),
                       "after stop, or with no thread to be had, the event is dropped: telemetry is never retried");
}

void TelemetryManager::stop() {
  workers_.stop_and_join();
}

void TelemetryManager::send_event(std::string_view name, nlohmann::json properties) {
  if (!enabled()) return;
  // Checked on the caller's thread, before a worker is started. A refused event leaves only its
  // name on stderr, not its properties.
  if (!is_allowed_event(name, properties)) {
    fmt::print(stderr, "{}{}\n", kRefusedEventPrefix, name);
    return;
  }
  // The name is copied into a string because the caller's view may be gone by the time the thread
  // runs.
  start_thread("telemetry-send",
               [this, name = std::string(name), properties = std::move(properties)](std::stop_token) {
                 // Telemetry may have been switched off between queueing and running, so the flag
                 // is read again just before the upload.
                 if (enabled()) upload_event(*environment_, name, properties);
               });
}

void TelemetryManager::record_ask_start(std::chrono::steady_clock::time_point at) {
  ask_start_.with_locked([&](auto& start) { start = at; });
}

std::optional<std::chrono::steady_clock::time_point> TelemetryManager::take_ask_start() {
  // Reading and clearing happen in one locked step, so a recorded start can be taken once; a
  // second call gets nothing until another start is recorded.
  auto taken = ask_start_.with_locked([](auto& start) { return std::exchange(start, std::nullopt); });
  return taken;
}

void TelemetryManager::record_app_opened(const store::StoreHandle* store) {
  // The order matters: a call made while disabled stops at the first test and does not use up the
  // once-per-manager flag.
  if (!enabled() || app_opened_sent_.exchange(true)) return;
  auto properties = base_properties();
  for (const auto& [key, value] : device_profile(*environment_).items()) properties[key] = value;
  if (store) {
    if (store->is_open()) {
      properties["storage"] = "ready";
    } else {
      // A closed store without a recorded error is classified from a default OpenError, so the
      // event still carries a storage label.
      const auto failure = storage_startup::classify_failure(store->open_error().value_or(store::OpenError{}));
      properties["storage"] = storage_startup::kind_text(failure.reason);
      if (failure.schema_found) properties["storageSchemaFound"] = *failure.schema_found;
      properties["storageSchemaExpected"] = failure.schema_expected;
    }
  }
  send_event("app_opened", std::move(properties));
}

void TelemetryManager::record_models_ready(bool full) {
  if (!enabled() || models_ready_sent_.exchange(true)) return;
  auto properties = pipeline_bundle_properties(full);
  add_pipeline_properties(properties);
  send_event("models_ready", std::move(properties));
}

void TelemetryManager::record_listen_started(bool full, bool calendar_connected) {
  if (!enabled()) return;
  const auto now = base::clock().monotonic_now();
  // Only the first start counts. A repeated one, while a recording is already remembered, neither
  // moves the start time nor clears the metrics gathered so far.
  auto first = listen_start_.with_locked([&](std::optional<std::chrono::steady_clock::time_point>& start) {
    if (start) return false;
    start = now;
    return true;
  });
  if (!first) return;
  metrics_.with_locked([](RecordingMetrics& metrics) { metrics = {}; });
  auto properties = calendar_integration_property(full, calendar_connected);
  add_pipeline_properties(properties);
  send_event("listen_started", std::move(properties));
}

void TelemetryManager::record_listen_stopped(bool full, bool failed, bool calendar_connected) {
  // The start is taken before the enabled check. A stop that arrives while telemetry is off must
  // still clear it, or the next recording would look like a repeated start and go unreported.
  auto start = listen_start_.with_locked(
      [](std::optional<std::chrono::steady_clock::time_point>& value) { return std::exchange(value, std::nullopt); });
  if (!start || !enabled()) return;
  auto properties = calendar_integration_property(full, calendar_connected);
  add_pipeline_properties(properties);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(base::clock().monotonic_now() - *start).count();
  properties["durationBucket"] = listen_duration_bucket(seconds);
  properties["outcome"] = failed ? "failed" : "completed";
  // A value of zero means nothing was measured, and its property is left out. The average uses the
  // sampled readings: 400 and 800 ms give 600, reported as "500ms_to_1s". The metrics are then
  // reset for the next recording.
  metrics_.with_locked([&](RecordingMetrics& m) {
    if (m.sample_count > 0) {
      properties["asrLatencyBucket"] = latency_bucket(m.latency_sum / m.sample_count);
      properties["asrLatencyWorstBucket"] = latency_bucket(m.worst_latency);
    }
    if (m.memory_peak > 0) properties["memoryPeakBucket"] = memory_bucket(m.memory_peak);
    if (m.worst_final_queue > 0) properties["finalQueueWorstBucket"] = latency_bucket(m.worst_final_queue);
    if (m.worst_preview_first_token > 0) {
      properties["previewFirstTokenLatencyWorstBucket"] = latency_bucket(m.worst_preview_first_token);
    }
    if (m.throughput_floor > 0) properties["finalThroughputFloorBucket"] = throughput_bucket(m.throughput_floor);
    m = {};
  });
  // Detecting the language would read the transcript; telemetry never carries anything derived from it.
  properties["language"] = kUnknownLabel;
  send_event("listen_stopped", std::move(properties));
}

void TelemetryManager::record_metrics(const MetricsReport& r) {
  if (!enabled()) return;
  const auto now = base::clock().monotonic_now();
  metrics_.with_locked([&](RecordingMetrics& m) {
    // The average takes at most one reading per sample interval, so frequent reports do not
    // dominate it. An unusable reading does not advance last_sample, so the next good one can
    // still be taken. The extremes below consider each report whatever the interval.
    if ((!m.last_sample || now - *m.last_sample >= kMetricsSampleInterval) && finite_positive(r.asr_ms)) {
      m.latency_sum += r.asr_ms;
      ++m.sample_count;
      m.last_sample = now;
    }
    if (std::isfinite(r.worst_asr_ms) && r.worst_asr_ms > m.worst_latency) m.worst_latency = r.worst_asr_ms;
    if (std::isfinite(r.final_queue_ms) && r.final_queue_ms > m.worst_final_queue) {
      m.worst_final_queue = r.final_queue_ms;
    }
    if (std::isfinite(r.preview_first_token_ms) && r.preview_first_token_ms > m.worst_preview_first_token) {
      m.worst_preview_first_token = r.preview_first_token_ms;
    }
    // Keeps the slowest throughput, with zero standing for "none yet": readings of 3, 1.5 and 2
    // leave 1.5.
    if (finite_positive(r.final_throughput_xrt) &&
        (m.throughput_floor == 0 || r.final_throughput_xrt < m.throughput_floor)) {
      m.throughput_floor = r.final_throughput_xrt;
    }
    if (std::isfinite(r.rss_mb) && r.rss_mb > m.memory_peak) m.memory_peak = r.rss_mb;
  });
}

void TelemetryManager::set_pipeline_info(PipelineInfo info) {
  // Replaces the whole record, so a field absent from the new one does not survive from the old.
  pipeline_.with_locked([&](PipelineInfo& kept) { kept = std::move(info); });
}

void TelemetryManager::add_pipeline_properties(nlohmann::json& properties) const {
  // Copies under the lock and fills the JSON afterwards, which keeps the lock short.
  auto info = pipeline_.with_locked([](PipelineInfo& p) { return p; });
  if (info.execution_provider) properties["executionProvider"] = *info.execution_provider;
  if (info.requested_pipeline) properties["requestedPipeline"] = *info.requested_pipeline;
  if (info.pipeline_fallback) properties["pipelineFallback"] = *info.pipeline_fallback;
}

void TelemetryManager::record_capture_startup_failure(nlohmann::json properties) {
  // Two copies are needed: "occurredAt" is kept for the problem details but is not on the event's
  // allow-list, so adding it to the sent object would get the event refused. The copy is stored
  // even when telemetry is disabled, since only send_event checks that.
  auto kept = properties;
  kept["occurredAt"] = rfc3339_utc(base::clock().unix_millis());
  last_capture_problem_.with_locked([&](std::optional<nlohmann::json>& last) {
    last = std::move(kept);
  });
  send_event("capture_startup_failed", std::move(properties));
}

void TelemetryManager::clear_capture_failure() {
  last_capture_problem_.with_locked([](std::optional<nlohmann::json>& last) { last.reset(); });
}

std::optional<nlohmann::json> TelemetryManager::last_capture_problem() const {
  auto copy = last_capture_problem_.with_locked([](std::optional<nlohmann::json>& last) { return last; });
  return copy;
}

std::optional<DiagnosticsBatch> TelemetryManager::batch_snapshot() const {
  auto copy = batch_.with_locked([](DiagnosticsBatch& b) { return b; });
  return copy;
}

void TelemetryManager::count_diagnostic(int kind, int slot, int value) {
  if (!enabled()) return;
  const auto now = base::clock().monotonic_now();
  // The lambda's result says whether this call must start the flush thread. Starting it after the
  // lock is released keeps thread creation out of the critical section.
  auto start_flush = batch_.with_locked([&](DiagnosticsBatch& batch) {
    if (!batch.window_start || now - *batch.window_start >= kBatchWindow) {
      batch.window_start = now;
      batch.batches_in_window = 0;
    }
    // Once the window's batches are used up, further diagnostics are dropped, not saved for the
    // next window.
    if (batch.batches_in_window >= kBatchesPerWindow) return false;
    bool stored = false;
    if (kind == kDurationKind) {
      // For durations, `value` is a bucket index from 0 to 5. A later value for the same slot
      // replaces the earlier one.
      if (slot >= 0 && slot < kDurationSlots && value >= 0 && value < 6) {
        batch.durations[static_cast<std::size_t>(slot)] = value;
        stored = true;
      }
    } else if (kind >= 0 && kind < kFailureKinds) {
      auto& count = batch.counts[static_cast<std::size_t>(kind)];
      // The count stops at kCountLimit instead of growing without bound.
      if (count < kCountLimit) ++count;
      stored = true;
    }
    // One flush serves everything stored while it waits: three failures of the same kind during
    // the delay become one item with count 3, provided the limit allows it.
    if (!stored || batch.pending) return false;
    batch.pending = true;
    return true;
  });
  if (!start_flush) return;
  start_thread("diagnostics-batch", [this](std::stop_token stop) { flush_diagnostics_batch(stop); });
}

void TelemetryManager::flush_diagnostics_batch(std::stop_token stop) {
  // A stop request during the delay ends the thread without sending what was gathered.
  if (!base::sleep_unless_stopped(stop, timings_.flush_delay)) return;
  if (!enabled()) return;
  const auto now = base::clock().monotonic_now();
  std::vector<ErrorItem> errors;
  std::vector<DurationItem> durations;
  auto taken = batch_.with_locked([&](DiagnosticsBatch& batch) {
    // Cleared under the same lock that empties the batch, so a diagnostic stored afterwards starts
    // a flush of its own.
    batch.pending = false;
    // The window may have run out during the delay, so it is tested again here before the batch is
    // charged to it.
    if (!batch.window_start || now - *batch.window_start >= kBatchWindow) {
      batch.window_start = now;
      batch.batches_in_window = 0;
    } else if (batch.batches_in_window >= kBatchesPerWindow) {
      batch.counts = {};
      batch.durations = {};
      return false;
    }
    for (int kind = 0; kind < kFailureKinds; ++kind) {
      auto& count = batch.counts[static_cast<std::size_t>(kind)];
      // Reads and zeroes the count in one step, so a failure is reported in a single batch.
      if (count > 0) errors.push_back({kind, std::exchange(count, 0)});
    }
    for (int slot = 0; slot < kDurationSlots; ++slot) {
      auto& duration = batch.durations[static_cast<std::size_t>(slot)];
      if (duration) durations.push_back({slot, *std::exchange(duration, std::nullopt)});
    }
    // An empty batch is not sent and does not use up one of the window's places.
    if (errors.empty() && durations.empty()) return false;
    ++batch.batches_in_window;
    return true;
  });
  if (!taken) return;
  auto properties = diagnostics_batch_properties(errors, durations);
  // Already on a worker thread, so the upload runs here directly; send_event would start another.
  // The allow-list check is therefore repeated at this point.
  if (is_allowed_event("diagnostics_batch", properties))
    upload_event(*environment_, "diagnostics_batch", properties);
}

}  // namespace corvalune::telemetry
