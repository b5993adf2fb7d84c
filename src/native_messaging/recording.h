#pragma once
// The bridge's recording state: while a recording runs with speaker attribution on, a record announced
// to the extensions under a fresh key, and per browser tab a timeline of who the meeting page showed
// speaking (offsets in milliseconds from the recording's start).

#include <cstdint>
#include <deque>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvalune::native_messaging {

inline constexpr std::size_t kMaxSpeakerSources = 8;
inline constexpr std::size_t kMaxSpeakerSpans = 4096;

// Not blank after trimming, at most `limit` Unicode scalar values, no control characters.
bool is_valid_text(std::string_view text, std::size_t limit);
// The trimmed text when it is a JSON string that passes the rule on its trimmed form.
std::optional<std::string> trimmed_text(const nlohmann::json* value, std::size_t limit);

struct Participant {
  std::string participant_id;
  std::optional<std::string> participant_name;
  bool operator==(const Participant&) const = default;
};

struct SpeakerSpan {
  Participant participant;
  std::int64_t start_offset_ms = 0;
  std::int64_t end_offset_ms = 0;
};

struct SpeakerSource {
  std::deque<SpeakerSpan> spans;
  std::optional<Participant> current_speaker;
  std::int64_t current_since = 0;
  std::uint64_t last_event_ms = 0;
  std::int64_t latest_offset_ms = 0;
  bool context_active = false;

  void set_speaker(std::optional<Participant> speaker, std::int64_t offset);
};

struct RecordingAttribution {
  std::string recording_key;
  bool extension_attribution = true;
  std::uint8_t protocol_version = 1;
  std::uint64_t started_at_ms = 0;
  std::map<std::pair<std::string, std::int64_t>, SpeakerSource> sources;

  // Whether the record changed.
  bool apply_event(const std::pair<std::string, std::int64_t>& key, std::uint64_t detected_at_ms,
                   std::string_view event, const nlohmann::json* payload);
};

struct RecordingState {
  bool recording = false;
  std::uint64_t recording_started_at_ms = 0;
  std::optional<RecordingAttribution> attribution;
};

// {"documentId","extensionAttribution","protocolVersion"}.
nlohmann::json serialize_config(const RecordingAttribution& record);

// When a recording runs, attribution is on and there is no record yet: creates the record under a fresh
// key ("recording-" + 32 hex characters, or the time when the entropy source fails) and returns the key.
std::optional<std::string> new_recording_key(RecordingState& state, bool attribution_enabled);

}  // namespace corvalune::native_messaging
