/*
 * Turns timestamped speaker events into a bounded timeline for each source of a recording.
 * new_recording_key opens the record; apply_event then finds or creates the source, drops late
 * events, checks the participant and hands it to set_speaker, which closes a span when the speaker
 * changes. The speaker still talking is held apart from the finished spans until the next change.
 */
#include "native_messaging/recording.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/text.h"
#include "native_messaging/endpoint.h"

namespace corvalune::native_messaging {

bool is_valid_text(std::string_view text, std::size_t limit) {
  // The encoding is checked before the text is counted and decoded below.
  if (base::is_blank(text) || !base::is_valid_utf8(text)) return false;
  if (base::scalar_count(text) > limit) return false;
  for (char32_t c : base::decode_utf8(text)) {
    // Covers tab and line breaks, delete and the range 0x80 to 0x9f.
    if (c <= 0x1f || (c >= 0x7f && c <= 0x9f)) return false;
  }
  return true;
}

std::optional<std::string> trimmed_text(const nlohmann::json* value, std::size_t limit) {
  if (!value || !value->is_string()) return std::nullopt;
  const std::string_view trimmed = base::trim(value->get_ref<const std::string&>());
  if (!is_valid_text(trimmed, limit)) return std::nullopt;
  return std::string(trimmed);
}

void SpeakerSource::set_speaker(std::optional<Participant> speaker, std::int64_t offset) {
  // A repeated event leaves the open span running. Participants compare by id and name, so a
  // changed name starts a new span.
  if (speaker == current_speaker) return;
  // Spans without positive length are dropped. If A starts at 1000 and B at 4000, A is stored as
  // 1000 to 4000 and B opens at 4000.
  if (current_speaker && current_since < offset) {
    spans.push_back({*current_speaker, current_since, offset});
    while (spans.size() > kMaxSpeakerSpans) spans.pop_front();
  }
  current_speaker = std::move(speaker);
  current_since = offset;
}

bool RecordingAttribution::apply_event(const std::pair<std::string, std::int64_t>& key,
                                       std::uint64_t detected_at_ms, std::string_view event,
                                       const nlohmann::json* payload) {
  auto found = sources.find(key);
  // Late events are ignored per source; one with an equal time is still applied.
  if (found != sources.end() && detected_at_ms < found->second.last_event_ms) return false;
  // An event from before the start counts as offset 0, as the unsigned subtraction would wrap.
  const std::int64_t offset =
      detected_at_ms > started_at_ms ? static_cast<std::int64_t>(detected_at_ms - started_at_ms) : 0;
  if (event == "meet-context-cleared") {
    // Clearing never creates a source.
    if (found == sources.end()) return false;
    SpeakerSource& source = found->second;
    source.set_speaker(std::nullopt, offset);
    source.last_event_ms = detected_at_ms;
    source.latest_offset_ms = std::max(source.latest_offset_ms, offset);
    source.context_active = false;
    return true;
  }
  if (found == sources.end()) {
    // A ninth source replaces the one heard from least recently, along with its spans.
    if (sources.size() >= kMaxSpeakerSources) {
      auto oldest = std::min_element(sources.begin(), sources.end(), [](const auto& a, const auto& b) {
        return a.second.last_event_ms < b.second.last_event_ms;
      });
      sources.erase(oldest);
    }
    found = sources.emplace(key, SpeakerSource{}).first;
  }
  SpeakerSource& source = found->second;
  source.context_active = true;
  source.last_event_ms = detected_at_ms;
  source.latest_offset_ms = std::max(source.latest_offset_ms, offset);
  std::optional<Participant> speaker;
  if (payload && payload->is_object()) {
    const auto id_member = payload->find("participantId");
    // Without a valid id nobody is speaking, which closes the open span; an invalid name is merely
    // left out.
    if (auto id = trimmed_text(id_member == payload->end() ? nullptr : &*id_member, 1024)) {
      const auto name_member = payload->find("participantName");
      speaker = Participant{*id, trimmed_text(name_member == payload->end() ? nullptr : &*name_member, 200)};
    }
  }
  source.set_speaker(std::move(speaker), offset);
  return true;
}

nlohmann::json serialize_config(const RecordingAttribution& record) {
  return nlohmann::json{{"documentId", record.recording_key},
                        {"extensionAttribution", record.extension_attribution},
                        {"protocolVersion", record.protocol_version}};
}

std::optional<std::string> new_recording_key(RecordingState& state, bool attribution_enabled) {
  // An existing record is kept, so repeated calls cannot restart its timeline.
  if (!state.recording || !attribution_enabled || state.attribution) return std::nullopt;
  auto random = random_hex(16);
  std::string key = "recording-" + (random ? *random : std::to_string(base::clock().unix_millis()));
  RecordingAttribution record;
  record.recording_key = key;
  record.started_at_ms = state.recording_started_at_ms;
  state.attribution = std::move(record);
  return key;
}

}  // namespace corvalune::native_messaging
