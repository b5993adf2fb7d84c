// Automatic starts of a saved workflow: the save's checks and revisions, the cursor it chooses and the
// runs it cancels; and the scheduler's passes over completed meetings: batches of fifty, reports that
// collapse missed periods, filters, a full queue that holds everything back, and an automation or a
// meeting that cannot be used, skipped and reported while the others go on; and the scheduler's thread,
// which passes when a meeting arrives or a report falls due rather than on a timer.

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "role_workflows/commands.h"
#include "role_workflows/scheduler.h"
#include "support/wait.h"
#include "workflows/workflow_fixture.h"

namespace corvalune::testing {
namespace {

using lib::testing::rejected;
using lib::testing::resolved;
using nlohmann::json;

constexpr std::int64_t kNow = 1'800'000'000;

json report_graph(const std::string& name) {
  return json{
      {"version", 1},
      {"name", name},
      {"role", "General"},
      {"nodes",
       {{{"id", "m1"}, {"label", "Meeting"}, {"x", 0}, {"y", 0}, {"operation", {{"kind", "meeting"}}}},
        {{"id", "o1"}, {"label", "Result"}, {"x", 300}, {"y", 0}, {"operation", {{"kind", "output"}}}}}},
      {"edges", json::array({{{"from", "m1"}, {"to", "o1"}, {"port", "next"}}})}};
}

json automation(std::int64_t workflow, std::int64_t revision, const std::string& mode, bool enabled = true) {
  return json{
      {"workflow_id", workflow}, {"revision", revision},   {"enabled", enabled},     {"mode", mode},
      {"intent_rule", ""},       {"intent_condition", ""}, {"label_filter", ""},     {"meeting_scope", "new"},
      {"title_filter", ""},      {"interval_hours", 24},   {"next_due", kNow + 3600}};
}

class WorkflowAutomations : public WorkflowFixture {
 protected:
  void SetUp() override {
    WorkflowFixture::SetUp();
    ASSERT_TRUE(role_workflows::install_automation_commands(*app_.dispatcher, runs_view_->commands));
    for (const char* name : {"Reports", "Decisions"}) {
      ASSERT_TRUE(
          call("workflow_save",
               json{{"definition", {{"id", 0}, {"revision", 0}, {"graph", report_graph(name)}}}}.dump())
              .ok);
    }
  }
  lib::testing::Answer save(const json& record, std::int64_t definition_revision = 1) {
    return call("workflow_automation_save",
                json{{"automation", record}, {"definitionRevision", definition_revision}}.dump());
  }
  std::int64_t meeting(const std::string& title, std::vector<std::string> labels = {}) {
    const auto id = add_recording(title, {{"u" + std::to_string(++lines_), "Ann", "Hello.", 0}});
    for (const auto& label : labels) {
      exec("INSERT INTO session_labels(session_id, label, created_at) VALUES(" + std::to_string(id) + ", '" +
           label + "', 0)");
    }
    return id;
  }
  std::optional<std::string> pass(std::int64_t now = kNow) {
    return role_workflows::run_scheduler_pass(store_.get(), now);
  }
  std::int64_t runs_of(std::int64_t workflow) {
    return int_of("SELECT count(*) FROM workflow_runs WHERE workflow_id=" + std::to_string(workflow));
  }
  std::string cursor_and_due(std::int64_t workflow) {
    return *query_text(*store_,
                       "SELECT cursor || '@' || next_due FROM workflow_automation WHERE workflow_id=" +
                           std::to_string(workflow));
  }

  base::ManualClock clock_{kNow * 1000};
  base::ScopedClockOverride override_{clock_};
  int lines_ = 0;
};

TEST_F(WorkflowAutomations, SavesAreCheckedAndRevisionedAndListed) {
  EXPECT_EQ(call("workflow_automations"), resolved("[]"));
  const auto with = [](json record, const char* key, json value) {
    record[key] = std::move(value);
    return record;
  };
  const json meeting_mode = automation(1, 0, "meeting");
  const json refused[] = {
      with(meeting_mode, "mode", "weekly"),
      with(meeting_mode, "interval_hours", 2),
      with(with(meeting_mode, "mode", "manual"), "interval_hours", 2),
      with(meeting_mode, "title_filter", std::string(201, 'x')),
      with(meeting_mode, "meeting_scope", "some"),
      with(with(meeting_mode, "mode", "intent"), "intent_condition", "   "),
      with(with(meeting_mode, "mode", "schedule"), "next_due", kNow),
  };
  for (const auto& record : refused)
    EXPECT_EQ(save(record), rejected(role_workflows::kTriggerInvalid)) << record;
  EXPECT_EQ(save(with(meeting_mode, "revision", 1)), rejected(role_workflows::kTriggerChanged));
  EXPECT_EQ(save(meeting_mode, 2), rejected("Query returned no rows"));
  EXPECT_FALSE(save(with(meeting_mode, "surprise", 1)).ok);
  EXPECT_EQ(int_of("SELECT count(*) FROM workflow_automation"), 0);

  // Accepted: a title of 200 characters in any script, a blank label kept as none, and scope "all" only
  // for a schedule; the same record again from the same revision is refused.
  std::string title;
  for (int i = 0; i < 200; ++i) title += "界";
  const json accepted =
      with(with(with(meeting_mode, "title_filter", title), "label_filter", "   "), "meeting_scope", "all");
  EXPECT_EQ(save(accepted), resolved("null"));
  EXPECT_EQ(save(accepted), rejected(role_workflows::kTriggerChanged));
  const json listed = json::parse(call("workflow_automations").text);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["revision"], 1);
  EXPECT_EQ(listed[0]["label_filter"], "");
  EXPECT_EQ(listed[0]["meeting_scope"], "new");

  // An intent condition is required only while enabled; a disabled one is stored trimmed (empty).
  EXPECT_EQ(save(with(with(automation(2, 0, "intent", false), "intent_condition", "  "), "next_due", 0)),
            resolved("null"));
  // A label is stored in the store's form: runs of white space become one space.
  EXPECT_EQ(save(with(with(automation(1, 1, "meeting"), "label_filter", "  Sales   call "), "next_due", 0)),
            resolved("null"));
  EXPECT_EQ(*query_text(*store_, "SELECT label_filter FROM workflow_automation WHERE workflow_id=1"),
            "Sales call");
}

TEST_F(WorkflowAutomations, TheCursorSkipsEarlierMeetingsAndAnOffTriggerTakesItsQueuedRunsAlong) {
  meeting("Before");
  meeting("Before too");
  ASSERT_EQ(save(automation(1, 0, "meeting")), resolved("null"));
  EXPECT_EQ(cursor_and_due(1), "2@" + std::to_string(kNow + 3600));
  const auto after = meeting("After");
  ASSERT_EQ(pass(), "");
  EXPECT_EQ(runs_of(1), 1);
  EXPECT_EQ(*query_text(*store_, "SELECT session_id FROM workflow_runs"), std::to_string(after));
  // Saved again enabled in the same mode and scope: the cursor stays.
  ASSERT_EQ(save(automation(1, 1, "meeting")), resolved("null"));
  EXPECT_EQ(cursor_and_due(1), "3@" + std::to_string(kNow + 3600));

  // Switched to manual: stored disabled, its automatic run cancelled, a manual run kept.
  ASSERT_TRUE(queue(*query_text(*store_, "SELECT graph FROM workflow_definitions WHERE id=1"), {after}));
  ASSERT_EQ(save(automation(1, 2, "manual", true)), resolved("null"));
  EXPECT_EQ(int_of("SELECT enabled FROM workflow_automation WHERE workflow_id=1"), 0);
  EXPECT_EQ(*query_text(*store_,
                        "SELECT group_concat(i.origin || ':' || r.status, ',') FROM workflow_runs r JOIN "
                        "workflow_run_inputs i ON i.run_id=r.id ORDER BY r.id"),
            "meeting:cancelled,manual:queued");
}

TEST_F(WorkflowAutomations, MeetingTriggersTakeFiftyArrivalsAPassAndFollowTheirFilters) {
  ASSERT_EQ(save(automation(1, 0, "meeting")), resolved("null"));
  json filtered = automation(2, 0, "meeting");
  filtered["title_filter"] = "WEEKLY";
  filtered["label_filter"] = "sales";
  ASSERT_EQ(save(filtered), resolved("null"));
  for (int i = 0; i < 119; ++i) meeting("Call " + std::to_string(i));
  const auto wanted = meeting("The weekly review", {"Sales"});
  for (const int expected : {50, 100, 120, 120}) {
    ASSERT_EQ(pass(), "");
    EXPECT_EQ(runs_of(1), expected);
  }
  EXPECT_EQ(runs_of(2), 1);
  EXPECT_EQ(*query_text(*store_, "SELECT session_id FROM workflow_runs WHERE workflow_id=2"),
            std::to_string(wanted));
  EXPECT_EQ(*query_text(*store_,
                        "SELECT event_key FROM workflow_run_inputs i JOIN workflow_runs r ON r.id=i.run_id "
                        "WHERE r.workflow_id=2"),
            "meeting:2:1:" + std::to_string(wanted));
}

TEST_F(WorkflowAutomations, AReportCoversTheBacklogOnceAndMovesToTheNextPointOfItsGrid) {
  ASSERT_EQ(save(automation(1, 0, "schedule")), resolved("null"));
  const std::int64_t due = kNow + 3600;
  meeting("One");
  meeting("Two");
  ASSERT_EQ(pass(), "");  // not due yet
  EXPECT_EQ(runs_of(1), 0);
  // Two days and three hours later: one run for both meetings, and the next report at the grid point
  // after now.
  const std::int64_t later = due + 2 * 86400 + 3 * 3600;
  ASSERT_EQ(pass(later), "");
  EXPECT_EQ(runs_of(1), 1);
  EXPECT_EQ(int_of("SELECT count(*) FROM workflow_run_sources"), 2);
  EXPECT_EQ(cursor_and_due(1), "2@" + std::to_string(due + 3 * 86400));
  // Due again with nothing new: nothing queued, the time still moves.
  ASSERT_EQ(pass(due + 3 * 86400), "");
  EXPECT_EQ(runs_of(1), 1);
  EXPECT_EQ(cursor_and_due(1), "2@" + std::to_string(due + 4 * 86400));
}

TEST_F(WorkflowAutomations, AFullQueueHoldsEveryCursorUntilThereIsRoom) {
  ASSERT_EQ(save(automation(1, 0, "meeting")), resolved("null"));
  const auto first = meeting("First");
  const std::string graph = *query_text(*store_, "SELECT graph FROM workflow_definitions WHERE id=2");
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(queue(graph, {first}, std::nullopt, "{}", 2));
  EXPECT_EQ(pass(), role_workflows::kQueueFull);
  EXPECT_EQ(*query_text(*store_, "SELECT value FROM settings WHERE key='workflow.scheduler.error'"),
            role_workflows::kQueueFull);
  EXPECT_EQ(runs_of(1), 0);
  EXPECT_EQ(cursor_and_due(1).substr(0, 2), "0@");
  exec("UPDATE workflow_runs SET status='cancelled'");
  EXPECT_EQ(pass(), "");
  EXPECT_EQ(runs_of(1), 1);
  EXPECT_EQ(*query_text(*store_, "SELECT value FROM settings WHERE key='workflow.scheduler.error'"), "");
}

TEST_F(WorkflowAutomations, ABrokenAutomationOrMeetingIsSkippedAndReportedWhileTheOthersRun) {
  ASSERT_EQ(save(automation(1, 0, "meeting")), resolved("null"));
  ASSERT_EQ(save(automation(2, 0, "schedule")), resolved("null"));
  // A report whose frequency no save would accept, due now.
  exec("UPDATE workflow_automation SET interval_hours=0, next_due=0 WHERE workflow_id=2");
  const auto first = meeting("First");
  EXPECT_EQ(pass(), role_workflows::kInvalidInterval);
  EXPECT_EQ(runs_of(1), 1);
  EXPECT_EQ(cursor_and_due(2), "0@0");  // the broken one is left as it was
  EXPECT_EQ(pass(), role_workflows::kInvalidInterval);
  exec("UPDATE workflow_automation SET interval_hours=24, next_due=" + std::to_string(kNow + 60) +
       " WHERE workflow_id=2");
  EXPECT_EQ(pass(), "");

  // A meeting whose transcript went after it arrived is refused by the run queue: it is reported once and
  // passed over, and the meetings after it are queued.
  const auto emptied = meeting("Emptied");
  const auto kept = meeting("Kept");
  exec("DELETE FROM utterances WHERE session_id=" + std::to_string(emptied));
  EXPECT_EQ(pass(), role_workflows::kMeetingNotCompleted);
  EXPECT_EQ(*query_text(*store_, "SELECT group_concat(session_id, ',') FROM workflow_runs ORDER BY id"),
            std::to_string(first) + "," + std::to_string(kept));
  EXPECT_EQ(pass(), "");
  EXPECT_EQ(runs_of(1), 2);
}

// The scheduler's thread with waits far longer than a test: whatever it queues came from a wake.
class SchedulerThread : public WorkflowAutomations {
 protected:
  void start() {
    scheduler_ = std::make_unique<role_workflows::AutomationScheduler>(app_.store, no_runs_, std::chrono::hours(1),
                                                                        std::function<void()>{}, std::chrono::hours(1));
    ASSERT_TRUE(scheduler_->start());
  }
  void TearDown() override {
    scheduler_.reset();  // stops and joins the thread
    WorkflowAutomations::TearDown();
  }

  base::Slot<role_workflows::WorkflowRuns> no_runs_;  // queued runs stay queued
  std::unique_ptr<role_workflows::AutomationScheduler> scheduler_;
};

TEST_F(SchedulerThread, AMeetingThatArrivesOrAnAutomationSavedLaterIsQueuedAtOnce) {
  ASSERT_EQ(save(automation(1, 0, "meeting")), resolved("null"));
  start();
  // A meeting that arrives while the scheduler sleeps.
  const auto arrived = meeting("Arrived");
  ASSERT_TRUE(eventually([&] { return runs_of(1) == 1; }));
  EXPECT_EQ(*query_text(*store_, "SELECT session_id FROM workflow_runs WHERE workflow_id=1"), std::to_string(arrived));
  // An automation saved while it sleeps, over the meetings from then on.
  ASSERT_EQ(save(automation(2, 0, "meeting")), resolved("null"));
  const auto next = meeting("Next");
  ASSERT_TRUE(eventually([&] { return runs_of(1) == 2 && runs_of(2) == 1; }));
  EXPECT_EQ(*query_text(*store_, "SELECT session_id FROM workflow_runs WHERE workflow_id=2"), std::to_string(next));
}

TEST_F(SchedulerThread, AReportIsQueuedWhenItFallsDue) {
  json report = automation(1, 0, "schedule");
  report["next_due"] = kNow + 2;
  ASSERT_EQ(save(report), resolved("null"));
  ASSERT_EQ(save(automation(2, 0, "meeting")), resolved("null"));
  meeting("One");
  start();
  // The first pass queued the meeting's run, the report not due yet; it falls due while the scheduler sleeps.
  ASSERT_TRUE(eventually([&] { return runs_of(2) == 1; }));
  EXPECT_EQ(runs_of(1), 0);
  clock_.advance(std::chrono::seconds(2));
  ASSERT_TRUE(eventually([&] { return runs_of(1) == 1; }));
}

}  // namespace
}  // namespace corvalune::testing
