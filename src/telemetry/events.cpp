/*
 * Holds the allow-list of events and builds the property objects that are checked against it.
 * Builders start from the base properties and add labels, and measurements are turned into named
 * ranges before they are stored. The failure, mode and bucket tables are indexed by number, so
 * their order is a contract with the code that counts diagnostics.
 */
#include "telemetry/events.h"

#include <algorithm>
#include <initializer_list>
#include <nlohmann/json.hpp>

#include "app_config/version.h"

namespace corvalune::telemetry {
namespace {

// An initializer_list refers to its elements without owning them. Those arrays live as long as the
// table because the lists are initialised in place; a rule assembled elsewhere and copied in would
// be left with dangling lists.
struct EventRule {
  std::string_view name;
  std::initializer_list<std::string_view> required;
  std::initializer_list<std::string_view> optional;
};

// Expands to bare list elements, so it can stand alone in a list or follow other names.
#define PIPELINE_EXTRAS "executionProvider", "requestedPipeline", "pipelineFallback"

// A property added to an event needs its key here too, in one of the two lists; otherwise
// is_allowed_event refuses the whole event.
const EventRule kRules[] = {
    {"app_opened",
     {"platform", "appVersion"},
     {"osVersion", "deviceModel", "cpu", "gpu", "cpuCores", "memoryGb", "locale", "timeZone", "storage",
      "storageSchemaFound", "storageSchemaExpected"}},
    {"models_ready", {"platform", "appVersion", "pipeline", "modelBundle"}, {PIPELINE_EXTRAS}},
    {"listen_started",
     {"platform", "appVersion", "pipeline", "modelBundle", "calendarIntegration"},
     {PIPELINE_EXTRAS}},
    {"listen_stopped",
     {"platform", "appVersion", "pipeline", "modelBundle", "calendarIntegration", "durationBucket", "outcome"},
     {"language", "asrLatencyBucket", "asrLatencyWorstBucket", "finalQueueWorstBucket",
      "previewFirstTokenLatencyWorstBucket", "finalThroughputFloorBucket", "memoryPeakBucket",
      PIPELINE_EXTRAS}},
    {"ask_started", {"platform", "appVersion", "askModel", "retrieval"}, {}},
    {"ask_finished", {"platform", "appVersion", "askModel", "retrieval", "durationBucket", "outcome"}, {}},
    {"capture_startup_failed",
     {"platform", "appVersion", "stage", "reason", "protocol", "hostTerminated"},
     {"exitCode", "signal", "diagnosticCode", "startupMs", "stderrComplete"}},
    {"diagnostics_batch", {"platform", "appVersion", "items"}, {}},
};

#undef PIPELINE_EXTRAS

bool contains(std::initializer_list<std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// The position is the kind number: kind 4 is "capture" with "runtime_failed". Reordering would
// relabel counts already being collected. Number 11, the first after the table, is kDurationKind,
// so a further failure kind would collide with it unless that constant moves.
const std::array<FailureKind, kFailureKinds> kFailureKindTable = {{
    {"models", "preparation_failed"},
    {"models", "generation_failed"},
    {"models", "download_failed"},
    {"models", "worker_failed"},
    {"capture", "runtime_failed"},
    {"import", "transcription_failed"},
    {"workflow", "execution_failed"},
    {"integration", "not_sent"},
    {"integration", "outcome_unknown"},
    {"integration", "worker_failed"},
    {"dictation", "insertion_failed"},
}};

// Indexed by slot number, so slot 2 is "voice_activity". Slot 7, one past the end, is kNoSlot.
const std::array<std::string_view, kDurationSlots> kDurationModes = {
    "final_transcription", "live_preview", "voice_activity", "speaker_identity",
    "diarization",         "search_embedding", "local_ai"};

// Must stay in step with the indexes duration_bucket_index returns.
const std::array<std::string_view, 6> kDurationBuckets = {"under_5s", "5_to_30s", "30_to_120s",
                                                          "2_to_5m",  "5_to_15m", "over_15m"};

// Looks at key names, not at values; keeping values to labels, buckets and small numbers is up to
// the builders. An unknown event name or a non-object is refused.
bool is_allowed_event(std::string_view name, const nlohmann::json& properties) {
  if (!properties.is_object()) return false;
  for (const auto& rule : kRules) {
    if (rule.name != name) continue;
    for (auto required : rule.required) {
      if (!properties.contains(std::string(required))) return false;
    }
    // An optional key may be absent, but a single key found in neither list rejects the event.
    for (const auto& [key, value] : properties.items()) {
      if (!contains(rule.required, key) && !contains(rule.optional, key)) return false;
    }
    return true;
  }
  return false;
}

std::string_view platform_label() { return "linux"; }

nlohmann::json base_properties() {
  return nlohmann::json{{"platform", platform_label()}, {"appVersion", app_config::version_text()}};
}

nlohmann::json pipeline_bundle_properties(bool full) {
  auto properties = base_properties();
  properties["pipeline"] = full ? "full" : "lightweight";
  properties["modelBundle"] = full ? "full_pipeline_v1" : "nemotron06b_sortformer_redimnetb6_v1";
  return properties;
}

nlohmann::json calendar_integration_property(bool full, bool calendar_connected) {
  auto properties = pipeline_bundle_properties(full);
  properties["calendarIntegration"] = calendar_connected ? "connected" : "not_connected";
  return properties;
}

// Each lower bound belongs to its bucket: 299 seconds is "under_5m" and 300 is "5_to_15m".
std::string_view listen_duration_bucket(long long s) {
  if (s < 300) return "under_5m";
  if (s < 900) return "5_to_15m";
  if (s < 1800) return "15_to_30m";
  if (s < 3600) return "30_to_60m";
  if (s < 7200) return "1_to_2h";
  return "over_2h";
}

// NaN would fail every comparison and come out as the last label, so callers need to pass finite
// numbers; record_metrics filters its readings for this.
std::string_view latency_bucket(double m) {
  if (m < 500) return "under_500ms";
  if (m < 1000) return "500ms_to_1s";
  if (m < 2000) return "1_to_2s";
  if (m < 5000) return "2_to_5s";
  if (m < 10000) return "5_to_10s";
  return "over_10s";
}

std::string_view throughput_bucket(double x) {
  if (x < 0.5) return "under_0_5x";
  if (x < 1) return "0_5_to_1x";
  if (x < 2) return "1_to_2x";
  if (x < 5) return "2_to_5x";
  return "over_5x";
}

// Takes megabytes, with 1024 to the gigabyte: 3000 gives "2_to_4gb".
std::string_view memory_bucket(double b) {
  if (b < 1024) return "under_1gb";
  if (b < 2048) return "1_to_2gb";
  if (b < 4096) return "2_to_4gb";
  if (b < 8192) return "4_to_8gb";
  return "over_8gb";
}

// Returns a position in kDurationBuckets, 0 to 5: 45 seconds gives 2, which is "30_to_120s".
int duration_bucket_index(double s) {
  if (s < 5) return 0;
  if (s < 30) return 1;
  if (s < 120) return 2;
  if (s < 300) return 3;
  if (s < 900) return 4;
  return 5;
}

nlohmann::json diagnostics_batch_properties(const std::vector<ErrorItem>& errors,
                                            const std::vector<DurationItem>& durations) {
  auto properties = base_properties();
  // Two empty inputs still produce an "items" array, which satisfies the allow-list; the caller
  // decides whether an empty batch is worth sending.
  auto items = nlohmann::json::array();
  for (const auto& error : errors) {
    // at() throws std::out_of_range for a number outside the table, so kinds, slots and buckets
    // have to be range-checked before they get here, as count_diagnostic does.
    const auto& kind = kFailureKindTable.at(static_cast<std::size_t>(error.kind));
    items.push_back({{"type", "error"}, {"component", kind.component}, {"code", kind.code}, {"count", error.count}});
  }
  for (const auto& duration : durations) {
    items.push_back({{"type", "model_download"},
                     {"mode", kDurationModes.at(static_cast<std::size_t>(duration.slot))},
                     {"durationBucket", kDurationBuckets.at(static_cast<std::size_t>(duration.bucket))}});
  }
  properties["items"] = std::move(items);
  return properties;
}

}  // namespace corvalune::telemetry
