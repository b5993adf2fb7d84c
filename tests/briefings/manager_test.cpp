// The briefing manager on a real store file with the scripted stage model: what a request answers, the
// one job slot (always freed, a distinct busy answer while another preparation holds it), the prepared
// briefing saved, reported and served again, failures never kept, and which meetings a prefetch asks for.

#include "meeting_continuity/manager.h"

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "base/guarded.h"
#include "briefings/briefing_fixture.h"
#include "meeting_continuity/texts.h"
#include "support/discover_kit.h"
#include "support/threads.h"
#include "support/wait.h"

namespace corvalune::testing {
namespace {

using namespace meeting_continuity;

constexpr std::int64_t kEarlierStart = 1'700'000'000;
constexpr std::int64_t kMeetingStartMs = (kEarlierStart + 86'400) * 1000;

// A gate a scripted reply waits on while it is out, so a job holds the slot until the test opens it.
class Latch {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    waiting_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void wait_until_held() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false, waiting_ = false;
};

class BriefingManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    history.add({.id = 1,
                 .key = "s1",
                 .title = "Orchid Sync",
                 .participants = {"a@x.io", "b@x.io", "me@corp.test"},
                 .started_at = kEarlierStart,
                 .lines = {{"u0", "Ann", "Let us decide the date."}, {"u1", "Bo", "We ship the beta on Friday."}}});
    execute_sql(history.store(),
                "INSERT INTO memory_acts(session_id,stable_id,kind,state,quote,window_index,source_revision,protocol) "
                "VALUES(1,'u1','decision','adopted','ship the beta on Friday',0,0,'test');"
                "INSERT INTO memory_enrichment_windows(session_id,pass,window_index,first_row,last_row,source_revision,"
                "protocol,outcome,attempts,facts) VALUES(1,'acts',0,0,1,0,'test','complete',1,1)");
    meetings = {upcoming("up", "Orchid Sync", kMeetingStartMs, {"a@x.io", "b@x.io"})};
    script_ready(*model);
    manager = std::make_unique<BriefingManager>(handles());
  }
  void TearDown() override { manager->stop(); }

  static void script_ready(ScriptedStageModel& m) {
    m.reply("continuity-upcoming-topic", R"({"matches":true})");
    m.reply("continuity-named-title", R"({"matches":true})");
    m.reply("continuity-purpose-1", R"({"conflict":false})");
    m.reply("workflow-kinds-0", R"({"decision":true,"commitment":true,"proposal":false,"question":false,"requirement":false,"objection":false,"risk":false,"problem":false})");
    m.reply("workflow-check-0", R"({"P1":"support"})");
  }

  BriefingHandles handles() {
    BriefingHandles h;
    h.store = [this] { return history.shared(); };
    h.meetings = [this] {
      std::lock_guard lock(meetings_mutex);
      return meetings;
    };
    h.model_state = [this] { return ModelState{.provider = "built_in", .model = "m", .needs_setup = needs_setup}; };
    h.model_client = [this](std::shared_ptr<BriefingRequestTracker>) -> std::shared_ptr<discover::StageClient> {
      return model;
    };
    h.emit = [this](std::string_view event, const std::string& payload) {
      EXPECT_EQ(event, kBriefingEvent);
      events.with_locked([&](std::vector<nlohmann::json>& list) {
        list.push_back(nlohmann::json::parse(payload));
      });
    };
    h.speech_acts = [](store::StoreHandle&, language_model::Model&, std::int64_t) -> Result<std::uint64_t> {
      return 0;
    };
    return h;
  }

  std::vector<nlohmann::json> reported() { return events.with_locked([](auto& list) { return list; }); }
  std::string status_of(const BriefingMeeting& meeting, bool retry = false) {
    auto result = manager->briefing_for_meeting(meeting, retry, "en");
    EXPECT_TRUE(result) << result.error();
    return result ? result->status : "";
  }
  // The status, with the reason of a "no_match" that the invitation can fix after a colon.
  std::string answer_of(const BriefingMeeting& meeting) {
    auto result = manager->briefing_for_meeting(meeting, false, "en");
    EXPECT_TRUE(result) << result.error();
    if (!result) return "";
    return result->reason ? result->status + ":" + *result->reason : result->status;
  }
  // Waits for the running job to end and report (or stay silent).
  void settle() {
    ASSERT_TRUE(eventually([&] { return !manager->running_key(); }));
    manager->join_idle();
  }

  BriefingStore history;
  std::mutex meetings_mutex;
  std::vector<BriefingMeeting> meetings;
  bool needs_setup = false;
  std::shared_ptr<ScriptedStageModel> model = std::make_shared<ScriptedStageModel>();
  base::Guarded<std::vector<nlohmann::json>> events;
  std::unique_ptr<BriefingManager> manager;
};

TEST_F(BriefingManagerTest, ContinuedSeriesIsPreparedReportedAndServedFromTheSavedBriefing) {
  auto first = manager->briefing_for_meeting(meetings[0], false, "en");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->status, kPreparing);
  EXPECT_EQ(first->context_stamp, context_stamp(meetings[0]));
  settle();

  const auto events_seen = reported();
  ASSERT_EQ(events_seen.size(), 1u);
  const auto& ready = events_seen[0];
  EXPECT_EQ(ready["status"], "ready");
  EXPECT_EQ(ready["context_stamp"], context_stamp(meetings[0]));
  EXPECT_EQ(ready["previous"]["session_ids"], nlohmann::json::array({1}));
  ASSERT_EQ(ready["agreed"].size(), 1u);
  EXPECT_EQ(ready["agreed"][0]["text"], "Bo: ship the beta on Friday");
  EXPECT_EQ(ready["agreed"][0]["sources"][0]["stable_id"], "u1");
  EXPECT_EQ(ready["partial"], false);

  // Unchanged inputs: the saved briefing, without the model.
  const auto asked = model->requests().size();
  EXPECT_EQ(status_of(meetings[0]), kReady);
  EXPECT_EQ(model->requests().size(), asked);
  // Even while the model needs setting up.
  needs_setup = true;
  EXPECT_EQ(status_of(meetings[0]), kReady);
  needs_setup = false;
  // A retry prepares again.
  EXPECT_EQ(status_of(meetings[0], true), kPreparing);
  settle();
  EXPECT_EQ(manager->jobs_started(), 2u);
}

TEST_F(BriefingManagerTest, ACalendarCheckSendsABriefingOnlyWhenItChanged) {
  const std::int64_t now = kMeetingStartMs - 60'000;
  const auto check = [&] {
    manager->after_publication(meetings, "en", now);
    manager->join_idle();
  };
  EXPECT_EQ(status_of(meetings[0]), kPreparing);
  settle();
  ASSERT_EQ(reported().size(), 1u);
  // Checks that change nothing tell the page nothing: it would only draw the same card again. Each
  // check's pass runs on the one prefetch thread, which waits for the next.
  check();
  const auto prefetcher = threads_named("briefing-prefetch");
  EXPECT_EQ(prefetcher.size(), 1u);
  for (int i = 0; i < 2; ++i) check();
  EXPECT_EQ(reported().size(), 1u);
  EXPECT_EQ(threads_named("briefing-prefetch"), prefetcher);
  // A retry's job sends its result though it reads as before: the page waits for it after "preparing".
  EXPECT_EQ(status_of(meetings[0], true), kPreparing);
  settle();
  ASSERT_EQ(reported().size(), 2u);
  EXPECT_EQ(reported()[1], reported()[0]);
  // The invitation changes: the next check sends the new briefing, and the one after it nothing.
  {
    std::lock_guard lock(meetings_mutex);
    meetings = {upcoming("up", "Orchid Sync", kMeetingStartMs, {"a@x.io", std::nullopt})};
  }
  check();
  check();
  ASSERT_EQ(reported().size(), 3u);
  EXPECT_EQ(reported()[2]["reason"], "attendee_without_email");
}

TEST_F(BriefingManagerTest, StatusesWithoutAPreparation) {
  // Nobody shared, and the user is on the invitation: no series, and nothing on the invitation to change.
  EXPECT_EQ(answer_of(upcoming("other", "Hiring", kMeetingStartMs, {"z@x.io", "Me@Corp.test"})), "no_match");
  // Nobody shared, and the invitation does not name the user: it says so, as it is the person's to fix.
  EXPECT_EQ(answer_of(upcoming("other", "Hiring", kMeetingStartMs, {"z@x.io"})), "no_match:owner_unknown");
  // A participant without an address, or no own address known at all: the answer says which.
  EXPECT_EQ(answer_of(upcoming("up", "Orchid Sync", kMeetingStartMs, {"a@x.io", std::nullopt})),
            "no_match:attendee_without_email");
  needs_setup = true;
  EXPECT_EQ(answer_of(upcoming("up", "Orchid Sync", kMeetingStartMs, {"a@x.io", "b@x.io"}, {})),
            "no_match:own_address_unknown");
  EXPECT_EQ(status_of(meetings[0]), kModelRequired);
  EXPECT_EQ(manager->jobs_started(), 0u);
  EXPECT_TRUE(reported().empty());
}

TEST_F(BriefingManagerTest, AFailedPreparationIsNotKeptAndARetryWorks) {
  auto failing = std::make_shared<ScriptedStageModel>();
  failing->add({.label = "continuity-upcoming-topic",
                .outcome = discover::StageOutcome::failed("The on-device model did not answer in time."),
                .times = 1});
  script_ready(*failing);
  model = failing;
  EXPECT_EQ(status_of(meetings[0]), kPreparing);
  settle();
  ASSERT_EQ(reported().size(), 1u);
  EXPECT_EQ(reported()[0]["status"], "failed");
  EXPECT_EQ(reported()[0]["context_stamp"], context_stamp(meetings[0]));
  EXPECT_EQ(query_int(history.store(), "SELECT count(*) FROM meeting_briefings"), 0);

  // Not a cached failure: the same request prepares again, and this time succeeds.
  EXPECT_EQ(status_of(meetings[0]), kPreparing);
  settle();
  ASSERT_EQ(reported().size(), 2u);
  EXPECT_EQ(reported()[1]["status"], "ready");
  EXPECT_EQ(query_int(history.store(), "SELECT count(*) FROM meeting_briefings"), 1);
}

TEST_F(BriefingManagerTest, OneSlotWithABusyAnswerAndAlwaysFreed) {
  Latch latch;
  auto held = std::make_shared<ScriptedStageModel>();
  held->add({.label = "continuity-upcoming-topic",
             .outcome = discover::StageOutcome::reply(R"({"matches":true})"),
             .while_out = [&] { latch.wait(); },
             .times = 1});
  script_ready(*held);
  model = held;
  EXPECT_EQ(status_of(meetings[0]), kPreparing);
  latch.wait_until_held();
  EXPECT_EQ(manager->running_key(), "up");

  // The same meeting and inputs: its preparation runs.
  EXPECT_EQ(status_of(meetings[0]), kPreparing);
  // Another meeting: nothing started for it.
  auto second = upcoming("up2", "Orchid Sync", kMeetingStartMs + 3'600'000, {"a@x.io", "b@x.io"});
  EXPECT_EQ(status_of(second), kBusy);
  // The same meeting with new details: the running job is cancelled, nothing new starts yet.
  auto moved = meetings[0];
  moved.title = "Orchid Sync (moved)";
  {
    std::lock_guard lock(meetings_mutex);
    meetings = {moved, second};
  }
  EXPECT_EQ(status_of(moved), kBusy);
  EXPECT_EQ(manager->jobs_started(), 1u);

  latch.open();
  settle();
  // The cancelled job reported nothing and freed the slot; the moved meeting now prepares.
  EXPECT_TRUE(reported().empty());
  EXPECT_FALSE(manager->running_key());
  EXPECT_EQ(status_of(moved), kPreparing);
  settle();
  EXPECT_EQ(manager->jobs_started(), 2u);
}

TEST(BriefingPrefetch, WhichMeetingsAreAsked) {
  const std::int64_t now = 1'000'000'000;
  const auto at = [](std::string key, std::int64_t start) { return upcoming(std::move(key), "T", start, {}); };
  const auto keys = [&](const std::vector<BriefingMeeting>& list) {
    std::vector<std::string> out;
    for (const auto& meeting : prefetch_order(list, now)) out.push_back(meeting.key);
    return out;
  };
  // 30 minutes back exactly is kept; a millisecond more is not.
  EXPECT_EQ(keys({at("edge", now - 1'800'000), at("old", now - 1'800'001)}), std::vector<std::string>{"edge"});
  // A meeting days away is the next meeting when nothing starts earlier after now.
  EXPECT_EQ(keys({at("far", now + 5 * 3'600'000)}), std::vector<std::string>{"far"});
  EXPECT_EQ(keys({at("far", now + 5 * 3'600'000), at("soon", now + 60'000)}), std::vector<std::string>{"soon"});
  // Four in the window: the next meeting first, then the two earliest others.
  EXPECT_EQ(keys({at("d", now + 7'000), at("running", now - 60'000), at("next", now + 1'000), at("c", now + 5'000)}),
            (std::vector<std::string>{"next", "running", "c"}));
}

TEST(BriefingLanguage, Codes) {
  EXPECT_TRUE(valid_language(""));
  EXPECT_TRUE(valid_language("zh-CN"));
  EXPECT_TRUE(valid_language(std::string(20, 'a')));
  EXPECT_FALSE(valid_language(std::string(21, 'a')));
  EXPECT_FALSE(valid_language("zh_CN"));
}

}  // namespace
}  // namespace corvalune::testing
