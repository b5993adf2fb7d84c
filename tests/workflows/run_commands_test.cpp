// The run, inbox and approval commands through the command guard: a manual start over one finished
// meeting, retry, cancel and removal (a command that finds nothing to do says so), the review inbox with
// dismissal and the scheduler's status, approvals decided at the revision the user saw, and the action a
// service step prepared.

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "role_workflows/commands.h"
#include "role_workflows/runs.h"
#include "role_workflows/service_steps.h"
#include "workflows/workflow_fixture.h"

namespace corvalune::testing {
namespace {

using lib::testing::rejected;
using lib::testing::resolved;
using nlohmann::json;

// A run that is gone reaches the page with its code beside the sentence.
lib::testing::Answer run_removed() {
  return {false, std::string(role_workflows::kRunRemoved), "run_removed"};
}

// The single edge is wrapped in json::array because braces around one value can collapse into that
// value; the two nodes form a list without it. With just a meeting and an output, the graph needs
// no model, service or approval.
json two_node_graph() {
  return json{
      {"version", 1},
      {"name", "Report"},
      {"role", "Manager"},
      {"nodes",
       {{{"id", "m1"}, {"label", "Meeting"}, {"x", 0}, {"y", 0}, {"operation", {{"kind", "meeting"}}}},
        {{"id", "o1"}, {"label", "Result"}, {"x", 300}, {"y", 0}, {"operation", {{"kind", "output"}}}}}},
      {"edges", json::array({{{"from", "m1"}, {"to", "o1"}, {"port", "next"}}})}};
}

// The tests send commands by name with JSON text and compare the reply, the stored row or both.
// Runs do not advance by themselves here, so each needed state is written straight into the
// database.
class WorkflowRunCommands : public WorkflowFixture {
 protected:
  void SetUp() override {
    // The base set-up has to run first, because the following lines use the fixture's dispatcher,
    // views and store.
    WorkflowFixture::SetUp();
    ASSERT_TRUE(role_workflows::install_run_commands(*app_.dispatcher, runs_view_->commands));
    ASSERT_TRUE(role_workflows::install_inbox_commands(*app_.dispatcher, runs_view_->commands));
    meeting_ = add_recording("Weekly sync", {{"u1", "Ann", "We ship Friday.", 0}});
    // Id 0 asks for a new definition. It is stored as id 1 at revision 1, which are the numbers
    // the start commands below have to name.
    ASSERT_TRUE(call("workflow_save",
                     json{{"definition", {{"id", 0}, {"revision", 0}, {"graph", two_node_graph()}}}}.dump())
                    .ok);
    // Read back from the table instead of being built from the JSON, so the queued runs carry
    // exactly the text that the save stored.
    graph_text_ = *query_text(*store_, "SELECT graph FROM workflow_definitions WHERE id=1");
  }
  // A run with `status` and these steps, stored as the runner would have left it.
  std::int64_t stored_run(const std::string& status, const std::string& steps = "{}") {
    // Queuing the run the normal way first gives it the inputs row that belongs to it; the update
    // then moves it to the wanted state. The update leaves the revision alone, so these runs are
    // at revision 1.
    const auto id = *queue(graph_text_, {meeting_});
    // The values are pasted into the SQL between single quotes, so neither the status nor the
    // steps may contain one.
    exec("UPDATE workflow_runs SET status='" + status + "', steps='" + steps +
         "' WHERE id=" + std::to_string(id));
    return id;
  }
  // For commands that are expected to succeed. A refusal is recorded as a failure together with
  // its text, and the caller gets a null JSON value, so parsing is never tried on an error
  // sentence.
  json answer(const std::string& name, const json& args) {
    const auto reply = call(name, args.dump());
    EXPECT_TRUE(reply.ok) << name << ": " << reply.text;
    return reply.ok ? json::parse(reply.text) : json();
  }
  // A missing row reads as "gone", so a removal can be checked in the same way as a state. By
  // default the answer joins status and revision, for example "cancelled:2".
  std::string row(std::int64_t id, const std::string& columns = "status || ':' || revision") {
    return query_text(*store_, "SELECT " + columns + " FROM workflow_runs WHERE id=" + std::to_string(id))
        .value_or("gone");
  }

  std::int64_t meeting_ = 0;
  std::string graph_text_;
};

TEST_F(WorkflowRunCommands, AManualStartQueuesOneRunOrNothing) {
  // The last argument leaves this recording unfinished, although it already has an utterance.
  const std::int64_t recording = add_recording("Still recording", {{"r1", "Bo", "Hi", 0}}, false);
  // The first row asks for revision 2 of a definition that is at revision 1, so its lookup finds
  // no row. The second names the definition correctly but points at the unfinished meeting.
  const struct {
    json args;
    std::string refusal;
  } refused[] = {
      {{{"id", 1}, {"revision", 2}, {"sessionId", meeting_}}, "Query returned no rows"},
      {{{"id", 1}, {"revision", 1}, {"sessionId", recording}},
       std::string(role_workflows::kMeetingNotCompleted)},
  };
  for (const auto& c : refused)
    EXPECT_EQ(call("workflow_start", c.args.dump()), rejected(c.refusal)) << c.args;
  // A refused start must not leave a run behind that the queue could later pick up.
  EXPECT_EQ(int_of("SELECT count(*) FROM workflow_runs"), 0);

  const json started = answer("workflow_start", {{"id", 1}, {"revision", 1}, {"sessionId", meeting_}});
  EXPECT_EQ(started["status"], "queued");  // no run queue in this test: it stays queued
  EXPECT_EQ(started["workflow_id"], 1);
  EXPECT_EQ(started["graph"], two_node_graph());
  EXPECT_EQ(started["steps"], json::object());
  EXPECT_EQ(*query_text(*store_, "SELECT origin FROM workflow_run_inputs"), "manual");
  // Reading the run afterwards gives the same document as the start command's reply, so a page can
  // treat the two alike.
  EXPECT_EQ(answer("workflow_run", {{"id", started["id"]}}), started);
  EXPECT_EQ(call("workflow_run", R"({"id":99})"), run_removed());
}

TEST_F(WorkflowRunCommands, RetryKeepsFinishedStepsAndOnlyTakesAFailedRunAtItsRevision) {
  // One finished step, one skipped and one caught while running: the three cases a retry has to
  // tell apart.
  const auto failed = stored_run("failed", R"({"a":{"status":"completed","output":{},"branch":null},)"
                                           R"("b":{"status":"skipped","output":{},"branch":null},)"
                                           R"("c":{"status":"running","output":{},"branch":null}})");
  exec("UPDATE workflow_runs SET error='model gone' WHERE id=" + std::to_string(failed));
  const auto completed = stored_run("completed");
  // Revision 0 is out of date for a run at revision 1. The completed run below is named at its
  // correct revision but is not failed, and both get the same refusal.
  EXPECT_EQ(call("workflow_retry", json{{"id", failed}, {"revision", 0}}.dump()),
            rejected(role_workflows::kCannotRetry));
  EXPECT_EQ(call("workflow_retry", json{{"id", completed}, {"revision", 1}}.dump()),
            rejected(role_workflows::kCannotRetry));

  const json retried = answer("workflow_retry", {{"id", failed}, {"revision", 1}});
  EXPECT_EQ(retried["status"], "queued");
  // The retry raises the revision from 1 to 2, so a page that still shows revision 1 is out of
  // date from here on.
  EXPECT_EQ(retried["revision"], 2);
  EXPECT_TRUE(retried["error"].is_null());
  // The completed and the skipped step are kept, so their work is not repeated. Step "c" had no
  // final result and is dropped, which lets it run again from the start.
  EXPECT_EQ(retried["steps"].size(), 2u);
  EXPECT_FALSE(retried["steps"].contains("c"));
}

TEST_F(WorkflowRunCommands, CancelAndRemoveSayWhenTheyFoundNothingToDo) {
  const auto waiting =
      stored_run("awaiting_action", R"({"m1":{"status":"completed","output":{},"branch":null},)"
                                    R"("s1":{"status":"awaiting_action","output":{},"branch":null}})");
  const auto completed = stored_run("completed");
  EXPECT_EQ(call("workflow_cancel", json{{"id", waiting}}.dump()), resolved("null"));
  // Cancelling takes no revision but still raises it from 1 to 2, so anything decided from the
  // earlier state no longer fits the row.
  EXPECT_EQ(row(waiting), "cancelled:2");
  // The waiting step ends together with its run, while the finished step keeps its status.
  EXPECT_EQ(json::parse(row(waiting, "steps"))["s1"]["status"], "cancelled");
  EXPECT_EQ(json::parse(row(waiting, "steps"))["m1"]["status"], "completed");

  EXPECT_EQ(call("workflow_cancel", json{{"id", completed}}.dump()),
            rejected(role_workflows::kNothingToCancel));
  // The refused cancel left the revision at 1, which shows that the row was not written at all.
  EXPECT_EQ(row(completed), "completed:1");
  EXPECT_EQ(call("workflow_cancel", R"({"id":99})"), run_removed());

  EXPECT_EQ(call("workflow_remove_run", json{{"id", completed}}.dump()), resolved("null"));
  EXPECT_EQ(row(completed), "gone");
  // The inputs row goes with its run; left behind, it would describe a run that no longer exists.
  EXPECT_EQ(int_of("SELECT count(*) FROM workflow_run_inputs WHERE run_id=" + std::to_string(completed)), 0);
  EXPECT_EQ(call("workflow_remove_run", json{{"id", completed}}.dump()),
            run_removed());
}

TEST_F(WorkflowRunCommands, ARunRemovedAfterTheListingIsLeftOutNotFatal) {
  const auto first = stored_run("completed");
  const auto second = stored_run("failed");
  // No run has the id 404, so it is passed over. The others come back in the order they were asked
  // for, not in id order.
  auto listed = role_workflows::read_listed_runs(*store_, {second, 404, first});
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0]["id"], second);
  EXPECT_EQ((*listed)[1]["id"], first);
  // Any other fault of a listed run still fails the listing.
  exec("UPDATE workflow_runs SET steps='{' WHERE id=" + std::to_string(first));
  EXPECT_FALSE(role_workflows::read_listed_runs(*store_, {second, first}));
}

TEST_F(WorkflowRunCommands, TheInboxListsRunsThatWaitOrEndedUntilDismissed) {
  const auto completed = stored_run("completed");
  stored_run("queued");
  stored_run("rejected");
  const auto approval = stored_run("awaiting_approval");
  // Without an inputs row there is no dismissed mark to read. The run must still be listed, so a
  // missing row has to count as not dismissed.
  exec("DELETE FROM workflow_run_inputs WHERE run_id=" + std::to_string(completed));
  json inbox = answer("workflow_inbox", json::object());
  // Without a stored scheduler error the status is an empty string, not null or a missing field.
  EXPECT_EQ(inbox["status"], "");
  std::vector<std::int64_t> ids;
  for (const auto& run : inbox["runs"]) ids.push_back(run["id"]);
  // The approval was stored later and comes first. The queued run and the rejected one are both
  // left out.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{approval, completed}));

  // A run that waits for approval cannot be dismissed, so this command cannot make an open
  // decision disappear from the inbox.
  EXPECT_EQ(call("workflow_inbox_dismiss", json{{"id", approval}}.dump()),
            rejected(role_workflows::kReviewPending));
  EXPECT_EQ(call("workflow_inbox_dismiss", R"({"id":99})"), rejected("Query returned no rows"));
  // A run without an inputs row gets one, marked manual and dismissed; again changes nothing.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(call("workflow_inbox_dismiss", json{{"id", completed}}.dump()), resolved("null"));
  // The SQL joins the two columns, so origin "manual" and dismissed 1 read as "manual1". One row
  // for the run also means that the second dismissal changed nothing.
  EXPECT_EQ(*query_text(*store_, "SELECT origin || dismissed FROM workflow_run_inputs WHERE run_id=" +
                                     std::to_string(completed)),
            "manual1");
  // The inbox takes its status from this settings row, so the scheduler's last error reaches the
  // page word for word.
  exec("INSERT INTO settings(key, value) VALUES('workflow.scheduler.error', 'The workflow queue is full.')");
  inbox = answer("workflow_inbox", json::object());
  EXPECT_EQ(inbox["runs"].size(), 1u);
  EXPECT_EQ(inbox["status"], "The workflow queue is full.");
}

TEST_F(WorkflowRunCommands, AnApprovalIsDecidedOnceAtTheRevisionShown) {
  const std::string steps = R"({"a":{"status":"completed","output":{},"branch":null},)"
                            R"("x10":{"status":"awaiting_approval","output":{"text":"t"},"branch":null},)"
                            R"("x2":{"status":"awaiting_approval","output":{},"branch":null}})";
  const auto accepted = stored_run("awaiting_approval", steps);
  const auto refused = stored_run("awaiting_approval", steps);
  // The status says an approval is awaited, but the steps are empty. This disagreement gets a
  // refusal of its own, different from the one for an outdated revision.
  const auto nothing = stored_run("awaiting_approval");

  // Revision 0 was never this run's revision; the answer below uses revision 1 and goes through
  // with the same steps.
  EXPECT_EQ(call("workflow_approve", json{{"id", accepted}, {"revision", 0}, {"accept", true}}.dump()),
            rejected(role_workflows::kApprovalNotCurrent));
  EXPECT_EQ(call("workflow_approve", json{{"id", nothing}, {"revision", 1}, {"accept", true}}.dump()),
            rejected(role_workflows::kNoApprovalPending));

  const json decided = answer("workflow_approve", {{"id", accepted}, {"revision", 1}, {"accept", true}});
  EXPECT_EQ(decided["status"], "queued");
  EXPECT_EQ(decided["revision"], 1);  // the revision decided on; the row is one further
  EXPECT_EQ(decided["steps"]["x10"]["status"], "completed");  // "x10" sorts before "x2"
  EXPECT_EQ(decided["steps"]["x2"]["status"], "awaiting_approval");
  EXPECT_EQ(row(accepted), "queued:2");
  // The same request once more: the row is at revision 2 by now, so a repeated click cannot
  // approve "x2" without its having been shown.
  EXPECT_EQ(call("workflow_approve", json{{"id", accepted}, {"revision", 1}, {"accept", true}}.dump()),
            rejected(role_workflows::kApprovalNotCurrent));

  // Declining goes through the same command with accept set to false, and it ends both the run and
  // the waiting step as rejected.
  EXPECT_EQ(answer("workflow_approve", {{"id", refused}, {"revision", 1}, {"accept", false}})["status"],
            "rejected");
  EXPECT_EQ(json::parse(row(refused, "steps"))["x10"]["status"], "rejected");
}

TEST_F(WorkflowRunCommands, APreparedActionIsHandedOutUntilItWasSent) {
  // Builds a run whose action was already tried, with the given outcome recorded as its delivery.
  // The draft leaves out the channel on purpose, since the reply below has to fill it in.
  const auto with_delivery = [&](const std::string& outcome) {
    return stored_run(
        "awaiting_action",
        R"({"s1":{"status":"awaiting_action","output":{"action_item":{"draft":{"action":"slack_message",)"
        R"("text":"We ship Friday."},"delivery":{"action_id":"a","outcome":")" +
            outcome + R"("}}},"branch":null}})");
  };
  // "rejected" means that the service refused the action, so it may be handed out again.
  // "accepted" means it was delivered, and handing it out again could send it twice.
  const auto retryable = with_delivery("rejected");
  const auto sent = with_delivery("accepted");
  // Read and written again by the draft reader: every field of its kind, in the kind's order.
  EXPECT_EQ(call("workflow_action_draft", json{{"id", retryable}, {"node", "s1"}}.dump()),
            resolved(R"({"action":"slack_message","text":"We ship Friday.","channel":""})"));
  EXPECT_EQ(call("workflow_action_draft", json{{"id", sent}, {"node", "s1"}}.dump()),
            rejected(role_workflows::kAlreadyDispatched));
  // The run is right but has no step "s9", so there is no prepared action to read.
  EXPECT_EQ(call("workflow_action_draft", json{{"id", retryable}, {"node", "s9"}}.dump()),
            rejected(role_workflows::kSourceChanged));

  // A stored draft the reader refuses is reported with the reader's reason; the run stays as it was.
  const struct {
    // The draft as stored, placed into the steps text unchanged, so it has to be valid JSON even
    // where its fields are wrong.
    const char* draft;
    // The reader's answer word for word. It names the field concerned, whether that is missing,
    // unknown or of the wrong type.
    const char* reason;
  } damaged[] = {
      {R"({"text":"We ship Friday."})", "missing field `action`"},
      {R"({"action":"slack_message","channel":"C1"})", "missing field `text`"},
      {R"({"action":"slack_message","text":"Hi","to":"x"})", "unknown field `to`, expected `text` or `channel`"},
      {R"({"action":"slack_message","text":7})", "invalid type for `text`, expected a string"},
  };
  for (const auto& c : damaged) {
    const auto id = stored_run("awaiting_action", std::string(R"({"s1":{"status":"awaiting_action","output":)") +
                                                       R"({"action_item":{"draft":)" + c.draft +
                                                       R"(}},"branch":null}})");
    // Steps and revision are compared together, because a write that left the steps alone could
    // still have raised the revision.
    const std::string before = row(id, "steps || revision");
    EXPECT_EQ(call("workflow_action_draft", json{{"id", id}, {"node", "s1"}}.dump()),
              rejected(base::sentence(role_workflows::kInvalidStoredDraft, c.reason).text()))
        << c.draft;
    EXPECT_EQ(row(id, "steps || revision"), before);
  }

  // The step still says awaiting_action and its draft is still readable, so it is the run's status
  // alone that refuses the request now.
  exec("UPDATE workflow_runs SET status='cancelled' WHERE id=" + std::to_string(retryable));
  EXPECT_EQ(call("workflow_action_draft", json{{"id", retryable}, {"node", "s1"}}.dump()),
            rejected(role_workflows::kNotWaitingForReview));
}

}  // namespace
}  // namespace corvalune::testing
