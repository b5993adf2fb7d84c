// The bridge's recording state: listening start and end, the switch changes during a recording, and the
// extension's speaker events.

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "native_messaging/bridge.h"

namespace corvalune::native_messaging {
namespace {

using nlohmann::json;

json started_message(const json& config) {
  return json{{"type", "corvalune:recording-started"}, {"protocolVersion", 1}, {"config", config}};
}

json stopped_message() {
  return json{{"type", "corvalune:recording-stopped"}, {"protocolVersion", 1}};
}

}  // namespace

std::optional<std::string> NativeMessagingBridge::listening_started(std::uint64_t started_at_ms) {
  const bool attribution = attribution_enabled;
  auto created = recording_.try_with_locked([&](RecordingState& state) -> std::optional<json> {
    if (state.recording) return std::nullopt;
    state.recording = true;
    state.recording_started_at_ms = started_at_ms;
    if (!new_recording_key(state, attribution)) return std::nullopt;
    return serialize_config(*state.attribution);
  });
  if (!created) recording_state_poisoned();
  if (*created) {
    broadcast(started_message(**created));
    emit_integration_state();
  }
  // A start the reminder asked for is confirmed: its candidate is settled and the reminder held open
  // briefly while listening begins.
  std::optional<PendingStart> pending;
  pending_start.with_locked([&](std::optional<PendingStart>& slot) { pending.swap(slot); });
  if (!pending) return std::nullopt;
  const std::string key = pending->candidate.key();
  detected_meetings::remember_handled(handled, key);
  reminder_hold_until_ms = meeting_presence::now_ms() + 1'600;
  return pending->title;
}

void NativeMessagingBridge::clear_pending_start() {
  pending_start.with_locked([](std::optional<PendingStart>& slot) { slot.reset(); });
  reminder_hold_until_ms = 0;
}

void NativeMessagingBridge::publish_recording_state() {
  clear_pending_start();
  auto taken = recording_.try_with_locked([](RecordingState& state) {
    state.recording = false;
    const bool had = state.attribution.has_value();
    state.attribution.reset();
    return had;
  });
  if (!taken) recording_state_poisoned();
  if (*taken) {
    broadcast(stopped_message());
    emit_integration_state();
  }
  refresh_presence();
}

void NativeMessagingBridge::apply_attribution_switch(bool enabled) {
  auto change = recording_.try_with_locked([&](RecordingState& state) -> std::optional<json> {
    if (enabled) {
      if (!new_recording_key(state, true)) return std::nullopt;
      return started_message(serialize_config(*state.attribution));
    }
    if (!state.attribution) return std::nullopt;
    state.attribution.reset();
    return stopped_message();
  });
  if (!change) recording_state_poisoned();
  if (*change) broadcast(**change);
}

void NativeMessagingBridge::handle_event(const std::string& client_id, const json& message) {
  const json* version = base::json::find_member(message, "protocolVersion");
  if (!version || !version->is_number_integer() || version->get<std::int64_t>() != 1) return;
  const json* document = base::json::find_member(message, "documentId");
  if (!document || !document->is_string()) return;
  const json* tab = base::json::find_member(message, "tabId");
  if (!tab || !tab->is_number_integer()) return;  // nlohmann's integer test includes the unsigned kind
  if (tab->is_number_unsigned() &&
      tab->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return;
  const json* detected = base::json::find_member(message, "detectedAtMs");
  if (!detected || !detected->is_number_integer() || (!detected->is_number_unsigned() && detected->get<std::int64_t>() < 0))
    return;
  const json* event = base::json::find_member(message, "event");
  if (!event || !event->is_string()) return;
  const std::string& name = event->get_ref<const std::string&>();
  if (name != "context-heartbeat" && name != "meet-context-cleared" && name != "active-speaker-changed")
    return;
  const std::uint64_t detected_at = detected->get<std::uint64_t>();
  const std::uint64_t now = meeting_presence::now_ms();
  if (detected_at > now + 5'000 || (now > detected_at && now - detected_at > 30'000)) return;
  const std::pair<std::string, std::int64_t> key{client_id, tab->get<std::int64_t>()};
  auto changed = recording_.with_locked([&](RecordingState& state) {
    if (!state.attribution || state.attribution->recording_key != document->get_ref<const std::string&>())
      return false;
    return state.attribution->apply_event(key, detected_at, name,
                                          base::json::find_member(message, "payload"));
  });
  if (changed) emit_integration_state();
}

void NativeMessagingBridge::release_client_sources(const std::string& client_id) {
  recording_.with_locked([&](RecordingState& state) {
    if (!state.attribution) return;
    for (auto& [key, source] : state.attribution->sources) {
      if (key.first != client_id) continue;
      source.set_speaker(std::nullopt, source.latest_offset_ms);
      source.context_active = false;
    }
  });
}

std::optional<RecordingAttribution> NativeMessagingBridge::attribution_copy() {
  return recording_.with_locked([](RecordingState& state) { return state.attribution; });
}

}  // namespace corvalune::native_messaging
