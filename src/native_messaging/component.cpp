#include "native_messaging/component.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app_window/windows.h"
#include "base/environment.h"
#include "base/ignore_failure.h"
#include "base/json.h"
#include "base/text.h"
#include "calendar/manager.h"
#include "detected_meetings/handled.h"
#include "detected_meetings/start_refusal.h"
#include "native_messaging/bridge.h"
#include "native_messaging/relay.h"
#include "platform/opener.h"
#include "recording_events/observer.h"
#include "shell/open_link.h"
#include "shell/shell.h"
#include "sidecar/listening.h"
#include "sidecar/services.h"
#include "sidecar/state.h"
#include "speaker_attribution/speaker_attribution.h"
#include "store/store_handle.h"

namespace corvalune::native_messaging {
namespace {

namespace mp = meeting_presence;

void emit_event(const shell::ShellRef& shell, std::string_view event, std::string payload,
                std::optional<std::string> label) {
  if (!shell.has()) return;
  base::ignore_failure(
      shell().emit(event, std::move(payload), label ? std::optional<std::string_view>(*label) : std::nullopt),
      "a window that is gone misses the event");
}

calendar::DetectedPlatform calendar_platform(mp::Platform platform) {
  // Both sides number the platforms alike.
  return static_cast<calendar::DetectedPlatform>(static_cast<std::uint8_t>(platform));
}

// The meeting page's speaker timeline for the rows of the recording in progress (none while the bridge
// is off or has no page).
std::optional<speaker_attribution::MeetContext> meet_context(base::Slot<NativeMessagingBridge>& slot) {
  auto bridge = slot.get();
  if (!bridge || !bridge->available() || !bridge->attribution_enabled) return std::nullopt;
  auto record = bridge->attribution_copy();
  if (!record) return std::nullopt;
  speaker_attribution::MeetContext context;
  for (const auto& [key, source] : record->sources) {
    speaker_attribution::MeetPage page;
    page.context_active = source.context_active;
    for (const auto& span : source.spans) {
      page.closed.push_back({span.participant.participant_id, span.participant.participant_name,
                             span.start_offset_ms, span.end_offset_ms});
    }
    if (source.current_speaker) {
      page.open =
          speaker_attribution::OpenSegment{source.current_speaker->participant_id,
                                           source.current_speaker->participant_name, source.current_since};
    }
    page.last_seen_ms = source.latest_offset_ms;
    context.pages.push_back(std::move(page));
  }
  return context;
}

Result<bool, detected_meetings::StartRefusalError> start_listening(sidecar::Services& capture) {
  auto state = capture.state.get();
  auto sidecar = capture.sidecar.get();
  if (!state || !sidecar)
    return fail(detected_meetings::StartRefusal::other, "The capture service is not running.");
  return sidecar::start_listening(capture, *state, *sidecar);
}

// The bridge as it follows the capture service's recordings: the title a detected-meeting start asked
// for, the recording state it announces, and a refused start explained in the detected-meeting reminder.
class BrowserBridgeFollower final : public recording_events::RecordingObserver {
 public:
  explicit BrowserBridgeFollower(Lifecycle& lifecycle) : lifecycle_(lifecycle) {}
  void recording_started(recording_events::RecordingStart& start) override;
  void start_refused(const detected_meetings::StartRefusalError& refusal) override;
  void listening_ended() override;

 private:
  Lifecycle& lifecycle_;
};

void BrowserBridgeFollower::recording_started(recording_events::RecordingStart& start) {
  auto bridge = lifecycle_.bridge.get();
  if (!bridge) return;
  auto title = bridge->listening_started(start.started_at_ms);
  if (!title) return;
  emit_event(lifecycle_.shell, "detected-meeting-result",
             base::json::to_compact_string(nlohmann::json{{"state", "listening"}, {"title", *title}}),
             std::string(app_window::kDetectedMeetingReminder));
  start.title = std::move(title);
}

void BrowserBridgeFollower::listening_ended() {
  if (auto bridge = lifecycle_.bridge.get()) bridge->publish_recording_state();
}

void BrowserBridgeFollower::start_refused(const detected_meetings::StartRefusalError& refusal) {
  auto bridge = lifecycle_.bridge.get();
  if (!bridge) return;
  const bool pending =
      bridge->pending_start.with_locked([](std::optional<PendingStart>& p) { return p.has_value(); });
  if (!pending) return;
  bridge->clear_pending_start();
  emit_event(lifecycle_.shell, "detected-meeting-result",
             base::json::to_compact_string(nlohmann::json{
                 {"state", "error"}, {"message", detected_meetings::explain_start_refusal(refusal.code)}}),
             std::string(app_window::kDetectedMeetingReminder));
}

// The commands' reach: the capture service, the main window, the page and the calendar's side of a
// detected meeting. The platform mute stays empty until native detection fills it in.
void join_commands(Lifecycle& lifecycle) {
  Services& commands = lifecycle.commands;
  commands.start_listening = [&capture = lifecycle.capture] { return start_listening(capture); };
  commands.show_main_window = [&lifecycle] {
    base::ignore_failure(lifecycle.shell().post_to_main(
                             [&windows = lifecycle.windows] { app_window::show_main_window(windows); }),
                         "after exit nobody shows the window");
  };
  // In the browser UI the page opens the store itself; the desktop window starts the browser.
  commands.opens_in_page = [&shell = lifecycle.shell] { return shell.has() && shell().backend_name() == "web"; };
  commands.open_link = [&shell = lifecycle.shell](const std::string& url) {
    if (shell.has()) shell::open_link(shell(), url);
  };
  commands.link_calendar_meeting = [&calendar = lifecycle.calendar](
                                       const std::string& title,
                                       const std::optional<std::string>& meeting_key,
                                       mp::Platform platform) -> std::optional<std::string> {
    auto manager = calendar.get();
    if (!manager) return std::nullopt;
    auto meeting = manager->link_detected_meeting(title, meeting_key, calendar_platform(platform));
    if (!meeting) return std::nullopt;
    return meeting->title;
  };
  commands.clear_calendar_link = [&calendar = lifecycle.calendar] {
    if (auto manager = calendar.get()) manager->clear_detected_meeting();
  };
  commands.settle_calendar_meeting = [&calendar = lifecycle.calendar](
                                         const std::optional<std::string>& meeting_key, mp::Platform platform,
                                         bool snooze, std::uint64_t until_ms) {
    auto manager = calendar.get();
    if (!manager) return;
    const auto until = static_cast<std::int64_t>(std::min<std::uint64_t>(until_ms, INT64_MAX));
    manager->match_detected_meeting(meeting_key, calendar_platform(platform), snooze, until);
  };
}

}  // namespace

Lifecycle::Lifecycle(base::Slot<store::StoreHandle>& store, platform::Opener& opener,
                     const shell::ShellRef& shell_ref, const app_window::Windows& app_windows,
                     const base::Environment& inherited, base::Slot<calendar::CalendarManager>& calendars,
                     sidecar::Services& capture_service)
    : commands{.bridge = bridge,
               .store = store,
               .presence = presence,
               .opener = opener,
               .start_listening = {},
               .mute_native_platform = {},
               .show_main_window = {},
               .opens_in_page = {},
               .link_calendar_meeting = {},
               .clear_calendar_link = {},
               .settle_calendar_meeting = {}},
      shell(shell_ref),
      windows(app_windows),
      environment(inherited),
      calendar(calendars),
      capture(capture_service) {
  presence.set(std::make_shared<mp::MeetingPresence>());
}

Result<std::unique_ptr<Lifecycle>> build_lifecycle(const base::ServiceRegistry& shared) {
  auto [store, opener, shell, windows, environment, calendar, capture, recordings, data_folder] =
      TRY((shared.take<base::Slot<store::StoreHandle>, platform::Opener, shell::ShellRef, app_window::Windows,
                       base::Environment, base::Slot<calendar::CalendarManager>, sidecar::Services,
                       recording_events::RecordingObservers, base::DataFolder>()));
  auto lifecycle = std::make_unique<Lifecycle>(store, opener, shell, windows, environment, calendar, capture);
  lifecycle->data_folder = &data_folder;
  join_commands(*lifecycle);
  capture.meet_context = [&bridge = lifecycle->bridge] { return meet_context(bridge); };
  recordings.subscribe(std::make_shared<BrowserBridgeFollower>(*lifecycle));
  return lifecycle;
}

void provide_bridge(base::ServiceRegistry& shared, Lifecycle& lifecycle) {
  shared.provide(lifecycle.bridge);
  shared.provide(lifecycle.presence);
  shared.provide(lifecycle.commands);
}

Result<void> start_bridge(Lifecycle& lifecycle, const base::StartContext&) {
  const auto stored = load_switches(lifecycle.commands.store.get().get());
  BridgeHooks hooks;
  hooks.emit = [&shell = lifecycle.shell](std::string_view event, std::string payload,
                                          std::optional<std::string> label) {
    emit_event(shell, event, std::move(payload), std::move(label));
  };
  hooks.show_reminder = [&lifecycle](detected_meetings::MeetingDetection detection) {
    base::ignore_failure(
        lifecycle.shell().post_to_main([&windows = lifecycle.windows, detection = std::move(detection)] {
          app_window::show_detected_meeting_reminder(windows, detection);
        }),
        "after exit no reminder is shown");
  };
  hooks.close_reminder = [&lifecycle] {
    base::ignore_failure(lifecycle.shell().post_to_main([&windows = lifecycle.windows] {
      app_window::close_detected_meeting_reminder(windows);
    }),
                         "after exit the reminder is gone anyway");
  };
  hooks.calendar_match = [&calendar = lifecycle.calendar](
                             const std::optional<std::string>& meeting_key,
                             mp::Platform platform) -> std::optional<BridgeHooks::CalendarMatch> {
    auto manager = calendar.get();
    if (!manager) return std::nullopt;
    auto match = manager->detected_match(meeting_key, calendar_platform(platform));
    if (!match) return std::nullopt;
    return BridgeHooks::CalendarMatch{std::string(base::trim(match->meeting.title)), match->handled};
  };
  hooks.clear_calendar_link = [&calendar = lifecycle.calendar] {
    if (auto manager = calendar.get()) manager->clear_detected_meeting();
  };
  lifecycle.bridge.set(NativeMessagingBridge::start(lifecycle.data_folder->path, lifecycle.environment,
                                                    {stored.detection, stored.attribution, stored.auto_start},
                                                    lifecycle.presence.get(), std::move(hooks)));
  return ok();
}

void stop_bridge(Lifecycle& lifecycle) {
  if (auto bridge = lifecycle.bridge.get()) bridge->stop();
}

Result<void> install_commands(command::Registrar& registrar, Lifecycle& lifecycle) {
  return install_bridge_commands(registrar, lifecycle.commands);
}

}  // namespace corvalune::native_messaging
