/*
 * Joins the browser bridge to the shell, the capture service, native detection, the calendar and
 * the store. Control runs both ways: the bridge reaches the application through the hooks and
 * command lambdas built here, and the capture service's recording events reach the bridge through
 * a subscribed observer. The bridge lives in the `services.bridge` slot, which
 * `start_browser_bridge` fills. Code that uses the bridge looks the slot up at the time of the
 * call and does nothing, or answers with nothing, while it is empty, so the observer may be
 * subscribed before the bridge starts.
 */
#include "lib/meeting_detection.h"

#include <memory>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "app_window/windows.h"
#include "base/json.h"
#include "base/text.h"
#include "calendar/manager.h"
#include "detected_meetings/handled.h"
#include "detected_meetings/start_refusal.h"
#include "lib/component.h"
#include "lib/lib_components.h"
#include "lib/services.h"
#include "meeting_presence/presence.h"
#include "native_meeting_presence/component.h"
#include "native_messaging/bridge.h"
#include "native_messaging/module_graph.h"
#include "native_messaging/relay.h"
#include "recording_events/observer.h"
#include "sidecar/listening.h"
#include "sidecar/state.h"
#include "store/store_handle.h"

namespace corvalune::lib {
namespace {

namespace mp = meeting_presence;

void emit_event(Services& services, std::string_view event, std::string payload,
                std::optional<std::string> label) {
  // Without a shell the event is dropped, not queued for later.
  if (!services.shell.has()) return;
  base::ignore_failure(services.shell().emit(event, std::move(payload),
                                             label ? std::optional<std::string_view>(*label) : std::nullopt),
                       "a window that is gone misses the event");
}

}  // namespace

// Answers nothing when the bridge is absent, unavailable or has attribution switched off, or when
// it has no record. A record without sources still gives a context, with an empty page list.
std::optional<speaker_attribution::MeetContext> meet_context(Services& services) {
  auto bridge = services.bridge.get();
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
    // The segment still being spoken has a start but no end, so it stays apart from the closed
    // ones. A source with no current speaker leaves `page.open` as it was constructed.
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

namespace {

// The conversion goes by number alone. A platform added or moved in one enum needs the same number
// in the other: the cast compiles either way and would silently yield a different platform.
calendar::DetectedPlatform calendar_platform(mp::Platform platform) {
  // Both sides number the platforms alike.
  return static_cast<calendar::DetectedPlatform>(static_cast<std::uint8_t>(platform));
}

// Both the capture state and the sidecar must be present. If either is missing the caller gets a
// refusal with code `other` instead of an attempted start.
Result<bool, detected_meetings::StartRefusalError> start_listening(Services& services) {
  auto state = services.capture_state.get();
  auto sidecar = services.sidecar.get();
  if (!state || !sidecar)
    return fail(detected_meetings::StartRefusal::other, "The capture service is not running.");
  return sidecar::start_listening(services.capture, *state, *sidecar);
}

// The browser bridge as it follows the capture service's recordings: the title a detected-meeting start
// asked for, the recording state it announces, and a refused start explained in the detected-meeting
// reminder.
class BrowserBridgeFollower final : public recording_events::RecordingObserver {
 public:
  explicit BrowserBridgeFollower(Services& services) : services_(services) {}
  void recording_started(recording_events::RecordingStart& start) override;
  void start_refused(const detected_meetings::StartRefusalError& refusal) override;
  void listening_ended() override;

 private:
  // Held by reference, so the services must outlive the subscription; the bridge itself is fetched
  // anew for each event.
  Services& services_;
};

// The bridge answers with a title only for some recordings. Without one, no event is sent and
// `start.title` keeps its value.
void BrowserBridgeFollower::recording_started(recording_events::RecordingStart& start) {
  auto bridge = services_.bridge.get();
  if (!bridge) return;
  auto title = bridge->listening_started(start.started_at_ms);
  if (!title) return;
  emit_event(services_, "detected-meeting-result",
             base::json::to_compact_string(nlohmann::json{{"state", "listening"}, {"title", *title}}),
             std::string(app_window::kDetectedMeetingReminder));
  // Moved last, because the payload above still reads the title. `start` is a reference, so
  // whoever raised the event sees the new title.
  start.title = std::move(title);
}

void BrowserBridgeFollower::listening_ended() {
  if (auto bridge = services_.bridge.get()) bridge->publish_recording_state();
}

// A refusal is reported in the reminder only while the bridge has a pending start; refusals of
// other starts pass without an event.
void BrowserBridgeFollower::start_refused(const detected_meetings::StartRefusalError& refusal) {
  auto bridge = services_.bridge.get();
  if (!bridge) return;
  // Only a bool leaves the lock, never a reference to the guarded value.
  const bool pending = bridge->pending_start.with_locked(
      [](std::optional<native_messaging::PendingStart>& p) { return p.has_value(); });
  if (!pending) return;
  bridge->clear_pending_start();
  emit_event(services_, "detected-meeting-result",
             base::json::to_compact_string(nlohmann::json{
                 {"state", "error"}, {"message", detected_meetings::explain_start_refusal(refusal.code)}}),
             std::string(app_window::kDetectedMeetingReminder));
}

}  // namespace

void bridge_follows_recordings(Services& services) {
  services.capture.observers.subscribe(std::make_shared<BrowserBridgeFollower>(services));
}

// The lambdas capture `services` by reference and look up the calendar manager and the capture
// service when called, so these may appear after this object is built.
native_messaging::Services browser_bridge_commands(Services& services) {
  return {.bridge = services.bridge,
          .store = services.store,
          .presence = services.meeting_presence,
          .opener = services.opener,
          .start_listening = [&services] { return start_listening(services); },
          .mute_native_platform = [&services](mp::Platform platform) -> Result<void> {
            auto detection = TRY(ModuleLine<native_meeting_presence::kModule>::view(services));
            return native_meeting_presence::mute_platform(*detection, platform);
          },
          .show_main_window =
              [&services] {
                base::ignore_failure(services.shell().post_to_main(
                                         [&services] { app_window::show_main_window(services.windows); }),
                                     "after exit nobody shows the window");
              },
          // In the browser UI the page opens the store itself; the desktop window starts the browser.
          .open_in_page = [&services](const std::string& url) -> std::optional<Result<void>> {
            // An empty optional means the page was not opened here and leaves the choice to the
            // caller; a filled one carries the outcome of an attempt, which may itself be a
            // failure.
            if (!services.shell.has() || services.shell().backend_name() != "web") return std::nullopt;
            return services.shell().open_url(url);
          },
          .link_calendar_meeting = [&services](const std::string& title,
                                               const std::optional<std::string>& meeting_key,
                                               mp::Platform platform) -> std::optional<std::string> {
            auto manager = calendar_manager(services);
            if (!manager) return std::nullopt;
            auto meeting = manager->link_detected_meeting(title, meeting_key, calendar_platform(platform));
            if (!meeting) return std::nullopt;
            return meeting->title;
          },
          .clear_calendar_link =
              [&services] {
                if (auto manager = calendar_manager(services)) manager->clear_detected_meeting();
              },
          .settle_calendar_meeting =
              [&services](const std::optional<std::string>& meeting_key, mp::Platform platform, bool snooze,
                          std::uint64_t until_ms) {
                auto manager = calendar_manager(services);
                if (!manager) return;
                // Clamped while still unsigned, since a larger value would turn negative in the
                // cast: 1700000000000 passes unchanged, while UINT64_MAX becomes INT64_MAX rather
                // than -1.
                const auto until = static_cast<std::int64_t>(std::min<std::uint64_t>(until_ms, INT64_MAX));
                manager->match_detected_meeting(meeting_key, calendar_platform(platform), snooze, until);
              }};
}

void start_browser_bridge(Services& services, const std::filesystem::path& data_dir) {
  // Reads the stored switches, so the store must be in its slot by now; the component's `needs`
  // sees to that order.
  const auto stored = native_messaging::load_switches(services.store.get().get());
  native_messaging::BridgeHooks hooks;
  hooks.emit = [&services](std::string_view event, std::string payload, std::optional<std::string> label) {
    emit_event(services, event, std::move(payload), std::move(label));
  };
  hooks.show_reminder = [&services](detected_meetings::MeetingDetection detection) {
    // The posted task may run after this hook has returned, so it owns the detection instead of
    // referring to the parameter.
    base::ignore_failure(services.shell().post_to_main([&services, detection = std::move(detection)] {
      app_window::show_detected_meeting_reminder(services.windows, detection);
    }),
                         "after exit no reminder is shown");
  };
  hooks.close_reminder = [&services] {
    base::ignore_failure(services.shell().post_to_main(
                             [&services] { app_window::close_detected_meeting_reminder(services.windows); }),
                         "after exit the reminder is gone anyway");
  };
  hooks.calendar_match =
      [&services](const std::optional<std::string>& meeting_key,
                  mp::Platform platform) -> std::optional<native_messaging::BridgeHooks::CalendarMatch> {
    auto manager = calendar_manager(services);
    if (!manager) return std::nullopt;
    auto match = manager->detected_match(meeting_key, calendar_platform(platform));
    if (!match) return std::nullopt;
    return native_messaging::BridgeHooks::CalendarMatch{std::string(base::trim(match->meeting.title)),
                                                        match->handled};
  };
  hooks.clear_calendar_link = [&services] {
    if (auto manager = calendar_manager(services)) manager->clear_detected_meeting();
  };
  // The slot is filled only once `start` has returned. None of the hooks above reads
  // `services.bridge`, so they do not depend on that moment.
  services.bridge.set(native_messaging::NativeMessagingBridge::start(
      data_dir, services.environment.find("HOME"), {stored.detection, stored.attribution, stored.auto_start},
      services.meeting_presence.get(), std::move(hooks)));
}

// The slot keeps the stopped bridge, so later lookups still find an object there.
void stop_browser_bridge(Services& services) {
  if (auto bridge = services.bridge.get()) bridge->stop();
}

Component native_messaging_component() {
  // `store` supplies the switches and `data_folder` the directory passed to the start step. The
  // observer is subscribed at creation, ahead of that step, and finds an empty slot until the
  // bridge is set.
  return {.name = native_messaging::graph::kGraph.name("native_messaging"),
          .needs = native_messaging::graph::kGraph.needs({"store", "data_folder"}),
          .create = always_created<bridge_follows_recordings>,
          .steps = {{"start browser bridge",
                     [](Services& s, StartContext& c) -> Result<Next> {
                       start_browser_bridge(s, c.data_dir);
                       return Next::go_on;
                     }}},
          .stop = stop_browser_bridge};
}

}  // namespace corvalune::lib
