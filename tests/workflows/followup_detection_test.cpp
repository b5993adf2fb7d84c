// A finished recording through the detection queue with the scripted model: the intent automation's
// statements arrive in the inbox citing their transcript rows, the reminder panel announces them, the
// automation's run is queued with them, a second pass finds nothing new, and the state survives a restart
// of the manager.

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "app_window/component.h"
#include "follow_up_reminder/reminder.h"
#include "meeting_followups/detection.h"
#include "support/module_view.h"
#include "support/wait.h"
#include "workflows/commands.h"
#include "workflows/manager.h"
#include "workflows/workflow_fixture.h"

namespace corvalune::testing {
namespace {

using nlohmann::json;
using Reply = ScriptedModel::Reply;

// Runs the real worker against a model that gives prepared replies. The tests therefore wait for
// the worker to end before reading results, and model requests can be counted to show that a pass
// asked for nothing.
class FollowUpDetection : public WorkflowFixture {
 protected:
  void SetUp() override {
    WorkflowFixture::SetUp();
    reminder_ =
        std::make_shared<follow_up_reminder::FollowUpReminder>(view_of<app_window::kWindowsModule>(app_));
    // At scale 1.0 pixels equal points, so the expected panel position is easy to follow: 1440
    // wide, less the panel's 400 and a margin of 16, gives 1024.
    shell_.set_monitors({shell::Monitor{.x = 0, .y = 0, .width = 1440, .height = 900, .scale = 1.0, .primary = true}},
                        std::nullopt);
    meeting_ = make_manager();
    meeting_view_->manager.set(meeting_);
    ASSERT_TRUE(workflows::install_followup_commands(*app_.dispatcher, meeting_view_->commands));
  }
  void TearDown() override {
    // The worker must end before the base fixture takes down what it uses: the detect callback
    // reaches the bridge and the reminder through this fixture. The pointer is still null if setup
    // failed before the manager was made.
    if (meeting_) meeting_->stop();
    WorkflowFixture::TearDown();
  }
  // Builds a manager on the same store and services. Calling it a second time stands for a
  // restart, as only what was stored carries over.
  std::shared_ptr<workflows::MeetingWorkflows> make_manager() {
    auto manager = std::make_shared<workflows::MeetingWorkflows>(workflows::DetectionServices{
        .store = &app_.store,
        .detect = [this](workflows::DetectionContext& context) {
          // Counted when a pass starts, not when it ends. A test that waits on this number must
          // also wait for worker_running to fall, or it could read the state half way through.
          ++detections_;
          return meeting_followups::run_detection(
              {.bridge = bridge_, .speech_acts = {}, .reminder = reminder_}, context);
        },
        .cancel_model_request = [this](const std::string& id) { bridge_->cancel_request(id); },
        .spacing = std::chrono::milliseconds(1)});
    // Lets the new manager learn from the store whether there is work. Automations added
    // afterwards need another refresh before they show in work_pending.
    manager->refresh_from_store(app_.store);
    return manager;
  }
  std::int64_t sales_call() {
    const auto id = add_recording("Acme pricing call", {
                                                           {"u1", "Dana", "Can you do a pilot in May?", 0},
                                                           {"u2", "Sam", "Yes, we agreed on a May pilot.", 4000},
                                                       });
    // The quote is a literal part of what u2 says, and u1, the question it answers, is given as
    // context. This quote later becomes the title and the evidence of the suggestion.
    add_acts(id, {{"u2", "decision", "adopted", "we agreed on a May pilot", R"(["u1"])"}});
    complete_windows(id, 1);
    return id;
  }
  void add_intent_automation() {
    // The definition has revision 1 and the automation revision 2. The different numbers show
    // which one is used: the suggestion is filed under workflow-3-r2, after the automation. The
    // filter 'acme' still matches the title "Acme pricing call", so case is ignored.
    exec("INSERT INTO workflow_definitions(id, revision, graph) VALUES(3, 1, '{\"name\":\"Pilot plan\"}')");
    exec("INSERT INTO workflow_automation(workflow_id, revision, enabled, mode, intent_rule, title_filter, "
         "interval_hours, next_due, cursor, graph, intent_condition) VALUES(3, 2, 1, 'intent', '', 'acme', 0, 0, 0, "
         "'{\"name\":\"Pilot plan\"}', 'What decisions were made in this meeting?')");
  }
  json state() {
    const auto answer = call("workflow_state");
    EXPECT_TRUE(answer.ok) << answer.text;
    return answer.ok ? json::parse(answer.text) : json();
  }

  // The payloads sent to the reminder panel, in order.
  std::vector<json> panel_payloads() {
    std::vector<json> out;
    // Only updates to a panel already open appear here. The first payload travels in the page
    // address when the panel is opened, so opening it adds nothing to this list.
    for (const auto& emitted : shell_.emitted()) {
      if (emitted.event == "follow-up-reminder") out.push_back(json::parse(emitted.payload));
    }
    return out;
  }

  std::shared_ptr<follow_up_reminder::FollowUpReminder> reminder_;
  std::shared_ptr<workflows::MeetingWorkflows> meeting_;
  // Raised on the worker's thread and read by the waiting test, hence atomic.
  std::atomic<int> detections_{0};
};

TEST_F(FollowUpDetection, TheScriptedModelsStatementsArriveInTheInboxWithTheirTranscriptRows) {
  const std::int64_t recording = sales_call();
  add_intent_automation();
  // The automation was added after the manager had read the store, so it has to be told to look
  // again.
  meeting_->refresh_from_store(app_.store);
  ASSERT_TRUE(meeting_->work_pending.load());  // an intent automation gives detection a reason to run
  // Replies are chosen by consumer and stage. The first names the kinds of statement the
  // automation's question is about, here decisions only, which matches the recorded act; the
  // second confirms the candidate P1.
  model_->add(Reply{.consumer = "workflow-intents",
                    .stage = "workflow-kinds",
                    .text = R"({"decision":true,"commitment":false,"proposal":false,"question":false,)"
                            R"("requirement":false,"objection":false,"risk":false,"problem":false})"});
  model_->add(Reply{.consumer = "workflow-intents", .stage = "workflow-check", .text = R"({"P1":"support"})"});

  ASSERT_TRUE(meeting_->queue_detection({.session_id = recording, .check_intents = true}));
  // The pass and the intents-only pass it asks for; then the worker ends.
  ASSERT_TRUE(eventually([&] { return detections_ >= 2 && !meeting_->worker_running.load(); }));

  const json view = state();
  ASSERT_EQ(view["suggestions"].size(), 1u) << view.dump();
  const json& suggestion = view["suggestions"][0];
  EXPECT_EQ(suggestion["workflow_id"], "workflow-3-r2");
  EXPECT_EQ(suggestion["workflow_name"], "Pilot plan");
  EXPECT_EQ(suggestion["session_id"], recording);
  EXPECT_EQ(suggestion["recording_title"], "Acme pricing call");
  EXPECT_EQ(suggestion["title"], "we agreed on a May pilot");
  EXPECT_EQ(suggestion["evidence"]["stable_id"], "u2");
  EXPECT_EQ(suggestion["evidence"]["start_ms"], 4000);
  EXPECT_EQ(suggestion["evidence"]["speaker"], "Sam");
  EXPECT_EQ(suggestion["evidence"]["quote"], "we agreed on a May pilot");
  EXPECT_EQ(view["status"], "");
  EXPECT_EQ(view["settings"]["workflows"][0]["id"], "workflow-3-r2");
  // The automation's run was queued with the suggestion, once.
  EXPECT_EQ(int_of("SELECT count(*) FROM workflow_runs WHERE workflow_id = 3 AND status = 'queued'"), 1);
  // The key joins the workflow id, the automation's revision and the suggestion's id, which ties
  // the queued run to this one suggestion.
  EXPECT_EQ(*query_text(*store_, "SELECT event_key FROM workflow_run_inputs"),
            "intent:3:2:" + suggestion["id"].get<std::string>());
  // Every request went out as background work of the detection.
  for (const auto& request : model_->requests()) EXPECT_EQ(request.priority, "background") << request.id;
  // The reminder panel opens at the top right and names the workflow; the automation has no service step.
  shell_.drain();
  ASSERT_TRUE(shell_.has_window("follow-up-reminder"));
  EXPECT_EQ(shell_.window("follow-up-reminder").position, std::pair(1024, 32));
  EXPECT_EQ(reminder_->payload().count, 1u);
  EXPECT_EQ(json::parse(follow_up_reminder::write_payload_json(reminder_->payload())),
            json::parse(R"({"count":1,"workflows":["Pilot plan"],"services":[]})"));

  // A restart: a new manager reads the same inbox and bookkeeping, and a new job finds nothing unseen.
  meeting_->stop();
  meeting_ = make_manager();
  // Taken before the new job is queued. An unchanged number afterwards shows that the statements
  // already handled were left out before the model was asked, not merely that its answer was
  // discarded.
  const int before = static_cast<int>(model_->requests().size());
  ASSERT_TRUE(meeting_->queue_detection({.session_id = recording, .check_intents = true}));
  // The first job accounted for two passes, so the third is the first one of the new manager.
  ASSERT_TRUE(eventually([&] { return !meeting_->worker_running.load() && detections_ >= 3; }));
  auto locked = meeting_->lock();
  ASSERT_TRUE(locked);
  EXPECT_EQ((*locked)->cached->suggestions.size(), 1u);
  EXPECT_EQ(static_cast<int>(model_->requests().size()), before);
  // Nothing new: the open panel is neither updated nor raised.
  shell_.drain();
  EXPECT_TRUE(panel_payloads().empty());
}

TEST_F(FollowUpDetection, AFailedAnalysisIsKeptForRetry) {
  const std::int64_t recording = sales_call();
  add_intent_automation();
  // Only the intent check has a scripted failure. The forced job below does not ask for it, so the
  // reply is still waiting when the second job runs.
  model_->add(Reply{.consumer = "workflow-intents", .stage = "workflow-kinds", .error = "model gone"});
  ASSERT_TRUE(call("detect_meeting_followups", json{{"sessionId", recording}}.dump()).ok);
  ASSERT_TRUE(eventually([&] { return detections_ >= 1 && !meeting_->worker_running.load(); }));
  // A forced job looks for follow-ups (the model has no answer for them) and does not check intents.
  EXPECT_EQ(state()["status"], "workflow_followup_detection_failed");

  ASSERT_TRUE(meeting_->queue_detection({.session_id = recording, .check_intents = true}));
  ASSERT_TRUE(eventually([&] { return detections_ >= 2 && !meeting_->worker_running.load(); }));
  const json view = state();
  // The status differs from the one after the forced job, so it tells which part failed: the
  // search for follow-ups or the check of intents.
  EXPECT_EQ(view["status"], "workflow_detection_failed");
  EXPECT_EQ(view["retry_available"], true);
  EXPECT_TRUE(view["suggestions"].empty());
}

TEST_F(FollowUpDetection, AFoundPromiseIsStoredWithItsOwnerDueAndLineAndARerunDoesNotRepeatIt) {
  // The request is in the first row and the promise in the second, so the result must combine two
  // rows: the replies call them T1 and T2.
  const std::int64_t recording =
      add_recording("Release review", {{"u1", "Speaker 1", "The documentation still needs the new screenshots.", 13000},
                                       {"u2", "Me", "I will take the screenshots by Friday.", 17800}});
  // These replies are chosen by the beginning of the system prompt, one for each stage from
  // selecting sources to the final audit. Changing the opening words of a prompt leaves its stage
  // without an answer.
  const auto reply = [&](std::string prefix, std::string text) {
    model_->add(Reply{.system_prefix = std::move(prefix), .text = std::move(text)});
  };
  reply("Select up to 6 source keys", R"({"sources":["T2:0"]})");
  reply("Create separate LOCAL tasks",
        R"({"changes":[{"title":"Take the screenshots","text":"Take the new documentation screenshots.",)"
        R"("source_key":"T2:0"}],"has_more":false})");
  // The quote has to come from the selected row; T1 is added as context and turns up below as the
  // second citation.
  reply("Read canonical transcript evidence", R"({"action_quote":"I will take the screenshots by Friday","context_keys":["T1"]})");
  reply("Describe the speech act", R"({"speech_act":"future_promise","reference":"resolved_or_explicit"})");
  // The performer has no name, only "self". The stored owner is therefore taken from the speaker
  // of the promise, which is "Me".
  reply("Read the performer", R"({"actor_kind":"self","actor_name":null})");
  // The phrase is stored as it was spoken, "by Friday", and is not turned into a date.
  reply("Read the timing phrase", R"({"due_quote":"by Friday"})");
  reply("Verify follow-up fields", R"({"performer_relation":"stated","timing_relation":"stated"})");
  reply("Audit ONE proposed local follow-up", R"({"relation":"supported"})");

  ASSERT_TRUE(call("detect_meeting_followups", json{{"sessionId", recording}}.dump()).ok);
  ASSERT_TRUE(eventually([&] { return detections_ >= 1 && !meeting_->worker_running.load(); }));
  json view = state();
  EXPECT_EQ(view["status"], "") << view.dump();
  EXPECT_EQ(view["last_detection"], json::parse(R"({"session_id":)" + std::to_string(recording) +
                                                R"(,"title":"Release review","created":1,"unchecked":0})"));
  // A follow-up found in a meeting is stored as a workflow run with workflow id 0, and its fields
  // are in the output of the task step.
  const json steps = json::parse(*query_text(*store_, "SELECT steps FROM workflow_runs WHERE workflow_id = 0"));
  const json& item = steps["task"]["output"]["action_item"];
  EXPECT_EQ(item["title"], "Take the screenshots");
  EXPECT_EQ(item["owner"], "Me");
  EXPECT_EQ(item["due"], "by Friday");
  EXPECT_EQ(item["created_from"], "meeting_detection");
  const json& citations = steps["task"]["output"]["citations"];
  ASSERT_EQ(citations.size(), 2u);
  // The promise comes first although it was spoken later, at 17800 ms against 13000: citations are
  // ordered by their role, not by time.
  EXPECT_EQ(citations[0]["start_ms"], 17800);
  EXPECT_EQ(citations[1]["start_ms"], 13000);  // the context row the evidence cited
  for (const auto& request : model_->requests()) EXPECT_EQ(request.priority, "background") << request.id;

  // Asked again: the stored follow-up is known, so the same proposal is dropped and nothing is repeated.
  ASSERT_TRUE(call("detect_meeting_followups", json{{"sessionId", recording}}.dump()).ok);
  ASSERT_TRUE(eventually([&] { return detections_ >= 2 && !meeting_->worker_running.load(); }));
  view = state();
  // The last detection describes the latest pass, so the count drops from 1 to 0 while the
  // follow-up found earlier stays stored.
  EXPECT_EQ(view["last_detection"]["created"], 0);
  EXPECT_EQ(int_of("SELECT count(*) FROM workflow_runs WHERE workflow_id = 0"), 1);
}

TEST_F(FollowUpDetection, AFailedFollowUpPassStoresNothingAndOffersARetry) {
  const std::int64_t recording = add_recording("Release review", {{"u1", "Me", "I will test it.", 0}});
  // The very first stage gets a reply that cannot be parsed, so the pass ends before there is any
  // proposal.
  model_->add(Reply{.system_prefix = "Select up to 6 source keys", .text = "not json"});
  ASSERT_TRUE(call("detect_meeting_followups", json{{"sessionId", recording}}.dump()).ok);
  ASSERT_TRUE(eventually([&] { return detections_ >= 1 && !meeting_->worker_running.load(); }));
  const json view = state();
  EXPECT_EQ(view["status"], "workflow_followup_detection_failed");
  EXPECT_EQ(view["retry_available"], true);
  // A failed pass leaves no last detection. Recording one with nothing created would look the same
  // as a meeting that has no follow-ups.
  EXPECT_EQ(view["last_detection"], nullptr);
  EXPECT_EQ(int_of("SELECT count(*) FROM workflow_runs"), 0);
}

}  // namespace
}  // namespace corvalune::testing
