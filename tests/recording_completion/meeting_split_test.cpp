// Accepting a meeting reminder while a recording runs on the real capture stand-in: the running
// recording ends at the split and the meeting gets a recording of its own that capture continues into,
// with nothing lost or written twice; and when the split cannot be made, the recording goes on as one.

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/guarded.h"
#include "calendar/component.h"
#include "calendar/manager.h"
#include "lifecycle_fixture.h"
#include "sidecar/component.h"
#include "support/calendar_view.h"
#include "support/module_view.h"

namespace corvalune::testing {
namespace {

using lib::testing::rejected;
using nlohmann::json;
using sidecar::CaptureStateRecord;
using sidecar::Phase;

constexpr std::int64_t kMinuteMs = 60'000;

std::string spoken(const std::string& id, const std::string& words, int start_ms, int end_ms, int after_ms,
                   const char* when) {
  return json{{"after_ms", after_ms},
              {"when", when},
              {"event",
               {{"event", "utterance"},
                {"id", id},
                {"index", 0},
                {"text", words},
                {"source", "system"},
                {"speaker", "Speaker 1"},
                {"start_ms", start_ms},
                {"end_ms", end_ms}}}}
      .dump();
}

// Hears which recordings the followers (summaries, calendars, workflows) are told were saved.
class SavedProbe final : public recording_events::RecordingObserver {
 public:
  void recording_saved(std::optional<std::int64_t> id) override {
    if (!id) return;
    saved_.with_locked([&](std::vector<std::int64_t>& all) { all.push_back(*id); });
  }
  std::vector<std::int64_t> saved() {
    return saved_.with_locked([](std::vector<std::int64_t>& all) { return all; });
  }

 private:
  base::Guarded<std::vector<std::int64_t>> saved_;
};

class MeetingSplit : public LifecycleFixture {
 protected:
  void SetUp() override {
    LifecycleFixture::SetUp();
    view_of<sidecar::kServicesModule>(app_).capture.observers = {&followers_};
    calendar_ = calendar_view(app_);
    ASSERT_TRUE(calendar_);
    calendar::Hooks hooks;
    hooks.publish = [](std::string_view, const std::string&) {};
    hooks.local_service_present = [] { return false; };
    hooks.open_link = [this](const std::string& url) -> Result<void> {
      opened_.push_back(url);
      return ok();
    };
    hooks.start_listening = [this] { return calendar::start_listening(*calendar_); };
    hooks.is_recording = [this] {
      const auto state = state_->snapshot();
      return state.phase == Phase::listening && !state.finalizing;
    };
    hooks.split_recording = [this](const store::LinkedMeeting& meeting) {
      return calendar::split_recording(*calendar_, meeting);
    };
    manager_ = std::make_shared<calendar::CalendarManager>(temp_.path() / "calendar", std::move(hooks));
    calendar_->manager.set(manager_);
    ASSERT_TRUE(lib::ModuleLine<calendar::kModule>::install(*app_.dispatcher, app_));
    // The live line comes a moment after listening starts; the rest only once the recording stops, so
    // they reach the application after the split.
    use_scenario({spoken("u1", "before the meeting", 0, 2000, 200, "listen"),
                  spoken("u1", "before the meeting, revised", 0, 2000, 0, "stop"),
                  spoken("u2", "in the design review", kMinuteMs, kMinuteMs + 2000, 0, "stop")});
    start_service();
  }

  void start_recording() {
    ASSERT_EQ(call("start_listen"), lib::testing::resolved("null"));
    ASSERT_TRUE(eventually([&] { return int_of("SELECT COUNT(*) FROM utterances") == 1; }));
  }

  void stop_recording() {
    const auto before = saved_ids().size();
    ASSERT_EQ(call("stop_listen"), lib::testing::resolved("null"));
    ASSERT_TRUE(eventually([&] { return saved_ids().size() > before; }));
    ASSERT_TRUE(
        wait_for([](const CaptureStateRecord& s) { return s.phase == Phase::ready && !s.finalizing; }));
  }

  // A meeting that started a minute ago, now the pending reminder; returns its key.
  std::string remind(const std::string& key = "review-1") {
    const std::int64_t now = base::clock().unix_millis();
    calendar::CalendarMeeting meeting;
    meeting.key = key;
    meeting.title = "Design review";
    meeting.start_ms = now - kMinuteMs;
    meeting.end_ms = now + 30 * kMinuteMs;
    meeting.join_url = "https://zoom.us/j/5550004";
    meeting.join_available = true;
    manager_->state().with_locked([&](calendar::CalendarState& state) {
      state.connected = true;
      state.upcoming = {meeting};
    });
    EXPECT_TRUE(manager_->take_due(now));
    return meeting.key;
  }

  calendar::CalendarState calendar_state() {
    return manager_->state().with_locked([](calendar::CalendarState& s) { return s; });
  }

  std::vector<std::string> rows_of(std::int64_t recording) const {
    return texts_of("SELECT stable_id || '=' || text FROM utterances WHERE session_id = " +
                    std::to_string(recording) + " ORDER BY start_ms");
  }

  SavedProbe followers_;
  calendar::Lifecycle* calendar_ = nullptr;
  std::shared_ptr<calendar::CalendarManager> manager_;
  std::vector<std::string> opened_;
};

TEST_F(MeetingSplit, AcceptingWhileRecordingGivesTheMeetingItsOwnRecording) {
  start_recording();
  const auto first = *store_->recording_in_progress();
  const std::string key = remind();

  const std::int64_t before_s = base::clock().unix_seconds();
  const auto answer = call("accept_calendar_reminder", json{{"key", key}}.dump());
  const std::int64_t after_s = base::clock().unix_seconds();
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(json::parse(answer.text)["status"], "Now recording Design review.");
  // Beside the English, the sentence the page translates it by.
  EXPECT_EQ(json::parse(answer.text)["status_sentence"],
            (json{{"key", "Now recording {0}."}, {"args", {"Design review"}}}));
  EXPECT_EQ(opened_, std::vector<std::string>{"https://zoom.us/j/5550004"});
  EXPECT_EQ(calendar_state().recording->title, "Design review");
  EXPECT_FALSE(calendar_state().scheduled);

  // The running recording ended at the split, where the meeting's own recording begins.
  const auto second = *store_->recording_in_progress();
  ASSERT_NE(first, second);
  const std::int64_t cut_ms =
      *store_->in_progress().switch_point_ms.with_locked([](auto& point) { return point; });
  EXPECT_GT(cut_ms, 0);
  const std::int64_t split_s = int_of("SELECT started_at FROM sessions WHERE id = " + std::to_string(second));
  EXPECT_GE(split_s, before_s);
  EXPECT_LE(split_s, after_s);
  EXPECT_EQ(int_of("SELECT ended_at FROM sessions WHERE id = " + std::to_string(first)), split_s);
  EXPECT_EQ(
      texts_of("SELECT COALESCE(calendar_key, '-') || '|' || COALESCE(title, '-') FROM sessions ORDER BY id"),
      (std::vector<std::string>{"-|-", "review-1|Design review"}));
  EXPECT_EQ(rows_of(first), std::vector<std::string>{"u1=before the meeting"});
  EXPECT_TRUE(rows_of(second).empty());
  // Still the one listening session: capture goes on into the new recording.
  EXPECT_EQ(state_->snapshot().phase, Phase::listening);

  // What comes after the split (the revision of the first line, the meeting's own line and the final
  // transcript) lands once, each in its own recording.
  stop_recording();
  EXPECT_EQ(saved_ids().back(), second);
  // Both are saved recordings to the followers, so the one the split closed is summarised too. The
  // followers hear of it just after the page does.
  const std::vector<std::int64_t> both{first, second};
  EXPECT_TRUE(eventually([&] { return followers_.saved() == both; })) << ::testing::PrintToString(followers_.saved());
  EXPECT_EQ(rows_of(first), std::vector<std::string>{"u1=before the meeting, revised"});
  EXPECT_EQ(rows_of(second), std::vector<std::string>{"u2=in the design review"});
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM utterances"), 2);
  // The second ends by its last line, counted from the split on the capture timeline.
  EXPECT_EQ(int_of("SELECT ended_at - started_at FROM sessions WHERE id = " + std::to_string(second)),
            (kMinuteMs + 2000 - cut_ms + 999) / 1000);
  EXPECT_FALSE(store_->recording_in_progress());
}

TEST_F(MeetingSplit, ASplitThatCannotBeMadeLeavesTheRecordingAsItWas) {
  // Nothing to split before a recording runs.
  const std::string early = remind("early-1");
  EXPECT_EQ(call("accept_calendar_reminder", json{{"key", early}, {"switchOnly", true}}.dump()),
            rejected("Recording is no longer listening."));
  EXPECT_TRUE(calendar_state().pending);
  manager_->state().with_locked([](calendar::CalendarState& state) {
    state.pending.reset();
    state.upcoming.clear();
  });

  start_recording();
  const std::string key = remind();
  const auto recording = *store_->recording_in_progress();
  {
    auto db_now = db();
    ASSERT_TRUE(
        db_now.execute_batch("CREATE TRIGGER refuse_recording BEFORE INSERT ON sessions BEGIN SELECT "
                             "RAISE(ABORT, 'the disk said no'); END;"));
  }
  // Switching answers the store's failure and keeps the reminder; joining reports it and drops the
  // accepted meeting.
  EXPECT_EQ(call("accept_calendar_reminder", json{{"key", key}, {"switchOnly", true}}.dump()),
            rejected("the disk said no"));
  EXPECT_TRUE(calendar_state().pending);
  const auto joined = call("accept_calendar_reminder", json{{"key", key}}.dump());
  ASSERT_TRUE(joined.ok) << joined.text;
  EXPECT_EQ(json::parse(joined.text)["status"], "Could not start a new recording: the disk said no");
  EXPECT_FALSE(calendar_state().scheduled);
  EXPECT_FALSE(calendar_state().recording);

  EXPECT_EQ(store_->recording_in_progress(), recording);
  EXPECT_EQ(
      store_->in_progress().closed_recordings.with_locked([](auto& list) { return list.size(); }),
      0u);
  EXPECT_EQ(texts_of("SELECT COALESCE(ended_at, 'open') FROM sessions"), std::vector<std::string>{"open"});
  {
    auto db_now = db();
    ASSERT_TRUE(db_now.execute_batch("DROP TRIGGER refuse_recording"));
  }
  stop_recording();
  EXPECT_EQ(rows_of(recording),
            (std::vector<std::string>{"u1=before the meeting, revised", "u2=in the design review"}));
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM sessions"), 1);
}

}  // namespace
}  // namespace corvalune::testing
