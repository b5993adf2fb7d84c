/*
 * Turns capture service events and failures into calls on the telemetry manager. Every public
 * function first asks manager() for it and does nothing when there is none, so callers need no
 * check of their own. Missing figures travel as NaN or as an empty optional instead of a made-up
 * zero, and durations are bounded before they are reported. Apart from the snapshot read in
 * pipeline_full, no recording state is touched here.
 */
#include "sidecar/telemetry_hooks.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>

#include "base/json.h"
#include "base/json_record.h"
#include "sidecar/event_outcome.h"
#include "sidecar/state.h"
#include "telemetry/events.h"
#include "telemetry/manager.h"

namespace corvalune::sidecar {
namespace {

constexpr int kRuntimeFailedKind = 4;
// In milliseconds: a start that failed after 75 s is reported as 60000.
constexpr auto kStartupMsLimit = 60000;

std::shared_ptr<telemetry::TelemetryManager> manager(Services& services) {
  return services.telemetry ? services.telemetry->get() : nullptr;
}

// Without a capture state the pipeline counts as not full.
bool pipeline_full(Services& services) {
  auto state = services.state.get();
  return state && state->snapshot().transcription_pipeline == TranscriptionPipeline::full;
}

// A number, or NaN (what the report reads as "not measured") when it is absent or not a number.
double reported_number(const nlohmann::json& event, std::string_view key) {
  return base::json::number_member(event, key).value_or(std::numeric_limits<double>::quiet_NaN());
}

std::optional<std::string> reported_text(const nlohmann::json& event, std::string_view key) {
  return base::json::text_member(event, key);
}

}  // namespace

// The event's name picks one branch; a missing or unknown name matches none, and nothing is
// reported.
void report_event_figures(Services& services, const nlohmann::json& event) {
  auto telemetry = manager(services);
  if (!telemetry || !event.is_object()) return;
  const auto name = reported_text(event, "event");
  if (name == "metrics") {
    telemetry::MetricsReport report;
    report.asr_ms = reported_number(event, "asr_ms");
    const double worst = reported_number(event, "final_asr_worst_ms");
    // Without a worst figure asr_ms stands in for it, which may itself be NaN.
    report.worst_asr_ms = std::isnan(worst) ? report.asr_ms : worst;
    report.final_queue_ms = reported_number(event, "final_queue_ms");
    report.preview_first_token_ms = reported_number(event, "preview_first_token_ms");
    report.final_throughput_xrt = reported_number(event, "final_throughput_xrt");
    report.rss_mb = reported_number(event, "rss_mb");
    telemetry->record_metrics(report);
  } else if (name == "pipeline") {
    telemetry->set_pipeline_info(
        {reported_text(event, "provider"), reported_text(event, "requested"), reported_text(event, "fallback_reason")});
  } else if (name == "model_download") {
    const auto kind = reported_text(event, "kind");
    const double ms = reported_number(event, "ms");
    // A missing `ms` arrives as NaN and fails isfinite, so it never reaches the bucket
    // calculation.
    if (!kind || !std::isfinite(ms) || ms < 0) return;
    // The position in kDurationModes becomes the slot number, so reordering that list changes
    // where a kind is counted.
    const auto slot = std::find(telemetry::kDurationModes.begin(), telemetry::kDurationModes.end(), *kind);
    if (slot == telemetry::kDurationModes.end()) return;
    // A download of 90,000,000 ms is 90,000 s and is counted as 86,400 s.
    const double seconds = std::min(ms / 1000.0, 86400.0);
    telemetry->count_diagnostic(telemetry::kDurationKind, static_cast<int>(slot - telemetry::kDurationModes.begin()),
                                telemetry::duration_bucket_index(seconds));
  }
}

void report_capture_failure(Services& services, bool was_listening) {
  auto telemetry = manager(services);
  if (!telemetry) return;
  // The stop is recorded just when a recording was running; the failure below is counted either
  // way.
  if (was_listening) telemetry->record_listen_stopped(pipeline_full(services), true, false);
  telemetry->count_diagnostic(kRuntimeFailedKind, telemetry::kNoSlot, 0);
}

void report_spawn_failure_telemetry(Services& services, std::chrono::steady_clock::time_point started, int error) {
  auto telemetry = manager(services);
  if (!telemetry) return;
  auto properties = telemetry::base_properties();
  properties["stage"] = "spawn";
  // An errno other than these three gets the general spawn_failed code.
  properties["diagnosticCode"] = error == ENOENT ? "executable_missing"
                                 : error == EACCES || error == EPERM ? "permission_denied"
                                                                     : "spawn_failed";
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  properties["startupMs"] = std::clamp<long long>(elapsed, 0, kStartupMsLimit);
  properties["reason"] = "spawn_failed";
  properties["protocol"] = 2;
  properties["hostTerminated"] = false;
  telemetry->record_capture_startup_failure(std::move(properties));
}

void clear_capture_failure(Services& services) {
  if (auto telemetry = manager(services)) telemetry->clear_capture_failure();
}

}  // namespace corvalune::sidecar
