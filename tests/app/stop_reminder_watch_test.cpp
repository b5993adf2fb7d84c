#include <gtest/gtest.h>

#include "base/clock.h"
#include "calendar/reminder_watch.h"
#include "sidecar/state.h"
#include "sidecar/stop_reminder.h"

namespace corvalune::calendar {
namespace {

using std::chrono::seconds;

constexpr seconds kLimit{300};

// A recording in progress whose two sources report levels on a manual clock.
struct StopWatch : ::testing::Test {
  base::ManualClock clock{1'000'000};
  base::ScopedClockOverride clock_override{clock};
  sidecar::CaptureState state;

  void SetUp() override {
    state.with_record(
        [](sidecar::CaptureStateRecord& record) { record.phase = sidecar::Phase::listening; });
  }
  void levels(double system, double microphone) {
    state.with_record([&](sidecar::CaptureStateRecord& record) {
      sidecar::stop_reminder::track_silence(record.stop_reminder, "system", system, clock.monotonic_now());
      sidecar::stop_reminder::track_silence(record.stop_reminder, "microphone", microphone,
                                            clock.monotonic_now());
    });
  }
  // Both sources report silence once a second for `span`.
  void quiet_for(seconds span) {
    for (seconds passed{0}; passed < span; ++passed) {
      clock.advance(seconds(1));
      levels(0, 0);
    }
  }
  std::optional<sidecar::RecordingStopReminder> pass(const std::optional<std::string>& ended = std::nullopt) {
    return update_stop_reminder(state, ended, kLimit);
  }
};

TEST_F(StopWatch, AsksAfterFiveMinutesOfSilenceOnBothSources) {
  levels(0, 0);
  quiet_for(seconds(299));
  EXPECT_FALSE(pass());
  quiet_for(seconds(1));
  auto reminder = pass();
  ASSERT_TRUE(reminder);
  EXPECT_TRUE(reminder->silence);
  EXPECT_EQ(reminder->key, "0:1");
  // Still the same reminder on the next pass.
  EXPECT_EQ(pass()->key, "0:1");
}

TEST_F(StopWatch, SoundOrAGapInTheReportsEndsTheSilence) {
  levels(0, 0);
  quiet_for(seconds(200));
  levels(0, 0.5);  // someone spoke into the microphone
  quiet_for(seconds(200));
  EXPECT_FALSE(pass());
  // The silence counts from the first quiet report after the sound.
  quiet_for(seconds(100));
  EXPECT_FALSE(pass());
  quiet_for(seconds(1));
  ASSERT_TRUE(pass());
  // Reports more than three seconds apart: the silence cannot be measured and the reminder goes.
  clock.advance(seconds(4));
  EXPECT_FALSE(pass());
}

TEST_F(StopWatch, TheMeetingsEndReplacesASilenceReminderAndIsAskedOnce) {
  levels(0, 0);
  quiet_for(kLimit);
  auto silence = pass();
  ASSERT_TRUE(silence && silence->silence);
  auto ended = pass(std::string("meeting-1"));
  ASSERT_TRUE(ended);
  EXPECT_FALSE(ended->silence);
  EXPECT_EQ(ended->meeting, "meeting-1");
  EXPECT_EQ(ended->key, "0:2");
  // Keeping the recording after the end: no second meeting-ended reminder for that meeting.
  state.with_record([](sidecar::CaptureStateRecord& record) {
    record.stop_reminder.pending.reset();
    record.stop_reminder.dismissed_meeting = "meeting-1";
    record.stop_reminder.snooze_until = base::clock().monotonic_now() + seconds(300);
  });
  EXPECT_FALSE(pass(std::string("meeting-1")));
}

TEST_F(StopWatch, NothingIsAskedOrKeptWhileNoRecordingRuns) {
  levels(0, 0);
  quiet_for(kLimit);
  ASSERT_TRUE(pass());
  state.with_record([](sidecar::CaptureStateRecord& record) { record.phase = sidecar::Phase::ready; });
  EXPECT_FALSE(pass(std::string("meeting-1")));
  state.with_record([](sidecar::CaptureStateRecord& record) {
    EXPECT_FALSE(record.stop_reminder.pending);
    EXPECT_FALSE(record.stop_reminder.system.last_sample);
    EXPECT_FALSE(record.stop_reminder.microphone.last_sample);
  });
}

// After a pass the watcher sleeps until what it knows falls due, looks closely while a recording runs
// or a meeting waits for transcription, and otherwise rests long: a change is told to it.
TEST(ReminderWatchRest, SleepsUntilTheNextDeadlineWithinItsLongestRest) {
  using std::chrono::milliseconds;
  constexpr std::int64_t kAt = 1'700'000'000'000;
  struct Case {
    const char* what;
    std::optional<std::int64_t> next_at_ms;
    bool close;
    milliseconds rest;
  };
  const Case cases[] = {
      {"nothing known", std::nullopt, false, calendar::kReminderWatchLongestRest},
      {"a meeting in an hour", kAt + 3'600'000, false, calendar::kReminderWatchLongestRest},
      {"a meeting in two minutes", kAt + 120'000, false, milliseconds(120'000)},
      {"a meeting in 50 ms", kAt + 50, false, calendar::kReminderWatchSlice},
      {"a meeting already due", kAt - 1'000, false, calendar::kReminderWatchSlice},
      {"a recording runs", kAt + 3'600'000, true, calendar::kReminderWatchSlice},
      {"a recording runs, nothing known", std::nullopt, true, calendar::kReminderWatchSlice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(calendar::reminder_watch_rest(c.next_at_ms, c.close, kAt), c.rest);
  }
}

}  // namespace
}  // namespace corvalune::calendar
