// Role workflows end to end: a workflow defined through the library's commands, runs queued for finished
// meetings and executed by the manager's run thread over the language model bridge (answered by the
// scripted model), with the steps, findings and citations each node stores, branches, pauses, failures,
// cancellation, the queue's rules and the revision-checked record.

#include "role_workflows/runner.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "role_workflows/graph.h"
#include "role_workflows/templates.h"
#include "role_workflows/validation.h"
#include "support/test_child.h"
#include "support/failure_text.h"
#include "support/wait.h"
#include "workflow_actions/service_actions.h"
#include "workflows/recovery.h"
#include "workflows/workflow_fixture.h"

namespace corvalune::testing {
namespace {

using nlohmann::json;
using Reply = ScriptedModel::Reply;

// The id doubles as the label, and every node has the same position: the runs below depend on the
// operations and edges, not on the layout.
json node(const std::string& id, json operation) {
  return json{{"id", id}, {"label", id}, {"x", 10}, {"y", 20}, {"operation", std::move(operation)}};
}
// "next" is the usual way out of a node. The edges behind a condition name "true" or "false"
// instead, and the branch taken decides which of them is followed.
json edge(const std::string& from, const std::string& to, const std::string& port = "next") {
  return json{{"from", from}, {"to", to}, {"port", port}};
}
// Lists as vectors: a braced list of one JSON value would be read as that value, not as an array.
json graph(std::vector<json> nodes, std::vector<json> edges) {
  // Only nodes and edges vary between tests. The name and role are fixed, and the role matters
  // where a template prints {{role}}.
  return json{
      {"version", 1}, {"name", "Sales"}, {"role", "Account executive"}, {"nodes", nodes}, {"edges", edges}};
}
// Parses the graph and writes it out again, so a run gets text in the library's own form. Both
// results are dereferenced unchecked, so pass only graphs that the parser accepts.
std::string text_of(const json& graph) {
  return *role_workflows::graph_to_text(*role_workflows::parse_graph_value(graph));
}

// A test queues a graph for its meetings, scripts the model's replies, lets the manager work and
// then reads the outcome from the database. Replies have to be added before the queue starts,
// since the run asks for them from its own thread.
class RoleWorkflowRun : public WorkflowFixture {
 protected:
  // A finished sales call whose speech acts were extracted and checked completely.
  std::int64_t sales_call() {
    const auto id =
        add_recording("Acme pricing call", {
                                               {"u1", "Dana", "Can you do a pilot in May?", 0},
                                               {"u2", "Sam", "Yes, we agreed on a May pilot.", 4000},
                                               {"u3", "Sam", "I will send the contract Friday.", 9000},
                                           });
    // The decision quotes a part of its utterance and answers u1. The question in u1 gets no act
    // of its own here; one test adds a risk to it later.
    add_acts(id, {{"u2", "decision", "adopted", "we agreed on a May pilot", R"(["u1"])"},
                  {"u3", "commitment", "promised", "I will send the contract Friday."}});
    // With the window marked complete, the meeting counts as already read. The tests that use it
    // script no reply for reading speech acts.
    complete_windows(id, 1);
    return id;
  }
  // This reply is needed when an analyze node has a question but no `kinds`. Nodes that list their
  // kinds go on without this request.
  void answer_kinds(const std::string& reply) {
    model_->add(Reply{.consumer = "workflow-intents", .stage = "workflow-kinds", .text = reply});
  }
  // P1, P2 and so on number the statements put to the model in one request, and the value is its
  // judgement of each. These tests use "support" and "uncertain".
  void answer_checks(const std::string& reply) {
    model_->add(Reply{.consumer = "workflow-intents", .stage = "workflow-check", .text = reply});
  }
  // Dereferences the query result, so the run has to exist; status_of below answers "gone" for a
  // missing one.
  json steps_of(std::int64_t run_id) {
    return json::parse(
        *query_text(*store_, "SELECT steps FROM workflow_runs WHERE id=" + std::to_string(run_id)));
  }
  std::string status_of(std::int64_t run_id) {
    return query_text(*store_, "SELECT status FROM workflow_runs WHERE id=" + std::to_string(run_id))
        .value_or("gone");
  }
};

TEST_F(RoleWorkflowRun, DefinedWorkflowRunsOverARecordingAndStoresStepsFindingsAndCitations) {
  const auto meeting = sales_call();
  // Each placeholder has its own source: {{role}} comes from the graph, {{meeting}} from the
  // recording's title and {{text}} from the output of the step before. The question ends in a
  // space to test how it is matched with the preset.
  const json definition =
      graph({node("m1", {{"kind", "meeting"}}),
             node("a1", {{"kind", "analyze"}, {"question", "What decisions were made in this meeting? "}}),
             node("d1", {{"kind", "draft"}, {"template", "{{role}} recap of {{meeting}}:\n{{text}}"}}),
             node("s1", {{"kind", "service_action"},
                         {"service", "slack_message"},
                         {"title", "{{meeting}} decisions"},
                         {"template", "{{text}}"}})},
            {edge("m1", "a1"), edge("a1", "d1"), edge("d1", "s1")});
  // Saved through the library, then queued from the stored text as the start command does.
  const auto saved = call("workflow_save",
                          json{{"definition", {{"id", 0}, {"revision", 17}, {"graph", definition}}}}.dump());
  ASSERT_TRUE(saved.ok) << saved.text;
  const json stored = json::parse(saved.text);
  EXPECT_EQ(stored["id"], 1);
  // The revision 17 sent along is not used for a new definition: id 0 creates definition 1, and it
  // starts at revision 1.
  EXPECT_EQ(stored["revision"], 1);
  const std::string graph_text = *query_text(*store_, "SELECT graph FROM workflow_definitions WHERE id=1");
  // Checked before anything runs, so that a failure further down comes from running the workflow
  // and not from its graph.
  ASSERT_TRUE(role_workflows::validate_graph(*role_workflows::parse_graph_text(graph_text),
                                             role_workflows::Strictness::strict));
  // Only decisions are asked for. The meeting's commitment is therefore left out of the check, and
  // the one remaining statement is numbered P1.
  answer_kinds(R"({"decision":true,"commitment":false,"proposal":false,"question":false,"requirement":false,)"
               R"("objection":false,"risk":false,"problem":false})");
  answer_checks(R"({"P1":"support"})");

  const auto run_id = queue(graph_text, {meeting});
  ASSERT_TRUE(run_id) << run_id.error();
  run_queue();

  EXPECT_EQ(status_of(*run_id), "awaiting_action");
  // A run that stops to wait is no longer the active one. If it stayed active, the queue would be
  // blocked until the user acted.
  EXPECT_FALSE(manager_->active_run());
  const json steps = steps_of(*run_id);
  EXPECT_EQ(steps["m1"]["status"], "completed");
  EXPECT_EQ(steps["m1"]["output"]["meeting"], "Acme pricing call");
  // The meeting step passes on the recording's id, so later steps and citations can refer back to
  // it.
  EXPECT_EQ(steps["m1"]["output"]["sessions"], json::array({meeting}));
  const json& analyzed = steps["a1"]["output"];
  EXPECT_EQ(steps["a1"]["status"], "completed");
  // The preset question, trailing space and all, asks its brief.
  EXPECT_EQ(analyzed["analysis"]["request"],
            "Prepare a concise decision brief covering decisions made in this meeting.");
  EXPECT_EQ(analyzed["analysis"]["outcome"], "findings");
  EXPECT_EQ(analyzed["analysis"]["findings"][0]["quote"], "we agreed on a May pilot");
  // The act in u2 responds to u1, so the finding brings along Dana's question. Without that link
  // the quote would stand alone.
  EXPECT_EQ(analyzed["analysis"]["findings"][0]["answers"][0]["speaker"], "Dana");
  // A citation combines the utterance's start, 4000, with the quoted part, so it leads to the
  // right place while showing no more than what was found.
  EXPECT_EQ(analyzed["citations"],
            json::parse(R"([{"session_id":)" + std::to_string(meeting) +
                        R"(,"session_title":"Acme pricing call","speaker":"Sam","start_ms":4000,)"
                        R"("text":"we agreed on a May pilot"}])"));
  EXPECT_EQ(analyzed["text"], "• Sam: “we agreed on a May pilot”");
  // The draft's {{text}} is the analysis's list with its bullet and quotation marks. The service
  // step in turn receives the draft's text.
  EXPECT_EQ(steps["d1"]["output"]["text"],
            "Account executive recap of Acme pricing call:\n• Sam: “we agreed on a May pilot”");
  EXPECT_EQ(steps["d1"]["output"]["draft"], true);
  // The service step prepares the item and stops there, with the title's placeholder already
  // filled in. The channel is empty because the node names none.
  EXPECT_EQ(steps["s1"]["status"], "awaiting_action");
  const json& item = steps["s1"]["output"]["action_item"];
  EXPECT_EQ(item["title"], "Acme pricing call decisions");
  EXPECT_EQ(item["provider"], "slack");
  EXPECT_EQ(item["draft"]["action"], "slack_message");
  EXPECT_EQ(item["draft"]["channel"], "");
  // The model was held for the analysis and let go after it, at background priority.
  const auto requests = model_->requests();
  // One request chose the kinds and one checked the statements. A third would mean that the
  // meeting was also read for speech acts, although it was already complete.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].priority, "background");
  // The whole prompt is compared, so any change to its wording or layout shows here. Each
  // statement line carries its number, kind and state, speaker and quote, and the utterance it
  // answers.
  EXPECT_EQ(requests[1].user,
            "Workflow request: Prepare a concise decision brief covering decisions made in this "
            "meeting.\n\nStatements:\nP1 | decision:adopted | Sam: “we agreed on a May pilot” | "
            "answering Dana: “Can you do a pilot in May?”");
  // The two commands may stand anywhere among the others, so the loop remembers whether each was
  // seen. It does not check their order.
  bool preloaded = false;
  bool released = false;
  for (const auto& command : model_->commands()) {
    preloaded = preloaded || command.value("command", "") == "llm_retain";
    released = released || command.value("command", "") == "llm_release";
  }
  EXPECT_TRUE(preloaded);
  EXPECT_TRUE(released);
  // Editing the definition later leaves the run's copy alone.
  json edited = definition;
  edited["name"] = "Renamed";
  // The edit names revision 1, the current one, so the save goes through. The run queued earlier
  // has to keep the graph it was queued with.
  ASSERT_TRUE(
      call("workflow_save", json{{"definition", {{"id", 1}, {"revision", 1}, {"graph", edited}}}}.dump()).ok);
  EXPECT_EQ(*query_text(*store_, "SELECT graph FROM workflow_runs WHERE id=" + std::to_string(*run_id)),
            graph_text);
}

// The application's queue: a recording nobody has read for speech acts yet is classified first, with the
// run's model client, and its acts are what the analysis checks and cites.
TEST_F(RoleWorkflowRun, AnUnreadRecordingIsClassifiedForSpeechActsBeforeItsAnalysis) {
  // The recording below is stored without any acts, so this pass has to supply them. Without it
  // there would be nothing for the analysis to check.
  use_speech_act_pass();
  const auto meeting =
      add_recording("Acme pricing call", {
                                             {"u1", "Dana", "Can you do a pilot in May?", 0},
                                             {"u2", "Sam", "Yes, we agreed on a May pilot.", 4000},
                                             {"u3", "Sam", "I will send the contract Friday.", 9000},
                                         });
  // S1 to S3 number the utterances in the request. Each entry gives the opening words of a
  // statement instead of a full quote, and "responds_to" links S2 to S1.
  model_->add(Reply{
      .consumer = "workflow-intents",
      .stage = "memory-acts",
      .text =
          R"({"S1":{"starts":"Can you do","act":"proposal:proposed","responds_to":[],"replaces":[]},)"
          R"("S2":{"starts":"Yes, we agreed","act":"decision:adopted","responds_to":["S1"],"replaces":[]},)"
          R"("S3":{"starts":"I will send","act":"commitment:promised","responds_to":[],"replaces":[]}})"});
  // The proposal in S1 is not among the requested kinds, so only the decision and the commitment
  // are checked, as P1 and P2.
  answer_checks(R"({"P1":"support","P2":"support"})");
  const auto run_id = queue(text_of(graph({node("m1", {{"kind", "meeting"}}),
                                           node("a1", {{"kind", "analyze"},
                                                       {"question", "Next steps?"},
                                                       {"kinds", json::array({"decision", "commitment"})}}),
                                           node("o1", {{"kind", "output"}})},
                                          {edge("m1", "a1"), edge("a1", "o1")})),
                            {meeting});
  ASSERT_TRUE(run_id);
  run_queue();

  EXPECT_EQ(status_of(*run_id), "completed");
  const json analysis = steps_of(*run_id)["a1"]["output"]["analysis"];
  EXPECT_EQ(analysis["outcome"], "findings");
  // One call read the three utterances and one checked both statements together, so the number of
  // calls does not grow with the number of statements here.
  EXPECT_EQ(analysis["model_calls"], 2);
  ASSERT_EQ(analysis["findings"].size(), 2u);
  // The quote is the complete utterance, although the reply gave only how it starts. In the test
  // above, the stored act had a shorter quote.
  EXPECT_EQ(analysis["findings"][0]["quote"], "Yes, we agreed on a May pilot.");
  // The link to S1 in the model's reply was turned back into the stable id u1, which is what the
  // citation needs.
  EXPECT_EQ(analysis["findings"][0]["answers"][0]["stable_id"], "u1");
  EXPECT_EQ(analysis["findings"][1]["quote"], "I will send the contract Friday.");
  EXPECT_EQ(analysis["unchecked"], json::array());
  EXPECT_EQ(steps_of(*run_id)["o1"]["output"]["citations"].size(), 2u);
  // All three acts are stored, including the proposal that this analysis did not ask for.
  EXPECT_EQ(int_of("SELECT count(*) FROM memory_acts WHERE session_id=" + std::to_string(meeting)), 3);
  // The reading is recorded as one complete window, the same state that complete_windows sets up
  // by hand for the sales call.
  EXPECT_EQ(int_of("SELECT count(*) FROM memory_enrichment_windows WHERE outcome='complete' AND session_id=" +
                   std::to_string(meeting)),
            1);
  const auto requests = model_->requests();
  ASSERT_EQ(requests.size(), 2u);
  // The reading runs under the workflow's own consumer name and at background priority, as the
  // later check does.
  EXPECT_EQ(requests[0].consumer, "workflow-intents");
  EXPECT_EQ(requests[0].priority, "background");
}

TEST_F(RoleWorkflowRun, ConditionTakesOneBranchAndSkipsTheOther) {
  const auto meeting = sales_call();
  // The input brings its own evidence, and the meeting step puts out that quote with its start.
  // The word "PRICING" does not occur in capitals anywhere in the meeting or the input, so the
  // branch is "true" only if case is ignored.
  const auto run_id =
      queue(text_of(graph({node("m1", {{"kind", "meeting"}}),
                           node("c1", {{"kind", "condition"}, {"contains", "PRICING"}}),
                           node("yes", {{"kind", "output"}}), node("no", {{"kind", "output"}})},
                          {edge("m1", "c1"), edge("c1", "yes", "true"), edge("c1", "no", "false")})),
            {meeting}, "intent:1:2:3",
            R"({"evidence":{"quote":"We discussed Pricing today","start_ms":1200,"speaker":"Ann"}})");
  ASSERT_TRUE(run_id) << run_id.error();
  run_queue();
  EXPECT_EQ(status_of(*run_id), "completed");
  const json steps = steps_of(*run_id);
  EXPECT_EQ(steps["m1"]["output"]["text"], "We discussed Pricing today");
  EXPECT_EQ(steps["m1"]["output"]["citations"][0]["start_ms"], 1200);
  // The branch is stored with the condition's step under the name of the port, which is how the
  // edges to "yes" and "no" are told apart.
  EXPECT_EQ(steps["c1"]["branch"], "true");
  EXPECT_EQ(steps["yes"]["status"], "completed");
  EXPECT_EQ(steps["no"]["status"], "skipped");
  // A skipped step still has an entry, but its output is null. That distinguishes it from a step
  // the run has not reached, which has no entry at all.
  EXPECT_TRUE(steps["no"]["output"].is_null());
}

TEST_F(RoleWorkflowRun, AnalysisOutcomesDecideWhatFollows) {
  const auto meeting = sales_call();
  // The sales call holds a decision and a commitment but no risk, so this graph at first has
  // nothing to analyse. Both runs use it unchanged; only the meeting's acts and the model's reply
  // differ.
  const json analysis_then_action =
      graph({node("m1", {{"kind", "meeting"}}),
             node("a1", {{"kind", "analyze"}, {"question", "Risks?"}, {"kinds", json::array({"risk"})}}),
             node("t1", {{"kind", "action_item"}, {"item_type", "note"}, {"title", "Risks"}})},
            {edge("m1", "a1"), edge("a1", "t1")});
  // Nothing of the kind: the analysis is skipped, and so is everything behind it.
  const auto nothing = queue(text_of(analysis_then_action), {meeting});
  ASSERT_TRUE(nothing);
  // No reply is scripted for this run: with no statement of the requested kind there is nothing to
  // ask the model.
  run_queue();
  // Finding nothing is a valid result, so the run ends completed although everything behind the
  // meeting was skipped.
  EXPECT_EQ(status_of(*nothing), "completed");
  EXPECT_EQ(steps_of(*nothing)["a1"]["status"], "skipped");
  EXPECT_EQ(steps_of(*nothing)["t1"]["status"], "skipped");

  // A statement the model could not judge: the run fails and keeps what was not checked.
  add_acts(meeting, {{"u1", "risk", "stated", "Can you do a pilot in May?"}});
  answer_checks(R"({"P1":"uncertain"})");
  const auto unverified = queue(text_of(analysis_then_action), {meeting});
  ASSERT_TRUE(unverified) << unverified.error();
  run_queue();
  EXPECT_EQ(status_of(*unverified), "failed");
  // The run and its failed step carry the same sentence, so the reason is available in the list of
  // runs as well as in the step.
  EXPECT_EQ(query_text(*store_, "SELECT error FROM workflow_runs WHERE id=" + std::to_string(*unverified)),
            std::string(role_workflows::kNothingVerified));
  const json step = steps_of(*unverified)["a1"];
  EXPECT_EQ(step["status"], "failed");
  EXPECT_EQ(step["output"]["error"], role_workflows::kNothingVerified);
  // The failed step keeps the statement that was left open, so the user can look it up in the
  // transcript.
  EXPECT_EQ(step["output"]["analysis"]["unchecked"][0]["quote"], "Can you do a pilot in May?");
  // One failure for two runs: the skipped analysis of the first is not counted.
  EXPECT_EQ(failures_counted_, 1);
}

// The model answered the reading of the meeting's statements with an error instead of a reply (as a reply
// book without that reply does): nothing could be checked because of the model, and the run says that
// rather than blaming the meeting.
TEST_F(RoleWorkflowRun, AMeetingTheModelDidNotReadNamesTheModelNotTheMeeting) {
  use_speech_act_pass();
  // A ready model that errs: with none ready, the run says that no model answered instead.
  auto ready = language_model::LanguageModelStatus::built_in("Ready");
  ready.available = true;
  bridge_->store_status(ready);
  const auto meeting =
      add_recording("Acme pricing call", {{"u1", "Sam", "I will send the contract Friday.", 0}});
  model_->add(
      Reply{.consumer = "workflow-intents", .stage = "memory-acts", .error = "No reply for this request."});
  // Kept as text because it is queued twice below. Both runs have to meet the same analysis over
  // the same meeting.
  const std::string recipe = text_of(graph({node("m1", {{"kind", "meeting"}}),
                                            node("a1", {{"kind", "analyze"},
                                                        {"question", "Next steps?"},
                                                        {"kinds", json::array({"commitment"})}})},
                                           {edge("m1", "a1")}));
  // The first run asks and gets the error; the second finds the reading recorded failed and asks nothing.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const auto run_id = queue(recipe, {meeting});
    ASSERT_TRUE(run_id) << run_id.error();
    run_queue();
    EXPECT_EQ(status_of(*run_id), "failed");
    // The sentence includes the model's own error. The second run asks nothing, so it can only get
    // that error from the record of the first reading.
    EXPECT_EQ(query_text(*store_, "SELECT error FROM workflow_runs WHERE id=" + std::to_string(*run_id)),
              "The workflow could not check this meeting because the local model gave no usable reply: No "
              "reply for this request.");
    // Read back later, the run and its failed step say it with its sentence, so a page translates it.
    const auto listed = role_workflows::read_listed_runs(*store_, {*run_id});
    ASSERT_TRUE(listed) << listed.error();
    // The same message split into a fixed key with the gap {0} and the words that fill it. Filled
    // in, it gives the error text compared above.
    const json said = {{"key", "The workflow could not check this meeting because the local model gave no usable reply: {0}"},
                       {"args", {"No reply for this request."}}};
    // The run itself and the output of its failed step each carry the sentence, because a page can
    // show either one.
    EXPECT_EQ(json::parse((*listed)[0]["error_sentence"].dump()), said);
    EXPECT_EQ(json::parse((*listed)[0]["steps"]["a1"]["output"]["error_sentence"].dump()), said);
  }
}

TEST_F(RoleWorkflowRun, ApprovalPausesTheRunWhichContinuesWhereItStopped) {
  const auto meeting = sales_call();
  // The run has no event key, and its evidence holds nothing but a quote. The other fields of the
  // evidence can therefore be left out.
  const auto run_id =
      queue(text_of(graph({node("m1", {{"kind", "meeting"}}), node("ok", {{"kind", "approval"}}),
                           node("t1", {{"kind", "action_item"}, {"item_type", "task"}, {"title", "Go"}})},
                          {edge("m1", "ok"), edge("ok", "t1")})),
            {meeting}, std::nullopt, R"({"evidence":{"quote":"Send the deck"}})");
  ASSERT_TRUE(run_id);
  run_queue();
  EXPECT_EQ(status_of(*run_id), "awaiting_approval");
  // The step behind the approval has no entry yet. A skipped step would have one, so the two
  // states stay distinct when the run continues.
  EXPECT_FALSE(steps_of(*run_id).contains("t1"));
  EXPECT_FALSE(manager_->active_run());

  // Approving turns the step completed and queues the run again.
  auto paused = run(*run_id);
  // Step and run have to change together. The completed step lets the run move past the approval,
  // and the queued status makes the manager pick it up again.
  paused.steps["ok"].status = "completed";
  paused.status = "queued";
  ASSERT_TRUE(role_workflows::save_run(*store_, paused));
  run_queue();
  EXPECT_EQ(status_of(*run_id), "completed");
  const json steps = steps_of(*run_id);
  EXPECT_EQ(steps["ok"]["status"], "completed");
  // The quote from the evidence comes through the meeting and the approval and ends up as the
  // item's text, so the pause did not lose it.
  EXPECT_EQ(steps["t1"]["output"]["action_item"]["text"], "Send the deck");
  EXPECT_EQ(steps["t1"]["output"]["action_item"]["item_type"], "task");
}

TEST_F(RoleWorkflowRun, CancelDuringAnalysisEndsTheRunCancelled) {
  const auto meeting = sales_call();
  // The check hangs, so the run stays in its analysis until it is cancelled and the test does not
  // depend on timing.
  model_->add(Reply{.consumer = "workflow-intents", .stage = "workflow-check", .hang = true});
  const auto run_id = queue(
      text_of(graph(
          {node("m1", {{"kind", "meeting"}}),
           node("a1",
                {{"kind", "analyze"}, {"question", "Decisions?"}, {"kinds", json::array({"decision"})}}),
           node("o1", {{"kind", "output"}})},
          {edge("m1", "a1"), edge("a1", "o1")})),
      {meeting});
  ASSERT_TRUE(run_id);
  manager_->start_next_queued_run();
  // Waits until the model was really asked. Cancelling earlier could meet the run before its
  // analysis step had started.
  ASSERT_TRUE(eventually([&] { return !model_->requests().empty(); }));
  // What the cancel command does: stop the active run, then write the cancelled state.
  manager_->cancel_active_run(*run_id);
  {
    // The block gives the connection back before the run thread is joined, since that thread may
    // need the store to finish.
    auto db = store_->connection();
    ASSERT_TRUE(db);
    // Besides the run, this sets the step that was running to the given status, as the checks
    // below show.
    ASSERT_TRUE(workflows::recover_interrupted_runs(**db, *run_id, "cancelled"));
  }
  manager_->join_runs();
  EXPECT_EQ(status_of(*run_id), "cancelled");
  EXPECT_EQ(steps_of(*run_id)["a1"]["status"], "cancelled");
  // The output step was never reached, so the cancellation gives it no entry either.
  EXPECT_FALSE(steps_of(*run_id).contains("o1"));
  EXPECT_FALSE(manager_->active_run());
  // A cancelled run is the user's decision and is not counted as a failure.
  EXPECT_EQ(failures_counted_, 0);
}

TEST_F(RoleWorkflowRun, ExitLeavesTheRunningRunToTheRecoveryAtTheNextStart) {
  const auto meeting = sales_call();
  model_->add(Reply{.consumer = "workflow-intents", .stage = "workflow-check", .hang = true});
  const auto run_id = queue(
      text_of(graph(
          {node("m1", {{"kind", "meeting"}}),
           node("a1",
                {{"kind", "analyze"}, {"question", "Decisions?"}, {"kinds", json::array({"decision"})}}),
           node("o1", {{"kind", "output"}})},
          {edge("m1", "a1"), edge("a1", "o1")})),
      {meeting});
  ASSERT_TRUE(run_id);
  manager_->start_next_queued_run();
  ASSERT_TRUE(eventually([&] { return !model_->requests().empty(); }));
  manager_->request_stop();
  manager_->stop();
  // Stopping the manager writes no final state. Run and step stay "running" in the store, and that
  // is how the recovery recognises them as cut off.
  EXPECT_EQ(status_of(*run_id), "running");
  EXPECT_EQ(steps_of(*run_id)["a1"]["status"], "running");
  // Nothing more starts once the manager stopped.
  manager_->start_next_queued_run();
  EXPECT_FALSE(manager_->active_run());
}

// The second process of the test below: it runs the queue of the store in `folder` with a model that
// never answers, and waits to be killed once the model was asked.
void run_queue_until_killed(const std::string& folder) {
  auto store = store::StoreHandle::open(folder);
  // _exit ends the child at once, without exit handlers or static destructors. The codes 2 and 3
  // tell a store that did not open from a model that was not asked in time.
  if (!store) _exit(2);
  base::Slot<store::StoreHandle> slot;
  // The manager takes its store from this slot, so it has to be filled before the queue is
  // started.
  slot.set(std::shared_ptr<store::StoreHandle>(std::move(*store)));
  auto bridge = std::make_shared<language_model::LanguageModelBridge>(language_model::OllamaProvider{});
  ScriptedModel model(bridge);
  model.add(Reply{.hang = true});
  // The model client is built for each run from that run's handle, which ties the client's
  // requests to the run.
  role_workflows::WorkflowRuns manager(role_workflows::RunnerServices{
      .store = slot, .model = [&](std::shared_ptr<role_workflows::RunHandle> handle) {
        return role_workflows::bridge_model(bridge, std::move(handle));
      }});
  manager.start_next_queued_run();
  if (!eventually([&] { return !model.requests().empty(); })) _exit(3);
  // Reported only once the model has been asked. From then on the analysis is under way and the
  // parent can kill the process in the middle of it.
  tell_parent_ready();
  // pause returns after a handled signal, so the loop is needed to keep the process alive until it
  // is killed.
  for (;;) pause();
}

// The parent starts the child by this name, so it has to match the one given to start_test_child
// below.
CORVALUNE_TEST_CHILD("workflow-queue-runner", run_queue_until_killed);

TEST_F(RoleWorkflowRun, KilledProcessLeavesARunThatTheNextOpenMarksInterrupted) {
  const auto meeting = sales_call();
  const auto run_id = queue(
      text_of(graph(
          {node("m1", {{"kind", "meeting"}}),
           node("a1",
                {{"kind", "analyze"}, {"question", "Decisions?"}, {"kinds", json::array({"decision"})}}),
           node("o1", {{"kind", "output"}})},
          {edge("m1", "a1"), edge("a1", "o1")})),
      {meeting});
  ASSERT_TRUE(run_id);
  // A child that never gets there is killed all the same when `child` goes.
  TestChild child = start_test_child("workflow-queue-runner", temp_.path().string());
  ASSERT_TRUE(child);
  ASSERT_TRUE(child.wait_ready(60));
  // The child is reaped before the store is read, so it cannot write anything while the checks are
  // running.
  ASSERT_TRUE(child.kill_and_reap());
  EXPECT_EQ(status_of(*run_id), "running");
  // This is the state a crash leaves: nothing in the killed process had a chance to mark the step
  // as ended.
  EXPECT_EQ(steps_of(*run_id)["a1"]["status"], "running");

  // The next start's open repairs it: the run and its running step are interrupted; finished steps stay.
  auto reopened = store::StoreHandle::open(
      temp_.path(),
      store::StoreOpenOptions{.start_search_worker = {},
                              .startup_repairs = {workflows::recover_interrupted_runs_at_open}});
  ASSERT_TRUE(reopened);
  // The repair happens while the store is being opened, so this handle can be closed straight
  // away. The checks read the repaired rows through the fixture's own store.
  reopened->reset();
  EXPECT_EQ(status_of(*run_id), "interrupted");
  EXPECT_EQ(steps_of(*run_id)["a1"]["status"], "interrupted");
  EXPECT_EQ(steps_of(*run_id)["m1"]["status"], "completed");
}

TEST_F(RoleWorkflowRun, QueueRulesLimitMeetingsAndRunsAndKeepEventsOnce) {
  const auto meeting = sales_call();
  const std::string text = text_of(
      graph({node("m1", {{"kind", "meeting"}}), node("o1", {{"kind", "output"}})}, {edge("m1", "o1")}));
  const auto first = queue(text, {meeting}, "meeting:7");
  ASSERT_TRUE(first);
  // The same event key answers with the id of the first run instead of an error, so queuing an
  // event again does no harm. The counts below show that none of the three tables got another row.
  EXPECT_EQ(queue(text, {meeting}, "meeting:7"), *first);
  EXPECT_EQ(int_of("SELECT count(*) FROM workflow_runs"), 1);
  EXPECT_EQ(int_of("SELECT count(*) FROM workflow_run_inputs"), 1);
  EXPECT_EQ(int_of("SELECT count(*) FROM workflow_run_sources"), 1);

  // A run needs at least one meeting. The upper limit is tried below: 50 are accepted, and the
  // sales call as number 51 is refused with the same sentence.
  EXPECT_EQ(testing::failure_text(queue(text, {})), std::string(role_workflows::kMeetingCount));
  std::vector<std::int64_t> many;
  for (int i = 0; i < 50; ++i)
    many.push_back(add_recording("m", {{"x" + std::to_string(i), "A", "words", 0}}));
  EXPECT_TRUE(queue(text, many));
  many.push_back(meeting);
  EXPECT_EQ(testing::failure_text(queue(text, many)), std::string(role_workflows::kMeetingCount));

  const auto open = add_recording("open", {{"o1", "A", "words", 0}}, false);
  // Finished but without a single utterance. Such a recording is refused just like one that is
  // still open, since there is nothing to work on.
  const auto silent = add_recording("silent", {});
  // One unfit meeting refuses the whole run, even beside a good one; it is not left out quietly.
  EXPECT_EQ(testing::failure_text(queue(text, {meeting, open})),
            std::string(role_workflows::kMeetingNotCompleted));
  EXPECT_EQ(testing::failure_text(queue(text, {silent})), std::string(role_workflows::kMeetingNotCompleted));
  // The two runs are the one for the event and the one over 50 meetings. None of the refused calls
  // left a row behind.
  EXPECT_EQ(int_of("SELECT count(*) FROM workflow_runs"), 2);

  // 199 queued runs take one more; 200 take none.
  exec("INSERT INTO workflow_runs(workflow_id,session_id,status,graph,steps) SELECT 1, " +
       std::to_string(meeting) +
       ", 'queued', 'g', '{}' FROM (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < "
       "197) "
       "SELECT i FROM n)");
  EXPECT_EQ(int_of("SELECT count(*) FROM workflow_runs WHERE status='queued'"), 199);
  // This run is number 200 and still fits. The next one meets a full queue and is refused.
  EXPECT_TRUE(queue(text, {meeting}));
  EXPECT_EQ(testing::failure_text(queue(text, {meeting})), std::string(role_workflows::kQueueFull));
}

TEST_F(RoleWorkflowRun, QueueWaitsForDiscoverAndStartsRunsInOrder) {
  const auto meeting = sales_call();
  // The approval stops the run without any model, so no reply has to be scripted for this test.
  const std::string pausing =
      text_of(graph({node("m1", {{"kind", "meeting"}}), node("ok", {{"kind", "approval"}}),
                     node("o1", {{"kind", "output"}})},
                    {edge("m1", "ok"), edge("ok", "o1")}));
  const auto first = queue(pausing, {meeting});
  const auto second = queue(pausing, {meeting});
  ASSERT_TRUE(first && second);
  // While this flag is set the queue must not start anything. The run is not refused or failed, it
  // just stays queued.
  discover_active_ = true;
  run_queue();
  EXPECT_EQ(status_of(*first), "queued");
  discover_active_ = false;
  // The first run pauses, which releases the queue: the second starts behind it without another kick.
  run_queue();
  EXPECT_EQ(status_of(*first), "awaiting_approval");
  EXPECT_EQ(status_of(*second), "awaiting_approval");
  EXPECT_FALSE(manager_->active_run());
}

TEST_F(RoleWorkflowRun, AQueuedRunWaitsForTheRunningOneAndStartsWhenItEnds) {
  const auto meeting = sales_call();
  model_->add(Reply{.consumer = "workflow-intents", .stage = "workflow-check", .hang = true});
  // The analysis of this run hangs in its check, which keeps it active for as long as the test
  // needs. The run queued behind it asks the model nothing and can finish at once.
  const auto slow = queue(
      text_of(graph(
          {node("m1", {{"kind", "meeting"}}),
           node("a1",
                {{"kind", "analyze"}, {"question", "Decisions?"}, {"kinds", json::array({"decision"})}}),
           node("o1", {{"kind", "output"}})},
          {edge("m1", "a1"), edge("a1", "o1")})),
      {meeting});
  const auto next = queue(text_of(graph({node("m1", {{"kind", "meeting"}}), node("o1", {{"kind", "output"}})},
                                        {edge("m1", "o1")})),
                          {meeting});
  ASSERT_TRUE(slow && next);
  manager_->start_next_queued_run();
  ASSERT_TRUE(eventually([&] { return !model_->requests().empty(); }));
  // Another kick while the first run works starts nothing.
  manager_->start_next_queued_run();
  // The active run is still the first one, and the second has not left the queue. Two runs at once
  // would show up in one of these two checks.
  EXPECT_EQ(manager_->active_run(), *slow);
  EXPECT_EQ(status_of(*next), "queued");

  manager_->cancel_active_run(*slow);
  // Nothing starts the queue again after the cancel, so the second run can only complete if the
  // end of the first one starts it. The wait is needed because that happens on the run thread.
  ASSERT_TRUE(eventually([&] { return status_of(*next) == "completed"; }));
  manager_->join_runs();
  // This test writes no cancelled state itself, unlike the cancel test above, so the status must
  // come from the manager's side.
  EXPECT_EQ(status_of(*slow), "cancelled");
  EXPECT_FALSE(manager_->active_run());
}

TEST_F(RoleWorkflowRun, SavesFollowTheRevisionAndRefuseStaleOrOversizedRecords) {
  const auto meeting = sales_call();
  const auto run_id =
      queue(text_of(graph({node("m1", {{"kind", "meeting"}}), node("o1", {{"kind", "output"}})},
                          {edge("m1", "o1")})),
            {meeting});
  ASSERT_TRUE(run_id);
  auto mine = run(*run_id);
  // A second copy at the same revision as the first. It becomes outdated as soon as the other copy
  // is saved.
  auto stale = run(*run_id);
  ASSERT_TRUE(role_workflows::save_run(*store_, mine));
  ASSERT_TRUE(role_workflows::save_run(*store_, mine));
  // Each save also raises the revision in the record passed in, from 1 to 2 to 3. That is why the
  // same object can be saved twice without being loaded again.
  EXPECT_EQ(mine.revision, 3);
  // This copy still says revision 1 while the row is at 3. Accepting it would overwrite two newer
  // saves.
  EXPECT_EQ(role_workflows::save_run(*store_, stale), role_workflows::run_refusal(role_workflows::RunRefusal::changed));

  // A steps document of exactly 4,000,000 bytes is stored; one byte more is not.
  mine.steps = {{"a", role_workflows::Step{.status = "completed", .output = "", .branch = std::nullopt}}};
  // Measured with an empty output, so this is the size of everything except the output's
  // characters. An "x" needs no escaping and adds exactly one byte, which lets the next lines hit
  // the limit precisely.
  const std::size_t overhead = role_workflows::steps_to_text(mine.steps)->size();
  mine.steps["a"].output = std::string(role_workflows::kMaxStepsBytes - overhead, 'x');
  ASSERT_TRUE(role_workflows::save_run(*store_, mine));
  mine.steps["a"].output = std::string(role_workflows::kMaxStepsBytes - overhead + 1, 'x');
  EXPECT_EQ(role_workflows::save_run(*store_, mine),
            fail(Error<role_workflows::RunRefusal>(std::string(role_workflows::kResultTooLarge))));

  // A run whose meeting's transcript changes is removed; loading it says so.
  exec("UPDATE utterances SET text='changed' WHERE stable_id='u1'");
  EXPECT_EQ(role_workflows::load_run(*store_, *run_id), role_workflows::run_refusal(role_workflows::RunRefusal::removed));
}

TEST(RunnerPieces, GateAndFindingListFollowTheAnalysis) {
  // The gate gives a reason to stop, or nothing when the next steps may go on. Output without an
  // analysis has nothing to hold back.
  EXPECT_FALSE(role_workflows::analysis_gate(json{{"text", "x"}}));
  EXPECT_FALSE(role_workflows::analysis_gate(json{{"analysis", {{"outcome", "findings"}}}}));
  EXPECT_EQ(role_workflows::analysis_gate(json{{"analysis", {{"outcome", "no_match"}}}}),
            std::string(role_workflows::kGateNothing));
  // An analysis can also be judged by its evidence_sufficiency instead of its outcome: "partial"
  // stops the run as incomplete, "sufficient" lets it pass.
  EXPECT_EQ(role_workflows::analysis_gate(json{{"analysis", {{"evidence_sufficiency", "partial"}}}}),
            std::string(role_workflows::kGateIncomplete));
  EXPECT_FALSE(role_workflows::analysis_gate(json{{"analysis", {{"evidence_sufficiency", "sufficient"}}}}));

  // Without its question mark the sentence is not the preset question and is passed on as typed.
  // The trailing space in the first test, in contrast, did not prevent the match.
  EXPECT_EQ(role_workflows::analysis_request("What decisions were made in this meeting"),
            "What decisions were made in this meeting");

  workflow_analysis::WorkflowAnalysis analysis;
  // The findings come from two meetings, so each line begins with the meeting's title; the list
  // for one meeting in the first test has none. A missing speaker is written as "Speaker", both
  // for the finding and for what it answers.
  analysis.findings = {{.session_title = "One", .quote = "A", .speaker = "Ann", .session_id = 1},
                       {.session_title = "Two",
                        .quote = "B",
                        .stable_id = "s2",
                        .answers = {{.stable_id = "s1", .speaker = std::nullopt, .text = "Why?"}},
                        .session_id = 2,
                        .needs_context = true}};
  // Four open statements, of which the list quotes three and counts the last as "and 1 more".
  for (int i = 1; i <= 4; ++i) {
    analysis.unchecked.push_back({.kind = "statement", .quote = "Q" + std::to_string(i), .speaker = "Bo"});
  }
  // A window that could not be read has no quote, so such entries are only counted, as parts of
  // the meeting.
  analysis.unchecked.push_back({.kind = "window"});
  analysis.unchecked.push_back({.kind = "window"});
  EXPECT_EQ(
      role_workflows::finding_list(analysis),
      "• One: Ann: “A”\n\n• Two: Speaker: “B” (answering Speaker: “Why?”)\n\n⚠ Not checked: 4 statements "
      "(Bo: “Q1”; Bo: “Q2”; Bo: “Q3”; and 1 more) and 2 parts of the meeting that could not be read. Review "
      "them in the transcript before relying on this list.");
}

}  // namespace
}  // namespace corvalune::testing

namespace corvalune::testing {
namespace {

// A run stopped at its service step: the step's action is previewed only while the step waits for that
// kind of action, sent once, and the run goes on only when the service accepted it.
TEST_F(RoleWorkflowRun, ServiceStepIsSentOnceAndContinuesWhenDelivered) {
  const auto meeting = sales_call();
  // The node's id contains a colon on purpose. The origin below also separates its parts with
  // colons, so the id has to survive being taken apart.
  const auto run_id = queue(text_of(graph({node("m1", {{"kind", "meeting"}}),
                                           node("s:1", {{"kind", "service_action"},
                                                        {"service", "slack_message"},
                                                        {"title", "Pilot"},
                                                        {"template", "Pilot in May."}})},
                                          {edge("m1", "s:1")})),
                            {meeting});
  ASSERT_TRUE(run_id);
  run_queue();
  ASSERT_EQ(status_of(*run_id), "awaiting_action");
  // An action of a workflow run names its origin as "builder", the run's id and the node's id. The
  // step number has to be 0 for this form.
  const integrations::ActionOrigin origin{.suggestion = "builder:" + std::to_string(*run_id) + ":s:1", .step = 0};
  // Text and channel differ from what the step prepared, but the kind of action is the same, so
  // the user's edits are accepted.
  const json slack = {{"action", "slack_message"}, {"text", "Edited text."}, {"channel", "C1"}};
  // The reverse case: the text is exactly the prepared one, but the kind of action is another, and
  // that alone is refused.
  const json teams = {{"action", "teams_message"}, {"text", "Pilot in May."}};

  EXPECT_TRUE(workflow_actions::prepare_review(*store_, origin, slack));
  EXPECT_EQ(
      workflow_actions::prepare_review(*store_, origin, teams),
      integrations::errors::failed(integrations::errors::kActionChanged, workflow_actions::kActionChanged));

  // From here on an attempt is under way and its outcome is unknown. Even a preview is refused
  // now, because sending again could deliver the message twice.
  ASSERT_TRUE(workflow_actions::mark_delivery_pending(*store_, origin, "attempt-1"));
  EXPECT_EQ(workflow_actions::prepare_review(*store_, origin, slack),
            integrations::errors::failed(integrations::errors::kAlreadyDispatched,
                                         workflow_actions::kAlreadyDispatched));
  // Refused: a new attempt may start; the old attempt's late answer then changes nothing.
  ASSERT_TRUE(workflow_actions::record_delivery(*store_, origin, "attempt-1", "rejected", std::nullopt));
  // A refusal by the service neither ends nor fails the run. The step goes on waiting, so another
  // attempt is possible.
  EXPECT_EQ(status_of(*run_id), "awaiting_action");
  ASSERT_TRUE(workflow_actions::mark_delivery_pending(*store_, origin, "attempt-2"));
  // The answer names attempt 1 while attempt 2 is pending. Taking it would mark the step as
  // delivered on the word of an attempt that is already over.
  EXPECT_EQ(testing::failure_text(
                workflow_actions::record_delivery(*store_, origin, "attempt-1", "accepted", std::nullopt)),
            std::string(workflow_actions::kAttemptStale));
  ASSERT_TRUE(workflow_actions::record_delivery(*store_, origin, "attempt-2", "accepted", "https://x/1"));
  // The accepted delivery completes the step and puts the run back into the queue, so the steps
  // behind it can follow.
  EXPECT_EQ(status_of(*run_id), "queued");
  EXPECT_EQ(steps_of(*run_id)["s:1"]["status"], "completed");
  // The stored delivery names the attempt that succeeded and its reference; the refused attempt
  // leaves nothing in it.
  EXPECT_EQ(steps_of(*run_id)["s:1"]["output"]["action_item"]["delivery"],
            json::parse(R"({"action_id":"attempt-2","outcome":"accepted","reference":"https://x/1"})"));
}

TEST(ServiceActionOrigins, BuilderFormsAndJiraLabels) {
  const auto parse = [](std::string suggestion, std::uint64_t step = 0) {
    return workflow_actions::parse_builder_origin({.suggestion = std::move(suggestion), .step = step});
  };
  using Builder = workflow_actions::BuilderOrigin;
  EXPECT_EQ(parse("builder:12:draft-1").value(), (Builder{12, "draft-1"}));
  // Only the first two colons separate parts; everything after them is the node's id, so "a:b"
  // stays whole.
  EXPECT_EQ(parse("builder:12:a:b").value(), (Builder{12, "a:b"}));
  // An origin without the "builder" prefix is not an error: it belongs to an inbox suggestion, so
  // the result is empty. Its step number may be other than 0.
  EXPECT_EQ(parse("suggestion-9", 3).value(), std::nullopt);
  // In turn: an empty node id, run 0, a run that is not a number, a negative run and no node part
  // at all. These have the prefix, so they are refused instead of being taken for suggestions.
  for (const auto& malformed : {"builder:12:", "builder:0:x", "builder:x:y", "builder:-3:x", "builder:12"})
    EXPECT_EQ(parse(malformed), integrations::errors::failed(workflow_actions::kSourceChanged)) << malformed;
  // A well-formed origin is still refused with step 1, since a node of a run holds a single
  // action.
  EXPECT_EQ(parse("builder:12:x", 1), integrations::errors::failed(workflow_actions::kSourceChanged));

  // The label is the issue key from the link's path, without the query behind it. A key in small
  // letters or a provider other than Jira gives no label.
  EXPECT_EQ(workflow_actions::jira_label("jira", "https://a.atlassian.net/browse/OPS-42?focusedCommentId=7"),
            std::optional<std::string>("OPS-42"));
  EXPECT_EQ(workflow_actions::jira_label("jira", "https://a.atlassian.net/browse/ops-42"), std::nullopt);
  EXPECT_EQ(workflow_actions::jira_label("slack", "https://a.atlassian.net/browse/OPS-42"), std::nullopt);
}

}  // namespace
}  // namespace corvalune::testing
