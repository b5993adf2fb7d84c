/*
 * Carries out the window commands that change the meeting bridge's switches, answer its reminder
 * and report presence. The switch handlers save their rows before they touch the live bridge, so a
 * failed save leaves it as it was, and they answer with the integration status as compact JSON.
 * Accepting a detected meeting claims a pending start on the bridge, asks for listening, and
 * withdraws the claim when listening does not begin. Dismissing records the call as snoozed or
 * handled and may mute its platform. load_switches reads back the rows that the handlers write.
 */
#include "native_messaging/meeting_commands/commands.h"

#include <algorithm>
#include <deque>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "command/args.h"
#include "detected_meetings/handled.h"
#include "detected_meetings/start_refusal.h"
#include "native_messaging/bridge.h"
#include "native_messaging/texts.h"
#include "platform/opener.h"
#include "store/settings.h"
#include "store/store_handle.h"

namespace corvalune::native_messaging {
namespace {

using command::CommandCall;
using command::CommandValue;
namespace mp = meeting_presence;

constexpr std::string_view kIntegrationKey = "google_meet_integration_enabled";
constexpr std::string_view kAttributionKey = "google_meet_speaker_attribution_enabled";
constexpr std::string_view kDetectionKey = "google_meet_detection_enabled";
constexpr std::string_view kAutoStartKey = "google_meet_auto_start_enabled";
// Bound on the keys kept by remember(); the 257th distinct key pushes out the oldest.
constexpr std::size_t kRememberedKeys = 256;

// Rows hold text, and load_switches counts only the exact "1" as on.
std::string_view flag(bool on) {
  return on ? "1" : "0";
}

Result<CommandValue> status_value(NativeMessagingBridge& bridge) {
  return CommandValue{base::json::to_compact_string(bridge.integration_status())};
}

// Asked for only when something is switched on; switching off must also work on a stopped bridge.
// The bridge's own start error is preferred over the general text.
Result<void> require_running(NativeMessagingBridge& bridge) {
  if (bridge.available() && !bridge.stopped()) return ok();
  return fail(uncoded, bridge.start_error().value_or(std::string(text::kIntegrationUnavailable)));
}

// A key already present keeps its place, so seeing it again does not delay its removal.
void remember(std::deque<std::string>& keys, const std::string& key) {
  if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
  while (keys.size() > kRememberedKeys) keys.pop_front();
}

// Detection switched off: the live switch, the pages, and what depends on them.
void apply_detection_off(NativeMessagingBridge& bridge) {
  // Auto-start goes with detection because set_auto_start_enabled refuses it without detection.
  // Both flags fall before the broadcast and the refresh, so nothing called below still finds them
  // on. Callers save the rows first.
  bridge.auto_start_enabled = false;
  bridge.detection_enabled = false;
  bridge.broadcast(bridge.status_message());
  bridge.clear_pages();
  bridge.refresh_presence();
  bridge.emit_integration_state();
}

Result<CommandValue> integration_settings(Services& services, const CommandCall& call) {
  auto bridge = TRY(command::require(services.bridge, call, "bridge"));
  return status_value(*bridge);
}

// All three rows change together, and only after the switch is known to apply.
Result<CommandValue> set_integration_enabled(Services& services, const CommandCall& call) {
  command::Args args(call);
  const bool enabled = TRY(args.boolean("enabled"));
  auto bridge = TRY(command::require(services.bridge, call, "bridge"));
  // Checked before the store is opened, so a refusal writes nothing.
  if (enabled) TRY(require_running(*bridge));
  auto store = TRY(store::require_open(services.store, store::kNotOpen));
  TRY(store::save_settings(
      *store,
      {{kDetectionKey, flag(enabled)}, {kAttributionKey, flag(enabled)}, {kIntegrationKey, flag(enabled)}}));
  // Reached when a stopped bridge is switched off, or when the bridge stopped after
  // require_running had passed. Attribution stays off live in both cases, whatever was saved, and
  // nothing is broadcast.
  if (bridge->stopped()) {
    bridge->attribution_enabled = false;
    return status_value(*bridge);
  }
  bridge->attribution_enabled = enabled;
  bridge->broadcast(bridge->status_message());
  bridge->apply_attribution_switch(enabled);
  bridge->emit_integration_state();
  return status_value(*bridge);
}

Result<CommandValue> set_detection_enabled(Services& services, const CommandCall& call) {
  command::Args args(call);
  const bool enabled = TRY(args.boolean("enabled"));
  auto bridge = TRY(command::require(services.bridge, call, "bridge"));
  auto store = TRY(store::require_open(services.store, store::kNotOpen));
  if (enabled) {
    TRY(require_running(*bridge));
    TRY(store::save_settings(*store, {{kDetectionKey, "1"}}));
    bridge->detection_enabled = true;
    bridge->broadcast(bridge->status_message());
    bridge->refresh_presence();
    bridge->emit_integration_state();
  } else {
    // The auto-start row is cleared too, so switching detection on again later does not bring
    // auto-start back.
    TRY(store::save_settings(*store, {{kDetectionKey, "0"}, {kAutoStartKey, "0"}}));
    apply_detection_off(*bridge);
  }
  return status_value(*bridge);
}

Result<CommandValue> set_auto_start_enabled(Services& services, const CommandCall& call) {
  command::Args args(call);
  const bool enabled = TRY(args.boolean("enabled"));
  auto bridge = TRY(command::require(services.bridge, call, "bridge"));
  auto store = TRY(store::require_open(services.store, store::kNotOpen));
  // Tests the live switch, and only when enabling; auto-start can be switched off at any time.
  // load_switches applies the same dependency to the stored rows.
  if (enabled && !bridge->detection_enabled) return fail(uncoded, std::string(text::kPromptsFirst));
  TRY(store::save_settings(*store, {{kAutoStartKey, flag(enabled)}}));
  bridge->auto_start_enabled = enabled;
  bridge->refresh_presence();
  return status_value(*bridge);
}

Result<CommandValue> open_browser_extension(Services& services, const CommandCall& call) {
  command::Args args(call);
  const auto browser = TRY(args.optional_string("browser"));
  // Kept in a local because target points into it until the browser has been started.
  const auto installed = services.browser_targets ? services.browser_targets() : browser_install_targets();
  const BrowserTarget* target = nullptr;
  if (browser) {
    for (const auto& candidate : installed) {
      if (candidate.id == *browser) target = &candidate;
    }
    // An unknown id still succeeds when there is just one browser to choose. With two installed it
    // is refused, since neither is clearly meant.
    if (!target && installed.size() == 1) target = &installed.front();
    if (!target) return fail(uncoded, std::string(text::kBrowserGone));
  } else if (installed.size() == 1) {
    target = &installed.front();
  }
  // With no browser named and none or several installed, target is still null here and the address
  // goes to the general openers below.
  const std::string url(extension_store_url());
  const bool in_page = services.opens_in_page && services.opens_in_page();
  // A browser that ends at once with a failure (it cannot open a window here) opened nothing: the link
  // is offered as any address nothing opened.
  if (!in_page && target) {
    const auto started = services.opener.start_and_look(target->executable, {url});
    // Only a definite yes ends the command; any other outcome falls through to open_link or the
    // opener.
    if (started && *started == platform::Opened::yes) return CommandValue{};
  }
  // open_link reports no result, so the command counts as done once it was called. The opener
  // below is used only without it, and its failure reaches the caller.
  if (services.open_link) {
    services.open_link(url);
    return CommandValue{};
  }
  if (auto opened = services.opener.open_url(url); !opened)
    return fail(uncoded, std::string(text::kOpenStorePrefix) + opened.error().text());
  return CommandValue{};
}

// Only a candidate with is_meet() brings its own title; the others are named by platform. The
// result is provisional because a matching calendar meeting may replace it in
// accept_detected_meeting.
std::string provisional_title(const DetectedCandidate& candidate) {
  if (candidate.is_meet()) return candidate.title;
  switch (candidate.platform) {
    case mp::Platform::google_meet:
      return "Google Meet call";
    case mp::Platform::zoom:
      return "Zoom call";
    case mp::Platform::microsoft_teams:
      return "Microsoft Teams call";
    case mp::Platform::unknown:
      break;
  }
  return "Meeting call";
}

// is_meet() wins over the platform field, so the calendar calls and the mute choice below agree on
// the platform.
mp::Platform platform_of(const DetectedCandidate& candidate) {
  return candidate.is_meet() ? mp::Platform::google_meet : candidate.platform;
}

// Looks the candidate up again at the time of the call, because the reminder may still show a call
// that has since ended or been replaced. Accepting and dismissing therefore act only on the call
// whose key the window sent.
Result<DetectedCandidate> current_candidate(NativeMessagingBridge& bridge, const std::string& key) {
  auto candidate = bridge.detected_candidate(mp::now_ms());
  if (!candidate || candidate->key() != key) return fail(uncoded, std::string(text::kNoLongerActive));
  return *candidate;
}

Result<CommandValue> accept_detected_meeting(Services& services, const CommandCall& call) {
  command::Args args(call);
  const std::string key = TRY(args.string("callInstanceId"));
  auto bridge = TRY(command::require(services.bridge, call, "bridge"));
  const DetectedCandidate candidate = TRY(current_candidate(*bridge, key));
  const std::string title(base::trim(provisional_title(candidate)));
  // Test and claim happen under one lock, so of two accepts arriving together one gets the claim
  // and the other is told that a start is under way. The claim must stand before listening is
  // requested.
  auto claimed = bridge->pending_start.with_locked([&](std::optional<PendingStart>& pending) {
    if (pending) return false;
    pending = PendingStart{candidate, title, mp::now_ms()};
    return true;
  });
  if (!claimed) return fail(uncoded, std::string(text::kAlreadyStarting));
  bridge->reminder_hold_until_ms = 0;
  if (services.link_calendar_meeting) {
    // The recording is named after its calendar meeting when one matches.
    auto calendar_title =
        services.link_calendar_meeting(title, candidate.meeting_key, platform_of(candidate));
    // A missing or blank calendar title leaves the provisional one in use.
    std::string recording_title(base::trim(calendar_title.value_or("")));
    if (recording_title.empty()) recording_title = title;
    // The calendar was asked without holding the lock, so the claim may be gone by now; it is
    // renamed only if it still exists and is never created anew.
    bridge->pending_start.with_locked([&](std::optional<PendingStart>& pending) {
      if (pending) pending->title = recording_title;
    });
  }
  // Three outcomes: true leaves the claim in place for the recording, false means listening was
  // already on, and an error carries the refusal. A service without start_listening counts as a
  // refusal of kind other.
  auto started = services.start_listening
                     ? services.start_listening()
                     : Result<bool, detected_meetings::StartRefusalError>(
                           fail(detected_meetings::StartRefusal::other, "capture unavailable"));
  if (started && *started) return CommandValue{};
  // Both kinds of failure undo the claim and the calendar link, so a later accept is not blocked
  // and a later recording does not inherit this meeting.
  bridge->clear_pending_start();
  if (services.clear_calendar_link) services.clear_calendar_link();
  if (!started) return fail(uncoded, detected_meetings::explain_start_refusal(started.error().code));
  return fail(uncoded, std::string(text::kAlreadyListening));
}

Result<CommandValue> dismiss_detected_meeting(Services& services, const CommandCall& call) {
  command::Args args(call);
  const std::string key = TRY(args.string("callInstanceId"));
  const bool snooze = TRY(args.optional_boolean("snooze")).value_or(false);
  const bool mute = TRY(args.optional_boolean("mutePlatform")).value_or(false);
  const bool cancel_auto_start = TRY(args.optional_boolean("cancelAutoStart")).value_or(false);
  auto bridge = TRY(command::require(services.bridge, call, "bridge"));
  const DetectedCandidate candidate = TRY(current_candidate(*bridge, key));
  std::shared_ptr<store::StoreHandle> store;
  // Opened before anything is recorded, so a closed store fails the command while the call is
  // still untouched.
  if (mute) store = TRY(store::require_open(services.store, store::kNotOpen));
  // Lists the key among the auto-start attempts, at most once.
  if (cancel_auto_start) {
    bridge->auto_start_attempts.with_locked(
                             [&](std::deque<std::string>& attempts) { remember(attempts, key); });
  }
  const std::uint64_t now = mp::now_ms();
  // Two minutes ahead, held at the maximum instead of wrapping to a moment in the past. With now
  // at 1,000,000 the snooze ends at 1,120,000.
  const std::uint64_t snooze_until = now > UINT64_MAX - 120'000 ? UINT64_MAX : now + 120'000;
  // Muting overrides snoozing: with both set, the call is marked handled and gets no snooze time.
  // The calendar is told the same choice below.
  if (snooze && !mute) {
    bridge->handled.snoozed_until.with_locked(
            [&](std::map<std::string, std::uint64_t>& snoozed) { snoozed[key] = snooze_until; });
  } else {
    detected_meetings::remember_handled(bridge->handled, key);
  }
  if (services.settle_calendar_meeting)
    services.settle_calendar_meeting(candidate.meeting_key, platform_of(candidate), snooze && !mute,
                                     snooze_until);
  if (mute) {
    const mp::Platform platform = platform_of(candidate);
    // Meet is muted through this bridge's own switches, Zoom and Teams through the service
    // callback. An unknown platform has no switch, so there only the single call is settled.
    if (platform == mp::Platform::google_meet) {
      TRY(store::save_settings(*store, {{kDetectionKey, "0"}, {kAutoStartKey, "0"}}));
      apply_detection_off(*bridge);
    } else if (platform == mp::Platform::zoom || platform == mp::Platform::microsoft_teams) {
      if (services.mute_native_platform) TRY(services.mute_native_platform(platform));
    }
  }
  bridge->refresh_presence();
  return CommandValue{};
}

Result<CommandValue> open_detected_meeting_app(Services& services, const CommandCall&) {
  if (services.show_main_window) services.show_main_window();
  return CommandValue{};
}

Result<CommandValue> reminder_ready(Services& services, const CommandCall& call) {
  auto bridge = TRY(command::require(services.bridge, call, "bridge"));
  bridge->refresh_presence();
  return CommandValue{};
}

// Needs the presence slot only, so it answers even when there is no bridge.
Result<CommandValue> meeting_presence_settings(Services& services, const CommandCall& call) {
  auto presence = TRY(command::require(services.presence, call, "coordinator"));
  return CommandValue{base::json::to_compact_string(mp::snapshot_json(presence->snapshot(mp::now_ms())))};
}

}  // namespace

// A null or closed store gives all switches off. Otherwise a row with any value but "1" reads as
// off, and only an absent row takes the fallback.
StoredSwitches load_switches(store::StoreHandle* store) {
  StoredSwitches switches;
  if (!store || !store->is_open()) return switches;
  const bool integration = store::setting_or_none(*store, kIntegrationKey) == "1";
  // A switch without a row of its own follows the older integration switch.
  auto read = [&](std::string_view key) {
    const auto value = store::setting_or_none(*store, key);
    return value ? *value == "1" : integration;
  };
  switches.attribution = read(kAttributionKey);
  switches.detection = read(kDetectionKey);
  // Auto-start has no fallback and needs detection as well. With integration "1", no detection row
  // and auto-start "1", both are on; a detection row of "0" turns both off.
  switches.auto_start = switches.detection && store::setting_or_none(*store, kAutoStartKey) == "1";
  return switches;
}

// Every name bound here also stands in kCommands, which declares how it runs and which windows may
// call it; keep the two in step.
Result<void> install_bridge_commands(command::Registrar& registrar, Services& services) {
  return command::install(registrar, services,
                          {{"google_meet_integration_settings", integration_settings},
                           {"set_google_meet_integration_enabled", set_integration_enabled},
                           {"set_google_meet_detection_enabled", set_detection_enabled},
                           {"set_google_meet_auto_start_enabled", set_auto_start_enabled},
                           {"open_browser_extension", open_browser_extension},
                           {"accept_detected_meeting", accept_detected_meeting},
                           {"dismiss_detected_meeting", dismiss_detected_meeting},
                           {"open_detected_meeting_app", open_detected_meeting_app},
                           {"detected_meeting_reminder_ready", reminder_ready},
                           {"meeting_presence_settings", meeting_presence_settings}});
}

}  // namespace corvalune::native_messaging
