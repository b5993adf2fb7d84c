// The follow-up and workflow-state commands through the command guard: the state view, the settings
// written against the revision the page read (a stale revision refused before anything is cancelled), the
// detection switch, detection of one recording with its queue rules, retry, dismissal and clearing.

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "app_window/component.h"
#include "follow_up_reminder/reminder.h"
#include "support/module_view.h"
#include "support/wait.h"
#include "workflows/action_outcome.h"
#include "workflows/commands.h"
#include "workflows/manager.h"
#include "workflows/workflow_fixture.h"

namespace corvalune::testing {
namespace {

using lib::testing::rejected;
using lib::testing::refused;
using lib::testing::resolved;
using nlohmann::json;
using workflows::DetectionJob;

// The view of a store with no saved state. It is compared as text, so the order of its keys and
// each null count as well as the values. Its revision is 0, which is why the first settings write
// of a test must expect revision 0.
constexpr std::string_view kEmptyView =
    R"({"config_revision":0,"settings":{"detect_followups":false,"workflows":[]},"suggestions":[],"busy":false,"finding_followups":false,)"
    R"("status":"","retry_available":false,"set_aside":0,"detecting_session":null,"status_session":null,"last_detection":null})";

// Builds the arguments of a save with one workflow and the follow-up switch set by detect. The
// revision is the one the caller claims to have read, so passing an old number produces a stale
// write with otherwise valid settings.
std::string settings_args(std::uint64_t revision, bool detect = true) {
  // The doubled braces after "workflows" matter: the outer pair makes an array, the inner one the
  // single workflow object. With one pair fewer, the list of name and value pairs would itself
  // become an object and the argument would no longer be a list of workflows.
  return json{{"settings",
               {{"enabled", true},
                {"detect_followups", detect},
                {"workflows",
                 {{{"id", "decisions"},
                   {"name", "Share decisions"},
                   {"instruction", "Find decisions."},
                   {"enabled", true},
                   {"steps", {"slack"}}}}}}},
              {"expectedRevision", revision}}
      .dump();
}

// Holds the manager with a worker that never runs, so what a command queues, cancels or keeps can
// be read back without a race. No detect service is given, because no job gets as far as being
// executed.
class FollowUpCommands : public WorkflowFixture {
 protected:
  // The base fixture is set up first because the store, the dispatcher and the meeting view used
  // below come from it.
  void SetUp() override {
    WorkflowFixture::SetUp();
    // The worker is held: queued jobs stay where the test can see them.
    meeting_ = std::make_shared<workflows::MeetingWorkflows>(workflows::DetectionServices{
        .store = &app_.store,
        .emit_changed = [this] { ++emitted_; },
        .start_thread = [this](std::function<void(std::stop_token)> body) -> Result<void> {
          // Keeps the worker's body instead of running it and reports success, so the manager
          // believes its worker has started. Nothing here calls held_, hence a queued job leaves
          // the queue only when a command removes it.
          held_ = std::move(body);
          return ok();
        }});
    meeting_view_->manager.set(meeting_);
    ASSERT_TRUE(workflows::install_followup_commands(*app_.dispatcher, meeting_view_->commands));
  }

  // Returns the jobs by value, so a later command does not alter a list a test already holds.
  std::vector<DetectionJob> queued() {
    return meeting_->queued_jobs();
  }
  // The lock is held by a temporary and ends with the return statement, so a test can call this
  // between commands, or inside the arguments of queue_detection, without holding the state. The
  // result of lock() is not checked, so the state must be loadable.
  std::uint64_t generation() { return (*meeting_->lock())->generation; }
  // Runs a command whose answer is a state view and parses it. A refusal is recorded as a failure
  // with its text and yields a null value, because the text of a refusal need not be JSON and
  // parsing it could throw and hide the cause.
  json view(const std::string& command = "workflow_state", const std::string& args = "{}") {
    const auto answer = call(command, args);
    EXPECT_TRUE(answer.ok) << answer.text;
    return answer.ok ? json::parse(answer.text) : json();
  }
  // Writes the stored row directly, bypassing the rules of the commands. The document is pasted
  // between single quotes, so it must not contain one. Call it before the first command that loads
  // the state: the manager keeps what it has loaded, and a row added later could go unnoticed.
  void seed_state(const std::string& document) {
    exec("INSERT INTO settings(key, value) VALUES('workflows.v1', '" + document + "')");
  }

  std::shared_ptr<workflows::MeetingWorkflows> meeting_;
  // The worker's body, stored so that it outlives the start request; it is never invoked.
  std::function<void(std::stop_token)> held_;
  // Counts the change notices of the manager. Tests use it to show that a change is told once and
  // that an ignored request is not told at all.
  std::atomic<int> emitted_{0};
};

// Follows the revision through 0, 1, 2 and 3: a write succeeds only when it names the current
// number and then raises it by one. Refused writes in between must leave the number alone, or the
// later steps with fixed revisions would fail.
TEST_F(FollowUpCommands, SettingsAreWrittenAgainstTheRevisionTheyWereReadAt) {
  EXPECT_EQ(call("workflow_state"), resolved(std::string(kEmptyView)));
  const json saved = view("save_workflow_settings", settings_args(0));
  EXPECT_EQ(saved["config_revision"], 1);
  EXPECT_EQ(saved["settings"]["detect_followups"], true);
  // The view lists the intent automations, not the stored workflows; the stored ones are kept.
  EXPECT_EQ(saved["settings"]["workflows"], json::array());
  // Reads the row itself, since the view above shows no workflows and could not tell a kept
  // workflow from a lost one.
  EXPECT_EQ(json::parse(*query_text(*store_, "SELECT value FROM settings WHERE key='workflows.v1'"))["settings"]
                ["workflows"][0]["id"],
            "decisions");
  // Turning the switch on is what gives detection work here, as there is no intent automation.
  // Once the switch is off the flag falls again, although the stored workflow is still enabled.
  EXPECT_TRUE(meeting_->work_pending.load());
  // One notice for one save: the plain read before it must not send any.
  EXPECT_EQ(emitted_.load(), 1);

  // The stored revision is now 1, so both writes naming 0 are stale, whichever of the two commands
  // sends them.
  EXPECT_EQ(call("save_workflow_settings", settings_args(0)), refused(workflows::kSettingsChanged));
  EXPECT_EQ(call("set_meeting_followup_detection", R"({"enabled":false,"expectedRevision":0})"),
            refused(workflows::kSettingsChanged));
  EXPECT_EQ(view("set_meeting_followup_detection", R"({"enabled":false,"expectedRevision":1})")["config_revision"],
            2);
  EXPECT_FALSE(meeting_->work_pending.load());

  // Invalid lists and arguments never reach the store.
  json invalid = json::parse(settings_args(2));
  // The space makes the id invalid. The revision is the current one, 2, so the refusal can only
  // come from the settings rules and not from a stale write.
  invalid["settings"]["workflows"][0]["id"] = "a b";
  EXPECT_EQ(call("save_workflow_settings", invalid.dump()), refused(workflows::kInvalidSettings));
  json missing = json::parse(settings_args(2));
  // A missing field is caught while the arguments are read, so the answer names the argument, the
  // command and the field and has the code invalid_argument instead of a workflow code.
  missing["settings"].erase("workflows");
  EXPECT_EQ(
      call("save_workflow_settings", missing.dump()),
      rejected("invalid args `settings` for command `save_workflow_settings`: missing field `workflows`",
               "invalid_argument"));
  // The array form [enabled, detect_followups, workflows] is read too.
  EXPECT_EQ(view("save_workflow_settings", R"({"settings":[true,true,[]],"expectedRevision":2})")["config_revision"],
            3);
}

// A refusal met below the handler (the stored document, the settings rules) keeps its code on the way to
// the page; an argument error carries its own.
TEST_F(FollowUpCommands, RefusalsFromTheStoredDocumentReachThePageWithTheirCode) {
  // Each row breaks a different layer: text that is not JSON, a document of version 2, a stored
  // workflow whose id has a space, which is met when the switch is written, and a step sent as the
  // string "0" instead of a number. The last one has an acceptable document, so only the argument
  // can be at fault.
  const struct {
    const char* document;
    const char* command;
    const char* args;
    lib::testing::Answer expected;
  } cases[] = {
      {"not a document", "workflow_state", "{}", refused(workflows::kStorageUnavailable)},
      {R"({"version":2})", "dismiss_workflow_suggestion", R"({"id":"a"})",
       refused(workflows::kStorageUnavailable)},
      {R"({"settings":{"workflows":[{"id":"a b","name":"n","instruction":"i","enabled":true,"steps":[]}]}})",
       "set_meeting_followup_detection", R"({"enabled":true,"expectedRevision":0})",
       refused(workflows::kInvalidSettings)},
      {"{}", "open_workflow_draft", R"({"id":"a","step":"0"})",
       rejected("invalid args `step` for command `open_workflow_draft`: invalid type, expected usize",
                "invalid_argument")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    // Removes the row of the previous case so that the next document is the only one under the
    // key.
    exec("DELETE FROM settings WHERE key='workflows.v1'");
    seed_state(c.document);
    EXPECT_EQ(call(c.command, c.args), c.expected);
  }
}

// The order of checks is the point: the revision is compared before pending jobs are cancelled. If
// the cancelling came first, a page with old settings would lose the queued job and still be told
// that its write failed.
TEST_F(FollowUpCommands, AStaleSettingsWriteLeavesPendingDetectionAlone) {
  const std::int64_t recording = add_recording("One", {{"a", "Ann", "We ship Friday.", 0}});
  ASSERT_TRUE(call("detect_meeting_followups", json{{"sessionId", recording}}.dump()).ok);
  ASSERT_EQ(queued().size(), 1u);
  EXPECT_EQ(call("save_workflow_settings", settings_args(5)), refused(workflows::kSettingsChanged));
  EXPECT_EQ(call("set_meeting_followup_detection", R"({"enabled":true,"expectedRevision":5})"),
            refused(workflows::kSettingsChanged));
  EXPECT_EQ(queued().size(), 1u);
  // Still 0, so the refused writes did not mark earlier jobs as outdated either.
  EXPECT_EQ(generation(), 0u);
  // A write that goes through cancels it.
  ASSERT_TRUE(call("set_meeting_followup_detection", R"({"enabled":true,"expectedRevision":0})").ok);
  EXPECT_TRUE(queued().empty());
  // A successful write both empties the queue and raises the generation. Jobs carry the generation
  // they were queued under as their second value, so one from before the write, with 0, differs
  // from the current 1.
  EXPECT_EQ(generation(), 1u);
}

TEST_F(FollowUpCommands, DetectionRequestsQueueOneJobPerRecordingUpToSixteen) {
  // The last argument leaves the recording unfinished, which is the reason for the refusal below.
  const std::int64_t running = add_recording("Running", {{"a", "Ann", "Hi.", 0}}, false);
  EXPECT_EQ(call("detect_meeting_followups", json{{"sessionId", running}}.dump()),
            refused("workflow_meeting_still_recording"));
  // A recording that does not exist is named as such, not as a storage fault.
  EXPECT_EQ(call("detect_meeting_followups", R"({"sessionId":999})"), rejected("Recording not found."));

  std::vector<std::int64_t> ids;
  // One recording more than the queue holds: 0 to 15 fill it and number 16 is the one that
  // overflows.
  for (int i = 0; i < 17; ++i) ids.push_back(add_recording("R" + std::to_string(i), {{"a", "Ann", "Hi.", 0}}));
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(call("detect_meeting_followups", json{{"sessionId", ids[i]}}.dump()).ok);
  // Recording 0 is asked for again while the queue is full. The request succeeds because the
  // waiting job already covers it, so the duplicate is recognised before the limit is applied and
  // the count stays at 16.
  ASSERT_TRUE(call("detect_meeting_followups", json{{"sessionId", ids[0]}}.dump()).ok);
  EXPECT_EQ(queued().size(), 16u);
  // The job keeps its place at the front. The third value, true, marks a job that looks for
  // follow-ups, which is what a request by command produces.
  EXPECT_EQ(queued()[0], (DetectionJob{ids[0], 0, true, false, false}));
  EXPECT_EQ(call("detect_meeting_followups", json{{"sessionId", ids[16]}}.dump()), refused(workflows::kQueueFull));

  const json state = view();
  // The overflow stays in the state as its status after the refused call has returned. The held
  // worker has started nothing, so busy and the session shown come from the waiting jobs, the
  // first of which is recording 0.
  EXPECT_EQ(state["status"], "workflow_queue_full");
  EXPECT_EQ(state["busy"], true);
  EXPECT_EQ(state["detecting_session"], ids[0]);
  // Clearing the history forgets the overflow and everything queued.
  const json cleared = view("clear_workflow_history");
  EXPECT_EQ(cleared["status"], "");
  EXPECT_TRUE(queued().empty());
}

// A page lists the follow-ups found once the state stops saying it looks for them: a job that saved them,
// or a pass that only checks the meeting's workflows (running or waiting), is busy without looking.
TEST_F(FollowUpCommands, OnlyAJobThatLooksForFollowUpsSaysSo) {
  const std::int64_t first = add_recording("First", {{"a", "Ann", "Hi.", 0}});
  const std::int64_t second = add_recording("Second", {{"a", "Ann", "Hi.", 0}});
  view();  // loads the state
  // Puts the state into the shape of a running job without a worker. The lock ends with the
  // lambda; were it still held, the view() calls that follow could not read the state.
  const auto running = [&](bool finding) {
    auto data = meeting_->lock();
    (*data)->detection_active = true;
    (*data)->detecting_session = first;
    (*data)->finding_followups = finding;
  };
  running(true);
  EXPECT_EQ(view()["finding_followups"], true);
  running(false);
  // The third value is false, so this waiting job does not look for follow-ups. It keeps the state
  // busy but must not turn finding_followups on, and the running recording remains the one named.
  ASSERT_TRUE(meeting_->queue_detection(DetectionJob{first, generation(), false, true, true}));
  json state = view();
  EXPECT_EQ(state["busy"], true);
  EXPECT_EQ(state["finding_followups"], false);
  EXPECT_EQ(state["detecting_session"], first);
  // A waiting job that looks for another meeting's follow-ups names that meeting.
  ASSERT_TRUE(meeting_->queue_detection(DetectionJob{second, generation(), true, false, false}));
  // The second recording is named although the first is still marked as running and has a job
  // ahead in the queue: the job that looks for follow-ups decides which session is shown.
  state = view();
  EXPECT_EQ(state["finding_followups"], true);
  EXPECT_EQ(state["detecting_session"], second);
}

TEST_F(FollowUpCommands, RetryQueuesTheKeptJobAndTheSwitchDropsIt) {
  const std::int64_t recording = add_recording("One", {{"a", "Ann", "Hi.", 0}});
  // With no job kept, a retry is not an error; it answers null and queues nothing.
  ASSERT_EQ(call("retry_workflow_detection"), resolved("null"));
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(view()["retry_available"], false);  // loads the state, which keeps no retry
  (*meeting_->lock())->retry_job = DetectionJob{recording, 0, true, false, false};
  EXPECT_EQ(view()["retry_available"], true);
  ASSERT_EQ(call("retry_workflow_detection"), resolved("null"));
  // The job is queued exactly as it was kept. The retry does not use it up, which the next check
  // relies on when it still finds one available.
  EXPECT_EQ(queued(), (std::vector<DetectionJob>{{recording, 0, true, false, false}}));
  EXPECT_EQ(view("save_workflow_settings", settings_args(0))["retry_available"], true);
  // Writing the switch drops the kept job even though the value does not change: the save before
  // it had already turned detection on. The revision is 1 because of that same save.
  EXPECT_EQ(view("set_meeting_followup_detection", R"({"enabled":true,"expectedRevision":1})")["retry_available"],
            false);
}

// The stored row holds no retry job. It is rebuilt from the last detection, whose unchecked count
// of 2 is above zero, and comes out as the ordinary job for that recording at generation 0.
TEST_F(FollowUpCommands, AfterARestartADetectionThatLeftItemsUncheckedCanBeRetried) {
  const std::int64_t recording = add_recording("One", {{"a", "Ann", "Hi.", 0}});
  // What a previous run of the application left: the last detection with two unchecked items.
  seed_state(R"({"last_detection":{"session_id":)" + std::to_string(recording) +
             R"(,"title":"One","created":1,"unchecked":2}})");
  const json state = view();
  EXPECT_EQ(state["retry_available"], true);
  EXPECT_EQ(state["last_detection"]["unchecked"], 2);
  ASSERT_EQ(call("retry_workflow_detection"), resolved("null"));
  EXPECT_EQ(queued(), (std::vector<DetectionJob>{{recording, 0, true, false, false}}));
}

TEST_F(FollowUpCommands, OpeningADraftMarksItsStepAndTakesTheSuggestionOffTheReminder) {
  const std::int64_t recording = add_recording("One", {{"s1", "Ann", "We ship Friday.", 10}});
  auto rows = workflows::load_recording_transcript(*store_, recording);
  ASSERT_TRUE(rows);
  // The fingerprint is computed from the transcript row as stored, because a suggestion whose
  // citation does not match its row is withdrawn as soon as a view is built, and nothing would be
  // left to open.
  const std::string fingerprint = workflows::utterance_fingerprint((*rows)[0]);
  const auto suggestion = [&](const std::string& id) {
    return R"({"id":")" + id + R"(","workflow_id":"w","workflow_name":"W","session_id":)" + std::to_string(recording) +
           R"(,"recording_title":"One","created_ms":5,"title":"Ship","evidence":{"stable_id":"s1","fingerprint":")" +
           fingerprint + R"(","source":"system","start_ms":10,"speaker":"Ann","quote":"We ship Friday."},)"
           R"("steps":[{"provider":"slack","draft":{"action":"slack_message","text":"We ship Friday."},"opened":false}]})";
  };
  seed_state(R"({"suggestions":[)" + suggestion("a") + "," + suggestion("b") + "]}");
  auto reminder =
      std::make_shared<follow_up_reminder::FollowUpReminder>(view_of<app_window::kWindowsModule>(app_));
  meeting_view_->reminder.set(reminder);
  // The reminder uses the same ids as the stored suggestions; that is how opening or dismissing
  // one finds its item. The count can be read without draining the shell, since no window is
  // involved.
  reminder->enqueue({{"a", "W", {"slack"}}, {"b", "W", {"slack"}}});

  // A step index equal to the number of steps names no step.
  EXPECT_EQ(call("open_workflow_draft", R"({"id":"a","step":1})"), refused("workflow_source_changed"));
  // Steps are counted from 0. The answer is the draft alone, not a state view, so it is compared
  // directly instead of going through view().
  EXPECT_EQ(call("open_workflow_draft", R"({"id":"a","step":0})"),
            resolved(R"({"action":"slack_message","text":"We ship Friday."})"));
  EXPECT_EQ(view()["suggestions"][0]["steps"][0]["opened"], true);
  EXPECT_EQ(reminder->payload().count, 1u);
  // Dismissing the other one empties the reminder.
  view("dismiss_workflow_suggestion", R"({"id":"b"})");
  EXPECT_EQ(reminder->payload().count, 0u);
}

// An outcome is applied only when suggestion, step and provider all match. It then marks the step,
// saves the state, tells the page once and takes the suggestion off the reminder, here passed in
// directly instead of being placed in the meeting view.
TEST_F(FollowUpCommands, ASentActionsOutcomeIsKeptOnItsStepAndTheSuggestionLeavesTheReminder) {
  const std::int64_t recording = add_recording("One", {{"s1", "Ann", "We ship Friday.", 10}});
  auto rows = workflows::load_recording_transcript(*store_, recording);
  ASSERT_TRUE(rows);
  const std::string fingerprint = workflows::utterance_fingerprint((*rows)[0]);
  const auto suggestion = [&](const std::string& id) {
    return R"({"id":")" + id + R"(","workflow_id":"w","workflow_name":"W","session_id":)" + std::to_string(recording) +
           R"(,"recording_title":"One","created_ms":5,"title":"Ship","evidence":{"stable_id":"s1","fingerprint":")" +
           fingerprint + R"(","source":"system","start_ms":10,"speaker":"Ann","quote":"We ship Friday."},)"
           R"("steps":[{"provider":"jira","draft":{"action":"jira_create","summary":"Ship"},"opened":false}]})";
  };
  seed_state(R"({"suggestions":[)" + suggestion("a") + "," + suggestion("b") + "]}");
  auto reminder =
      std::make_shared<follow_up_reminder::FollowUpReminder>(view_of<app_window::kWindowsModule>(app_));
  reminder->enqueue({{"a", "W", {"jira"}}, {"b", "W", {"jira"}}});
  const json before = view();

  // Nothing changes, and nothing is told, for a step past the end, another provider or an unknown id.
  const workflows::ActionOutcome sent{.suggestion = "a",
                                      .step = 0,
                                      .provider = "jira",
                                      .action_id = "0123456789abcdef0123456789abcdef",
                                      .outcome = "created",
                                      .reference = "https://acme.example/browse/OPS-42?focusedCommentId=7",
                                      .time_ms = 1700000000123};
  // Three copies of a valid outcome, each with one value spoiled, so each is ignored for exactly
  // one reason. Step 1 is just past the end, as the suggestion has a single step.
  std::vector<workflows::ActionOutcome> ignored(3, sent);
  ignored[0].step = 1;
  ignored[1].provider = "slack";
  ignored[2].suggestion = "gone";
  for (const auto& outcome : ignored) workflows::record_action_outcome(*meeting_, reminder.get(), outcome);
  // The whole view is compared, so a partly applied outcome would show, for example an opened mark
  // without a sent record.
  EXPECT_EQ(view(), before);
  EXPECT_EQ(emitted_, 0);
  EXPECT_EQ(reminder->payload().count, 2u);

  workflows::record_action_outcome(*meeting_, reminder.get(), sent);
  const json step = view()["suggestions"][0]["steps"][0];
  // The draft was never opened by command; sending it counts as opening it.
  EXPECT_EQ(step["opened"], true);
  // The label is not part of the outcome given. It is derived from the reference by taking the
  // part after "browse" and cutting it at the question mark, which leaves OPS-42.
  EXPECT_EQ(step["sent"], json::parse(R"({"action_id":"0123456789abcdef0123456789abcdef","outcome":"created",)"
                                      R"("reference":"https://acme.example/browse/OPS-42?focusedCommentId=7",)"
                                      R"("label":"OPS-42","time_ms":1700000000123})"));
  EXPECT_EQ(emitted_, 1);
  EXPECT_EQ(reminder->payload().count, 1u);
  // The record read back from the stored row, not only from the cache.
  EXPECT_NE(query_text(*store_, "SELECT value FROM settings WHERE key='workflows.v1'")->find("\"label\":\"OPS-42\""),
            std::string::npos);
}

// A label needs a capitalised project part, a dash and then digits only, after a "browse" path; a
// query or fragment is cut off first. So AB_1-7 passes, while lower case, a missing number and 4x
// do not. The case of fifty letters has the right shape, 52 characters in all, and fails on its
// length.
TEST(JiraLabel, OnlyAnIssueKeyOfABrowseLinkIsALabel) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://a.example/browse/OPS-42?focusedCommentId=7", "OPS-42"},
      {"https://a.example/browse/AB_1-7#c", "AB_1-7"},
      {"https://a.example/browse/ops-42", std::nullopt},
      {"https://a.example/browse/OPS-", std::nullopt},
      {"https://a.example/browse/OPS-4x", std::nullopt},
      {"https://a.example/browse/" + std::string(50, 'A') + "-1", std::nullopt},
      {"https://a.example/issues/OPS-42", std::nullopt},
  };
  for (const auto& [reference, label] : cases) EXPECT_EQ(workflows::jira_label("jira", reference), label) << reference;
  // The same kind of link under another provider gives no label, so the provider is checked as
  // well as the link.
  EXPECT_EQ(workflows::jira_label("slack", "https://a.example/browse/OPS-42"), std::nullopt);
}

TEST_F(FollowUpCommands, DismissAndClearChangeOnlyWhatTheySay) {
  const std::int64_t recording = add_recording("One", {{"s1", "Ann", "We ship Friday.", 10}});
  // A suggestion whose cited utterance still holds, with the fingerprint the inbox would give it.
  auto rows = workflows::load_recording_transcript(*store_, recording);
  ASSERT_TRUE(rows);
  const std::string fingerprint = workflows::utterance_fingerprint((*rows)[0]);
  const std::string suggestion = R"({"id":"abc","workflow_id":"w","workflow_name":"W","session_id":)" +
                                 std::to_string(recording) +
                                 R"(,"recording_title":"One","created_ms":5,"title":"Ship","evidence":{)"
                                 R"("stable_id":"s1","fingerprint":")" +
                                 fingerprint + R"(","source":"system","start_ms":10,"speaker":"Ann",)"
                                 R"("quote":"We ship Friday."},"steps":[]})";
  // Starts from revision 4, two items set aside and a last detection, all different from the
  // defaults, so that what clearing keeps can be told from what it resets.
  seed_state(R"({"config_revision":4,"settings":{"detect_followups":true,"workflows":[]},"suggestions":[)" +
             suggestion + R"(],"set_aside":2,"last_detection":{"session_id":)" + std::to_string(recording) +
             R"(,"title":"One","created":1,"unchecked":0}})");
  const json state = view();
  ASSERT_EQ(state["suggestions"].size(), 1u);
  EXPECT_EQ(state["suggestions"][0]["evidence"]["start_ms"], 10);
  // Dismissing an unknown id succeeds and returns the unchanged view. A page that dismisses
  // something already gone therefore gets the current state, not an error.
  EXPECT_EQ(view("dismiss_workflow_suggestion", R"({"id":"other"})"), state);
  EXPECT_TRUE(view("dismiss_workflow_suggestion", R"({"id":"abc"})")["suggestions"].empty());

  const json cleared = view("clear_workflow_history");
  // Clearing is not a settings write: the revision stays at 4, so a page that read the settings
  // before can still save them.
  EXPECT_EQ(cleared["config_revision"], 4);
  EXPECT_EQ(cleared["settings"]["detect_followups"], true);
  EXPECT_EQ(cleared["set_aside"], 0);
  EXPECT_TRUE(cleared["last_detection"].is_null());
}

TEST_F(FollowUpCommands, AnEditedCitationIsWithdrawnWhenTheViewIsBuilt) {
  const std::int64_t recording = add_recording("One", {{"s1", "Ann", "We ship Friday.", 10}});
  // The quote and the row agree, but the fingerprint does not match the one computed from the row,
  // and that alone is enough to withdraw the suggestion.
  seed_state(R"({"suggestions":[{"id":"abc","workflow_id":"w","workflow_name":"W","session_id":)" +
             std::to_string(recording) +
             R"(,"recording_title":"One","created_ms":5,"title":"Ship","evidence":{"stable_id":"s1",)"
             R"("fingerprint":"stale","source":"system","start_ms":10,"quote":"We ship Friday."},"steps":[]}],)"
             R"("handled":["x"]})");
  // A plain read changes the stored state here: the withdrawal happens while the view is built and
  // is then written back.
  EXPECT_TRUE(view()["suggestions"].empty());
  // The withdrawal was saved.
  EXPECT_EQ(json::parse(*query_text(*store_, "SELECT value FROM settings WHERE key='workflows.v1'"))["suggestions"],
            json::array());
}

}  // namespace
}  // namespace corvalune::testing
