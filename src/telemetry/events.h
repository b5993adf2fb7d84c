#pragma once
// The anonymous usage events and what they may carry. Every event is checked against the allow-list
// before it leaves the process; every property is a fixed label, a bucket, a small number or a
// sanitised device fact, never meeting content. Objects are nlohmann::json, so keys are written in
// ascending byte order.

#include <array>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace corvalune::telemetry {

inline constexpr std::string_view kTelemetryPath = "/v1/corvalune/telemetry";
inline constexpr std::string_view kRefusedEventPrefix = "[corvalune] refused an invalid internal diagnostics event: ";
// Sent in place of any property that would have to be derived from what was said in a meeting.
inline constexpr std::string_view kUnknownLabel = "unknown";

// True when `name` is one of the eight events, every required property is present and no other key is.
bool is_allowed_event(std::string_view name, const nlohmann::json& properties);

// {"platform", "appVersion"}.
nlohmann::json base_properties();
// The platform label of this build.
std::string_view platform_label();
// Base properties plus "pipeline" and "modelBundle".
nlohmann::json pipeline_bundle_properties(bool full);
// The previous object plus "calendarIntegration" ("connected" only with a connected calendar).
nlohmann::json calendar_integration_property(bool full, bool calendar_connected);

// Buckets of the listen_stopped properties.
std::string_view listen_duration_bucket(long long seconds);
std::string_view latency_bucket(double millis);
std::string_view throughput_bucket(double times_real_time);
std::string_view memory_bucket(double megabytes);

// --- Diagnostics batch ---

inline constexpr int kFailureKinds = 11;
inline constexpr int kDurationSlots = 7;
// The kind number that reports a duration; the slot number that means "no slot".
inline constexpr int kDurationKind = 11;
inline constexpr int kNoSlot = 7;

struct FailureKind {
  std::string_view component;
  std::string_view code;
};
extern const std::array<FailureKind, kFailureKinds> kFailureKindTable;
extern const std::array<std::string_view, kDurationSlots> kDurationModes;
extern const std::array<std::string_view, 6> kDurationBuckets;

// The bucket index of a preparation time in seconds.
int duration_bucket_index(double seconds);

struct ErrorItem {
  int kind = 0;
  int count = 0;
};
struct DurationItem {
  int slot = 0;
  int bucket = 0;
};
// Base properties plus "items": the error items, then the duration items.
nlohmann::json diagnostics_batch_properties(const std::vector<ErrorItem>& errors,
                                            const std::vector<DurationItem>& durations);

}  // namespace corvalune::telemetry
