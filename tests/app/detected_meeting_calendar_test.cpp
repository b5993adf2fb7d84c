// A detected Zoom call and the calendar meeting that is on: the reminder names the meeting, accepting
// links it for the recording, dismissing settles the calendar's own reminder. Everything runs through
// the assembly's wiring; only the capture service is replaced by a switch.

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "app/app_fixture.h"
#include "app_window/windows.h"
#include "calendar/manager.h"
#include "calendar/recording_follower.h"
#include "command/handler.h"
#include "lib/component.h"
#include "meeting_presence/presence.h"
#include "native_messaging/bridge.h"
#include "native_messaging/component.h"
#include "native_messaging/meeting_commands/commands.h"
#include "sidecar/component.h"
#include "sidecar/dispatch.h"
#include "sidecar/state.h"
#include "support/calendar_view.h"
#include "support/module_view.h"
#include "support/wait.h"

namespace corvalune::testing {
namespace {

namespace mp = meeting_presence;

class Handlers : public command::Registrar {
 public:
  Result<void> set_handler(std::string_view name, command::CommandFn handler) override {
    handlers_[std::string(name)] = std::move(handler);
    return ok();
  }
  Result<std::string> call(const std::string& name, const nlohmann::json& args) {
    auto value =
        handlers_.at(name)(command::CommandCall{name, "detected-meeting-reminder", args.dump(), nullptr});
    if (!value) return fail(uncoded, value.error().message);
    return value->json;
  }

 private:
  std::map<std::string, command::CommandFn> handlers_;
};

constexpr std::string_view kCall = "zoom-occurrence-1";

class DetectedMeetingCalendar : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    calendar_ = calendar_view(app_);
    ASSERT_TRUE(calendar_);
    // Built as its component builds it, after the calendar it reaches: the bridge hears what the capture
    // service does from then on.
    auto built = lib::ModuleLine<native_messaging::kModule>::view(app_);
    ASSERT_TRUE(built) << built.error();
    bridge_ = *built;
    bridge_->commands.start_listening = [this]() -> Result<bool, detected_meetings::StartRefusalError> {
      if (refusal) return fail(*refusal);
      return true;
    };
    ASSERT_TRUE(native_messaging::install_bridge_commands(handlers_, bridge_->commands));
    // As its component does: the calendar hears what the capture service does.
    calendar::follow_recordings(view_of<sidecar::kServicesModule>(app_).capture.observers, calendar_->manager,
                                {});
  }
  void TearDown() override {
    if (bridge_) native_messaging::stop_bridge(*bridge_);
    if (auto manager = calendar_ ? calendar_->manager.get() : nullptr) manager->stop();
    AppFixture::TearDown();
  }

  // A calendar over the scripted desktop calendar holding `meetings`, started and fetched.
  std::shared_ptr<calendar::CalendarManager> start_calendar(std::vector<calendar::CalendarMeeting> meetings) {
    EXPECT_TRUE(calendar::mac_calendar::save_consent(temp_.path() / "calendar"));
    calendar::Hooks hooks;
    hooks.local_service_present = [] { return true; };
    hooks.local_access = [] { return calendar::mac_calendar::Access::granted; };
    hooks.read_local =
        [meetings](std::int64_t) -> std::expected<calendar::SlotFetchResult, calendar::FetchFailure> {
      calendar::SlotFetchResult result;
      result.events = meetings;
      return result;
    };
    auto manager = std::make_shared<calendar::CalendarManager>(
        temp_.path() / "calendar", std::move(hooks),
        calendar::Timings{std::chrono::milliseconds(5), std::chrono::seconds(30), std::chrono::seconds(1)});
    calendar_->manager.set(manager);
    manager->start();
    EXPECT_TRUE(eventually([&] { return manager->snapshot()->upcoming.size() == meetings.size(); }));
    return manager;
  }

  static calendar::CalendarMeeting zoom_meeting(std::string key, std::string title) {
    const std::int64_t now = static_cast<std::int64_t>(mp::now_ms());
    calendar::CalendarMeeting meeting;
    meeting.key = key;
    meeting.title = std::move(title);
    meeting.start_ms = now - 5 * 60'000;
    meeting.end_ms = now + 25 * 60'000;
    meeting.join_url = "https://us02web.zoom.us/j/" + key;
    meeting.slot = calendar::kLocalSlot;
    meeting.join_available = true;
    return meeting;
  }

  // The bridge, and a joined Zoom call seen by native detection; the reminder it raises is shown.
  void detect_zoom_call() {
    bridge_folder_.path = temp_.path() / "bridge";
    bridge_->data_folder = &bridge_folder_;
    ASSERT_TRUE(native_messaging::start_bridge(*bridge_, {}));
    mp::PresenceObservation call;
    call.session_id = "zoom:42";
    call.occurrence_id = std::string(kCall);
    call.observed_at_ms = mp::now_ms();
    call.provider = mp::Provider::linux_native;
    call.platform = mp::Platform::zoom;
    call.phase = mp::Phase::joined;
    bridge_->presence.get()->set_provider(mp::Provider::linux_native,
                                          {{call}, {call}, 60'000, false, mp::Health::ready});
    bridge_->bridge.get()->set_native_meetings({call});
    shell_.drain();
  }

  std::string reminder_page() { return shell_.window(app_window::kDetectedMeetingReminder).options.page; }
  std::optional<calendar::DetectionLink> detection_link(calendar::CalendarManager& manager) {
    return manager.state().with_locked([](calendar::CalendarState& s) { return s.detection_link; });
  }
  std::string pending_title() {
    return bridge_->bridge.get()->pending_start.with_locked(
        [](std::optional<native_messaging::PendingStart>& p) { return p ? p->title : std::string(); });
  }

  void expect_unmatched() {
    ASSERT_TRUE(shell_.has_window(app_window::kDetectedMeetingReminder));
    EXPECT_NE(reminder_page().find("title=&"), std::string::npos) << reminder_page();
    EXPECT_NE(reminder_page().find("calendarMatched=false"), std::string::npos);
    auto accepted = handlers_.call("accept_detected_meeting", {{"callInstanceId", kCall}});
    ASSERT_TRUE(accepted) << accepted.error();
    EXPECT_EQ(pending_title(), "Zoom call");
  }

  std::optional<detected_meetings::StartRefusalError> refusal;
  Handlers handlers_;
  calendar::Lifecycle* calendar_ = nullptr;
  native_messaging::Lifecycle* bridge_ = nullptr;
  base::DataFolder bridge_folder_;
};

TEST_F(DetectedMeetingCalendar, TheMatchedMeetingNamesTheReminderAndTheRecording) {
  auto manager = start_calendar({zoom_meeting("98765", " Board review ")});
  detect_zoom_call();
  ASSERT_TRUE(shell_.has_window(app_window::kDetectedMeetingReminder));
  EXPECT_NE(reminder_page().find("title=Board%20review&"), std::string::npos) << reminder_page();
  EXPECT_NE(reminder_page().find("calendarMatched=true"), std::string::npos);

  // A refused start is explained, and forgets the link and the pending start.
  refusal = detected_meetings::StartRefusalError(detected_meetings::StartRefusal::preparing, "Loading models");
  auto refused = handlers_.call("accept_detected_meeting", {{"callInstanceId", kCall}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Transcription is still preparing. Try again when it finishes.");
  EXPECT_FALSE(detection_link(*manager));
  EXPECT_EQ(pending_title(), "");

  refusal.reset();
  ASSERT_TRUE(handlers_.call("accept_detected_meeting", {{"callInstanceId", kCall}}));
  EXPECT_EQ(pending_title(), "Board review");
  auto link = detection_link(*manager);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->title, "Zoom call");
  ASSERT_TRUE(link->meeting);
  EXPECT_EQ(link->meeting->key, "98765");

  // Snoozing the detection snoozes the calendar meeting until the same moment; it is handled now.
  const auto before = static_cast<std::int64_t>(mp::now_ms());
  ASSERT_TRUE(handlers_.call("dismiss_detected_meeting", {{"callInstanceId", kCall}, {"snooze", true}}));
  auto settled = manager->state().with_locked([](calendar::CalendarState& s) { return s; });
  EXPECT_TRUE(settled.handled_keys.contains("98765"));
  ASSERT_TRUE(settled.snoozed_until.contains("98765"));
  EXPECT_GE(settled.snoozed_until["98765"], before + 120'000);
}

TEST_F(DetectedMeetingCalendar, ACallTheCalendarAlreadyAnsweredRaisesNoSecondPrompt) {
  auto manager = start_calendar({zoom_meeting("98765", "Board review")});
  manager->match_detected_meeting(std::nullopt, calendar::DetectedPlatform::zoom, false, 0);
  detect_zoom_call();
  EXPECT_FALSE(shell_.has_window(app_window::kDetectedMeetingReminder));
}

TEST_F(DetectedMeetingCalendar, ARefusalAfterTheStartIsExplainedInTheReminder) {
  start_calendar({zoom_meeting("98765", "Board review")});
  detect_zoom_call();
  ASSERT_TRUE(handlers_.call("accept_detected_meeting", {{"callInstanceId", kCall}}));
  // The capture service refuses later, as its own event, in words of its own; the kind is what the
  // recording state shows in the way.
  auto state = std::make_shared<sidecar::CaptureState>();
  state->with_record([](sidecar::CaptureStateRecord& s) {
    s.phase = sidecar::Phase::ready;
    s.diarization_state = "ready";
    s.speaker_profiles_state = "enrolling";
  });
  app_.capture_state.set(state);
  sidecar::dispatch_event(*state, view_of<sidecar::kServicesModule>(app_).capture,
                          nlohmann::json{{"event", "listen_rejected"}, {"text", "Busy."}});
  // The event ends with the recording state published, after the reminder's answer.
  const auto emitted = shell_.emitted();
  const auto result = std::find_if(emitted.rbegin(), emitted.rend(),
                                   [](const auto& e) { return e.event == "detected-meeting-result"; });
  ASSERT_NE(result, emitted.rend());
  EXPECT_EQ(nlohmann::json::parse(result->payload)["message"],
            "Finish or cancel voice enrollment in Corvalune, then try again.");
  EXPECT_EQ(pending_title(), "");
}

// Without a calendar, or with two Zoom meetings on at once, the call keeps its own name and nothing in
// the calendar is marked.
TEST_F(DetectedMeetingCalendar, WithoutACalendarTheCallKeepsItsOwnName) {
  detect_zoom_call();
  expect_unmatched();
}

TEST_F(DetectedMeetingCalendar, TwoZoomMeetingsOnAtOnceMatchNeither) {
  auto manager = start_calendar({zoom_meeting("111", "One"), zoom_meeting("222", "Two")});
  detect_zoom_call();
  expect_unmatched();
  auto link = detection_link(*manager);
  ASSERT_TRUE(link);
  EXPECT_FALSE(link->meeting);
  ASSERT_TRUE(handlers_.call("dismiss_detected_meeting", {{"callInstanceId", kCall}}));
  EXPECT_TRUE(manager->state()
                  .with_locked([](calendar::CalendarState& s) { return s.handled_keys.empty(); }));
}

}  // namespace
}  // namespace corvalune::testing
