// The answer to "Stop recording?" from its reminder window, and the silence tracking that the level
// events feed, on a manual clock.

#include <cmath>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "lib/inline_commands.h"
#include "lifecycle_fixture.h"
#include "sidecar/component.h"
#include "sidecar/dispatch.h"
#include "sidecar/listening.h"
#include "sidecar/stop_reminder_answer.h"
#include "support/module_view.h"

namespace corvalune::testing {
namespace {

using namespace std::chrono_literals;
using lib::testing::rejected;
using lib::testing::resolved;
using nlohmann::json;
using sidecar::CaptureStateRecord;
using sidecar::Phase;

// Sends the reminder window's commands as its page would and reads the capture state record
// afterwards, then separately feeds level events straight to the dispatcher. The reminder tests
// put a pending reminder into the record by hand, so none of them depends on the timing that would
// raise one. An answer is accepted only with the reminder window's label, a matching key and a
// recording that is still listening. The silence tests run on a manual clock that moves only when
// advanced, which is what makes their exact time comparisons possible.
constexpr std::string_view kReminderWindow = "recording-stop-reminder";

class StopReminder : public LifecycleFixture {
 protected:
  // The window label in the third argument decides whether the command is let through. The same
  // command sent without it at the end of the first test is refused.
  lib::testing::Answer answer(const std::string& key, bool stop) {
    return call("answer_recording_stop_reminder", json{{"key", key}, {"stop", stop}}.dump(),
                std::string(kReminderWindow));
  }
  // Overwrites any reminder already pending and changes nothing else in the record. The phase in
  // particular stays as it was, so a test that wants its answer accepted must also call listening
  // or start a real recording.
  void raise(const std::string& key, bool silence, std::optional<std::string> meeting = std::nullopt) {
    state_->with_record([&](CaptureStateRecord& s) {
      s.stop_reminder.pending = sidecar::RecordingStopReminder{key, silence, meeting};
    });
  }
  void listening() {
    state_->with_record([](CaptureStateRecord& s) { s.phase = Phase::listening; });
  }
};

TEST_F(StopReminder, KeepRecordingQuietsTheReminder) {
  base::ManualClock clock(1'000);
  // The override has to be in place before the first answer, because the snooze time is later
  // compared with this clock. Being declared after the clock, it is also destroyed before it.
  base::ScopedClockOverride use(clock);
  listening();

  raise("silence-1", true);
  EXPECT_EQ(answer("silence-1", false), resolved("null"));
  // This is a copy of the fields at one moment, so it has to be read again after the next answer.
  auto after = state_->snapshot().stop_reminder;
  EXPECT_FALSE(after.pending);
  EXPECT_TRUE(after.suppressed_until_sound);
  // Answering twice: the reminder is gone.
  EXPECT_EQ(answer("silence-1", false), rejected(sidecar::listening_text::kReminderGone));

  raise("meeting-2", false, "meeting-key");
  // A wrong key must be refused without using up the reminder. The right key is accepted on the
  // next line, which shows it was still pending.
  EXPECT_EQ(answer("other-key", false), rejected(sidecar::listening_text::kReminderGone));
  EXPECT_EQ(answer("meeting-2", false), resolved("null"));
  after = state_->snapshot().stop_reminder;
  EXPECT_EQ(after.dismissed_meeting, "meeting-key");
  // The clock is not advanced in this test, so the snooze can be compared for equality: exactly
  // 300 seconds after the answer.
  EXPECT_EQ(after.snooze_until, clock.monotonic_now() + 300s);

  // Not while finalizing, and not once the recording stopped.
  raise("late", true);
  // The phase is still listening here, so the finalizing flag alone causes the refusal. The next
  // change clears the flag and moves the phase, which leaves the phase as the only reason.
  state_->with_record([](CaptureStateRecord& s) { s.finalizing = true; });
  EXPECT_EQ(answer("late", false), rejected(sidecar::listening_text::kReminderGone));
  state_->with_record([](CaptureStateRecord& s) {
    s.finalizing = false;
    s.phase = Phase::ready;
  });
  EXPECT_EQ(answer("late", false), rejected(sidecar::listening_text::kReminderGone));
  // A refused answer leaves the pending reminder in place.
  EXPECT_EQ(state_->snapshot().stop_reminder.pending->key, "late");

  // Only the reminder window may answer.
  EXPECT_EQ(call("answer_recording_stop_reminder", R"({"key":"late","stop":false})"),
            rejected(lib::kWindowNotAllowedText, lib::kWindowNotAllowedCode));
}

TEST_F(StopReminder, StopAnswerStopsTheRecording) {
  use_scenario(
      {R"({"after_ms":0,"event":{"event":"utterance","id":"u1","index":0,"text":"long silence after this","start_ms":0,"end_ms":900}})"});
  start_service();
  EXPECT_EQ(call("start_listen"), resolved("null"));
  // The utterance arrives asynchronously. Without this wait the stop could overtake it, and the
  // saved recording expected at the end would not be certain.
  ASSERT_TRUE(eventually([&] { return int_of("SELECT COUNT(*) FROM utterances") == 1; }));
  raise("silence-9", true);
  // Set beforehand so that the false expected after the answer shows a real reset and not the
  // initial value.
  state_->with_record([](CaptureStateRecord& s) { s.stop_reminder.suppressed_until_sound = true; });

  // A stale key must not stop anything, even with stop set to true: the request counter stays at 0
  // and reaches 1 only with the matching key.
  EXPECT_EQ(answer("stale", true), rejected(sidecar::listening_text::kReminderGone));
  EXPECT_EQ(sidecar_->stop_request_id.load(), 0u);
  EXPECT_EQ(answer("silence-9", true), resolved("null"));
  EXPECT_EQ(sidecar_->stop_request_id.load(), 1u);
  const auto stopped = state_->snapshot();
  EXPECT_FALSE(stopped.stop_reminder.pending);
  EXPECT_FALSE(stopped.stop_reminder.suppressed_until_sound);
  // The save is polled for, so the test does not rely on it being finished when the answer
  // resolves.
  ASSERT_TRUE(eventually([&] { return saved_ids().size() == 1; }));
}

TEST_F(StopReminder, ReadyPageGetsThePendingReminderOnly) {
  auto dispatcher = app_.dispatcher;
  ASSERT_TRUE(lib::install_inline_commands(*dispatcher, app_));
  shell::WindowOptions window;
  window.label = std::string(kReminderWindow);
  ASSERT_TRUE(shell_.create_window(window));
  // Reads the shell's whole list of emitted events each time, so the counts below add up over the
  // test instead of starting again with each call.
  auto reminder_events = [&] {
    std::vector<FakeShell::Emitted> found;
    for (const auto& emitted : shell_.emitted()) {
      if (emitted.event == "recording-stop-reminder") found.push_back(emitted);
    }
    return found;
  };

  // Not recording: nothing is sent and the window is brought in line (closed).
  raise("silence-3", true);
  EXPECT_EQ(call("recording_stop_reminder_ready", "{}", std::string(kReminderWindow)), resolved("null"));
  EXPECT_TRUE(reminder_events().empty());

  // The reminder is the same as before and only the phase has changed, so the phase decides
  // whether it is sent.
  listening();
  EXPECT_EQ(call("recording_stop_reminder_ready", "{}", std::string(kReminderWindow)), resolved("null"));
  auto sent = reminder_events();
  ASSERT_EQ(sent.size(), 1u);
  // The silence flag selects the reason: true gives "silence", false gives "meeting_ended" further
  // down. Payloads are compared as text, so the order of the keys matters, and the meeting's own
  // key is not part of them.
  EXPECT_EQ(sent[0].payload, R"({"key":"silence-3","reason":"silence"})");
  EXPECT_EQ(sent[0].label, std::optional<std::string>(kReminderWindow));

  raise("meeting-4", false, "m");
  EXPECT_EQ(call("recording_stop_reminder_ready", "{}", std::string(kReminderWindow)), resolved("null"));
  EXPECT_EQ(reminder_events().back().payload, R"({"key":"meeting-4","reason":"meeting_ended"})");

  // While finalizing there is no pending reminder; the main window may not ask at all.
  state_->with_record([](CaptureStateRecord& s) { s.finalizing = true; });
  EXPECT_EQ(call("recording_stop_reminder_ready", "{}", std::string(kReminderWindow)), resolved("null"));
  // Two events in total, one for silence-3 and one for meeting-4. The call made while finalizing
  // resolved but added none.
  EXPECT_EQ(reminder_events().size(), 2u);
  EXPECT_EQ(call("recording_stop_reminder_ready"),
            rejected(lib::kWindowNotAllowedText, lib::kWindowNotAllowedCode));
}

class SilenceTracking : public ::testing::Test {
 protected:
  // The record the tests read directly is the one registered with the services, so events
  // dispatched through the capture view change what fields returns.
  void SetUp() override {
    app_.capture_state.set(state_);
    state_->with_record([](CaptureStateRecord& s) { s.phase = Phase::listening; });
  }
  void level(const char* source, double value) {
    json event = {{"event", "level"}, {"source", source}};
    // JSON has no NaN, so passing NAN here builds an event with no value field at all.
    if (!std::isnan(value)) event["value"] = value;
    sidecar::dispatch_event(*state_, view_of<sidecar::kServicesModule>(app_).capture, event);
  }
  sidecar::StopReminderFields fields() { return state_->snapshot().stop_reminder; }

  // Must stay declared before the override that refers to it: members are built in this order and
  // destroyed in reverse.
  base::ManualClock clock_{1'000};
  base::ScopedClockOverride use_{clock_};
  lib::Services app_;
  std::shared_ptr<sidecar::CaptureState> state_ = std::make_shared<sidecar::CaptureState>();
};

TEST_F(SilenceTracking, StretchesFollowTheirTimings) {
  const auto start = clock_.monotonic_now();
  // The limit itself belongs to silence: 0.0025 opens a stretch, while 0.0026 further down counts
  // as sound.
  level("system", 0.0025);  // at the threshold: silence
  EXPECT_EQ(fields().system.silent_since, start);
  clock_.advance(3000ms);
  level("system", 0.001);  // three seconds later: the same stretch
  EXPECT_EQ(fields().system.silent_since, start);
  // A gap of exactly 3000 ms kept the stretch, one of 3001 ms starts another, so silent_since
  // jumps from start to start plus 6001 ms.
  clock_.advance(3001ms);
  level("system", 0.0);  // more than three seconds: a new stretch
  EXPECT_EQ(fields().system.silent_since, clock_.monotonic_now());

  // The flag is shared by both sources: sound on the microphone clears it although the system is
  // still silent.
  state_->with_record([](CaptureStateRecord& s) { s.stop_reminder.suppressed_until_sound = true; });
  level("microphone", 0.0026);  // sound: the microphone's stretch ends and reminders may come back
  EXPECT_FALSE(fields().microphone.silent_since);
  EXPECT_EQ(fields().microphone.last_sample, clock_.monotonic_now());
  EXPECT_FALSE(fields().suppressed_until_sound);

  // A sample that is not a level breaks the stretch without ending it; the next silence restarts it.
  const auto since = fields().system.silent_since;
  level("system", NAN);
  EXPECT_FALSE(fields().system.last_sample);
  EXPECT_EQ(fields().system.silent_since, since);
  // Above the range of a level, so it is not taken as sound. Sound would have cleared
  // silent_since.
  level("system", 1.5);
  EXPECT_EQ(fields().system.silent_since, since);
  // The small step makes a restarted stretch visible as a new time. It is far below three seconds,
  // so the restart comes from the broken stretch and not from a long gap.
  clock_.advance(10ms);
  level("system", 0.0);
  EXPECT_EQ(fields().system.silent_since, clock_.monotonic_now());

  // Other sources and a finalizing recording leave the trackers alone.
  const auto before = fields();
  level("line-in", 0.0);
  state_->with_record([](CaptureStateRecord& s) { s.finalizing = true; });
  // Moving the clock would expose a stray update of last_sample, and the loud 0.5 that follows
  // would clear silent_since if it were tracked.
  clock_.advance(10s);
  level("system", 0.5);
  EXPECT_EQ(fields().system.silent_since, before.system.silent_since);
  EXPECT_EQ(fields().system.last_sample, before.system.last_sample);
}

}  // namespace
}  // namespace corvalune::testing
