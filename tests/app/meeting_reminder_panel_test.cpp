// The "Meeting starting now" reminder through the application's own presentation: the panel takes its
// height from what it offers and the detected-meeting panel moves below its real bottom edge; when the
// panel cannot open, a desktop notification with the accept button is sent and the main window shows
// the reminder, and the person's answer to the notification settles the reminder once.

#include <gtest/gtest.h>

#include "app/app_fixture.h"
#include "app_window/component.h"
#include "app_window/windows.h"
#include "base/clock.h"
#include "calendar/manager.h"
#include "calendar/reminder_watch.h"
#include "calendar/reminders.h"
#include "detected_meetings/meeting_detection.h"
#include "sidecar/state.h"
#include "support/calendar_view.h"
#include "support/module_view.h"

namespace corvalune::testing {
namespace {

constexpr std::int64_t kMinuteMs = 60'000;

class MeetingReminderPresentation : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    calendar_ = calendar_view(app_);
    ASSERT_TRUE(calendar_);
    calendar::Hooks hooks;
    hooks.publish = [](std::string_view, const std::string&) {};
    hooks.local_service_present = [] { return false; };
    hooks.open_link = [this](const std::string& url) -> Result<void> {
      opened_.push_back(url);
      return ok();
    };
    hooks.start_listening = [] { return Result<bool>(true); };
    hooks.is_recording = [this] { return listening_; };
    manager_ = std::make_shared<calendar::CalendarManager>(temp_.path() / "calendar", std::move(hooks));
    calendar_->manager.set(manager_);
    capture_ = std::make_shared<sidecar::CaptureState>();
    app_.capture_state.set(capture_);
    shell_.set_monitors({{0, 0, 1920, 1080, 1.0, true}}, std::pair(100, 100));
  }

  void set_listening(bool listening) {
    listening_ = listening;
    capture_->with_record([&](sidecar::CaptureStateRecord& record) {
      record.phase = listening ? sidecar::Phase::listening : sidecar::Phase::ready;
    });
  }

  // A meeting that started a minute ago, made due and handed to the presentation.
  calendar::CalendarMeeting present(const std::string& key) {
    const std::int64_t now = base::clock().unix_millis();
    calendar::CalendarMeeting meeting;
    meeting.key = key;
    meeting.title = "Budget & plan " + key;
    meeting.start_ms = now - kMinuteMs;
    meeting.end_ms = now + 30 * kMinuteMs;
    meeting.join_url = "https://zoom.us/j/" + key;
    meeting.join_available = true;
    manager_->state().with_locked([&](calendar::CalendarState& state) {
      state.connected = true;
      state.upcoming = {meeting};
    });
    EXPECT_TRUE(manager_->take_due(now));
    calendar::present_meeting_reminder(*calendar_, meeting);
    shell_.drain();
    return meeting;
  }

  calendar::CalendarState state() {
    return manager_->state().with_locked([](calendar::CalendarState& s) { return s; });
  }

  calendar::Lifecycle* calendar_ = nullptr;
  std::shared_ptr<calendar::CalendarManager> manager_;
  std::shared_ptr<sidecar::CaptureState> capture_;
  std::vector<std::string> opened_;
  bool listening_ = false;
};

TEST_F(MeetingReminderPresentation, TheDetectedMeetingPanelGoesBelowTheReminderAtItsRealHeight) {
  detected_meetings::MeetingDetection call;
  call.page_title = "Zoom call";
  call.platform = detected_meetings::MeetingPlatform::zoom;
  call.call_instance_id = "call-1";
  app_window::show_detected_meeting_reminder(view_of<app_window::kWindowsModule>(app_), call);
  ASSERT_EQ(shell_.window(app_window::kDetectedMeetingReminder).position, std::pair(1504, 32));

  // Two choices: 108 tall; three while a recording runs: 212 tall. The detected panel follows each time.
  for (const bool listening : {false, true}) {
    SCOPED_TRACE(listening);
    set_listening(listening);
    present(listening ? "b" : "a");
    const auto panel = shell_.window(calendar::kMeetingReminderWindow);
    ASSERT_TRUE(panel.visible);
    const int height = calendar::reminder_panel_height(listening);
    EXPECT_EQ(panel.height, height);
    EXPECT_EQ(panel.position, std::pair(1504, 32));
    EXPECT_EQ(shell_.window(app_window::kDetectedMeetingReminder).position, std::pair(1504, 32 + height + 8));
  }
  EXPECT_TRUE(shell_.notifications().empty());
}

TEST_F(MeetingReminderPresentation, APanelThatCannotOpenSendsANotificationWhoseAnswerSettlesTheReminder) {
  shell_.fail_create_window = "no display";
  ASSERT_TRUE(shell_.hide_window("main"));
  const auto meeting = present("a");

  ASSERT_EQ(shell_.notifications().size(), 1u);
  const shell::Notification note = shell_.notifications().front();
  EXPECT_EQ(note.title, "Meeting starting now");
  EXPECT_TRUE(note.body.starts_with("Budget & plan a\n")) << note.body;
  EXPECT_TRUE(note.body.ends_with(" · Join now and start listening?\nTell everyone and get permission before recording."))
      << note.body;
  ASSERT_EQ(note.actions.size(), 1u);
  EXPECT_EQ(note.actions[0].id, "calendar-accept");
  EXPECT_EQ(note.actions[0].label, "Join & Listen");
  ASSERT_TRUE(note.on_answer);
  // The main window shows the reminder instead, and says why.
  EXPECT_TRUE(shell_.is_visible("main"));
  EXPECT_TRUE(state().prompt_in_app);
  EXPECT_EQ(state().status, "Reminder popup unavailable · opened Corvalune and sent a system notification");

  // The accept button joins the meeting as the panel would; a second answer to the settled reminder
  // changes nothing.
  note.on_answer("calendar-accept");
  EXPECT_EQ(opened_, std::vector<std::string>{*meeting.join_url});
  EXPECT_FALSE(state().pending);
  note.on_answer(shell::kNotificationClosed);
  note.on_answer("calendar-accept");
  EXPECT_EQ(opened_.size(), 1u);
  EXPECT_EQ(state().status, "Meeting opened · waiting for capture confirmation");

  // While recording, the button offers a separate recording; closing the notification dismisses.
  set_listening(true);
  present("b");
  ASSERT_EQ(shell_.notifications().size(), 2u);
  const shell::Notification second = shell_.notifications().back();
  EXPECT_EQ(second.actions.at(0).label, "Join & record separately");
  second.on_answer(shell::kNotificationClosed);
  EXPECT_FALSE(state().pending);
  EXPECT_EQ(state().status, "Reminder dismissed · watching for other online meetings");
  EXPECT_EQ(opened_.size(), 1u);

  // A press on the notification itself keeps the reminder and shows it in the main window.
  set_listening(false);
  present("c");
  ASSERT_TRUE(shell_.hide_window("main"));
  shell_.notifications().back().on_answer(shell::kNotificationClicked);
  shell_.drain();
  EXPECT_TRUE(state().pending);
  EXPECT_TRUE(state().prompt_in_app);
  EXPECT_TRUE(shell_.is_visible("main"));
}

}  // namespace
}  // namespace corvalune::testing
