// The question planner end to end over the test kit's history: scripted stage replies for the fixture
// questions give the frozen contracts stored in research_branches (golden files in
// tests/discover/golden/plans, with every stage's label and user text), the stage instructions are
// golden files (tests/discover/golden/prompts), a plan stage that fails leaves the default plan and the
// run goes on, and the branch rows are written all or nothing.

#include "discover/planning/question_planner.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "discover/run/branch_record.h"
#include "discover/words/planning_texts.h"
#include "discover/run/run_context.h"
#include "store/sqlite.h"
#include "support/discover_kit.h"
#include "support/golden.h"

namespace corvalune::discover {
namespace {

using Ordered = nlohmann::ordered_json;
using testing::ScriptedStageModel;
namespace fs = std::filesystem;

// Root of both golden sets: plans holds one record per question, prompts one file per instruction.
const fs::path kPlannerGolden = CORVALUNE_DISCOVER_GOLDEN_DIR;

void expect_planner_golden(const fs::path& path, const std::string& actual) {
  testing::expect_golden(path, actual, "tests/discover/rebaseline_prompts.sh rewrites it");
}

// Bundles a history, a run in it and a scripted model. Tests set fields on run or replies on model
// first, then call plan_branches, then read the outcome from run, model or record().
struct Planner {
  explicit Planner(std::string question, std::int64_t now = 1741953600 /* Fri 2025-03-14 12:00 UTC */,
                   std::int32_t offset = 0) {
    // The order matters: new_run needs the question before it is moved away, and assigning run
    // replaces the whole object, so the question, clock and model have to be set after it.
    run = history.new_run(question);
    run.question = std::move(question);
    run.now = now;
    run.utc_offset_seconds = offset;
    testing::attach(run, model);
  }
  // A map holds one reply per label, so this suits questions where each stage is asked once.
  // Returns the planner so that calls can be chained.
  Planner& script(const std::map<std::string, std::string>& replies) {
    for (const auto& [label, reply] : replies) model->reply(label, reply);
    return *this;
  }

  // The stored rows, the run's stored planning columns, and each stage's label and user text.
  Ordered record() {
    // ordered_json keeps insertion order, so the order of the assignments here is the order of
    // keys in the golden files.
    Ordered out = Ordered::object();
    Ordered requests = Ordered::array();
    // The system text is left out on purpose of size and overlap: StageInstructionsAreGolden holds
    // the instructions, so rewording one leaves the plan records alone.
    for (const auto& request : model->requests())
      requests.push_back(Ordered{{"label", request.label}, {"user", request.request.user}});
    out["requests"] = requests;
    auto db = history.store().connection();
    // The column numbers read below follow this SELECT list, 0 for resolved_question to 5 for
    // detail; a column added in the middle shifts them.
    auto runs = (*db)->prepare(
        "SELECT resolved_question, recording_scope_overview, scope_kind, scope_sessions, state, detail FROM "
        "research_runs WHERE id = ?1");
    (void)runs->bind_all(run.run_id);
    // The run's row must exist, since new_run made it. The step result is dereferenced without a
    // check, so a failing query ends the test here rather than giving an empty record.
    EXPECT_TRUE(*runs->step());
    // Only resolved_question is read as nullable. Without a restatement it becomes JSON null,
    // which keeps "never stored" apart from an empty string.
    out["run"] =
        Ordered{{"resolved_question",
                 runs->column_optional_text(0) ? Ordered(*runs->column_optional_text(0)) : Ordered()},
                {"overview", runs->column_int64(1)},
                {"scope_kind", runs->column_text(2)},
                {"scope_sessions", runs->column_text(3)},
                {"state", runs->column_text(4)},
                {"detail", runs->column_text(5)}};
    // The flag is true for columns read as integers and false for text. The list drives the
    // SELECT, the column numbers and the JSON key order at once, so a new column needs just one
    // entry here, and a moved entry changes the golden files.
    static const std::vector<std::pair<std::string_view, bool>> kColumns = {{"branch_index", true},
                                                                            {"label", false},
                                                                            {"queries", false},
                                                                            {"status", false},
                                                                            {"status_reason", false},
                                                                            {"rounds", true},
                                                                            {"requirement", false},
                                                                            {"answer_from", false},
                                                                            {"coverage", false},
                                                                            {"repaired", true},
                                                                            {"claim_act", false},
                                                                            {"claim_template", false},
                                                                            {"answer_kind", false},
                                                                            {"subject_binding_mode", false},
                                                                            {"subject_anchor", false},
                                                                            {"speaker_binding", false},
                                                                            {"speaker_anchor", false},
                                                                            {"timeframe", false},
                                                                            {"exhaustive_checked", true},
                                                                            {"verified_quote", false},
                                                                            {"verified_conflict", true},
                                                                            {"claim_relations", false},
                                                                            {"evidence_assessment", false},
                                                                            {"state_contract", false}};
    std::string sql = "SELECT ";
    // "SELECT " is 7 characters long, so the size test is false for the first column alone: the
    // text grows from "SELECT branch_index" to "SELECT branch_index, label" and so on.
    for (const auto& [name, is_int] : kColumns)
      sql += std::string(sql.size() > 7 ? ", " : "") + std::string(name);
    // The ordering makes the record repeatable and lets tests read list element i as branch i.
    auto rows = (*db)->prepare(sql + " FROM research_branches WHERE run_id = ?1 ORDER BY branch_index");
    (void)rows->bind_all(run.run_id);
    Ordered list = Ordered::array();
    while (*rows->step()) {
      Ordered row = Ordered::object();
      for (int column = 0; column < static_cast<int>(kColumns.size()); ++column) {
        const std::string name(kColumns[static_cast<std::size_t>(column)].first);
        // Null is tested before the type, because SQLite hands back 0 for a NULL integer and the
        // record would then show a value that was never stored.
        if (rows->column_is_null(column)) {
          row[name] = nullptr;
        } else if (kColumns[static_cast<std::size_t>(column)].second) {
          row[name] = rows->column_int64(column);
        } else {
          row[name] = rows->column_text(column);
        }
      }
      list.push_back(row);
    }
    out["branches"] = list;
    return out;
  }

  // Members are built in this order and destroyed in reverse, so the history outlives the run made
  // from it. All three exist before the constructor body attaches the model.
  testing::DiscoverHistory history;
  RunContext run;
  // Shared with the run through attach, so a test can still add replies and read the requests
  // after planning.
  std::shared_ptr<ScriptedStageModel> model = std::make_shared<ScriptedStageModel>();
};

// Builds one branch of a plan reply by pasting text, with no escaping: a double quote in a label
// would break the JSON. queries is already a JSON array, while the other parts are put between
// quotes. For example label A, queries ["q"], an empty requirement, passage and one give
// {"label":"A","queries":["q"],"requirement":"","answer_from":"passage","coverage":"one"}.
std::string branch_reply(std::string label, std::string queries, std::string requirement, std::string from,
                         std::string coverage) {
  return R"({"label":")" + label + R"(","queries":)" + queries + R"(,"requirement":")" + requirement +
         R"(","answer_from":")" + from + R"(","coverage":")" + coverage + R"("})";
}

// Each case scripts a reply for the stages its question reaches, plans it, and compares requests
// and stored rows with one golden file. Changing a reply, the clock or the offset of a case
// therefore means rewriting its golden file.
TEST(QuestionPlanner, FixtureQuestionsFreezeTheirContracts) {
  // The cases are filled by position, so the order of the fields matters. name serves as the trace
  // text and as the golden file's name, earlier becomes the run's earlier turns, and replies is
  // keyed by stage label.
  struct Case {
    std::string name, question;
    std::int64_t now;
    std::int32_t offset;
    std::vector<std::pair<std::string, std::string>> earlier;
    std::map<std::string, std::string> replies;
  };
  // Replies shared by the cases that ask for no speaker, state, time or period. Each is a full,
  // valid answer that says "nothing asked", which is not the same as a stage that fails.
  const std::string no_speaker = R"({"branches":[{"id":"B1","binding":"none","speaker_anchor":""}]})";
  const std::string any_state = R"({"requested_state":"any","state_span":""})";
  const std::string no_time = R"({"requested_time":"unspecified","time_span":"","time_scope":"unspecified"})";
  const std::string no_period = R"({"span":"","kind":"none","value":""})";
  // The replies are uneven in places to exercise the clean-up. The follow-up question restates
  // itself with extra blanks and a line break, pads a query with blanks and leaves the requirement
  // empty. The launch-date question plans two branches, has the audit drop B2 as covered by B1, so
  // the contract replies name B1 alone, and answers the coverage audit with "ALL" in capitals.
  std::vector<Case> cases = {
      {"decided_last_week",
       "What did we decide about the launch last week?",
       1741953600,
       0,
       {},
       {{"plan", R"({"question":"What did we decide about the launch last week?","branches":[)" +
                     branch_reply("Launch decision last week", R"(["launch last week","launch date"])",
                                  "A passage states what was decided about the launch.", "passage", "one") +
                     "]}"},
        {"contract",
         R"({"branches":[{"id":"B1","answer_from":"passage","coverage":"one","claim_act":"decision_or_agreement","claim_template":"We decided [ANSWER] about the launch last week","answer_kind":"decision","subject_anchor":"launch","timeframe":"last_week"}]})"},
        {"contract-timeframe", R"({"span":"last week","kind":"relative","value":"last_week"})"},
        {"contract-coverage-audit", R"({"branches":[{"id":"B1","coverage":"one"}]})"},
        {"contract-subject-audit",
         R"({"branches":[{"id":"B1","binding":"identity","subject_anchor":"launch"}]})"},
        {"contract-speaker-audit", no_speaker},
        {"contract-statement-state", R"({"requested_state":"agreed","state_span":"decide"})"},
        {"contract-statement-time",
         R"({"requested_time":"historical","time_span":"last week","time_scope":"recording"})"}}},
      {"who_owns_follow_up",
       "Who owns it?",
       1741953600,
       0,
       {{"Who is hiring volunteers?", "Malik leads the volunteer hiring."}},
       {{"plan", R"({"question":"Who owns   the volunteer\nhiring?","branches":[)" +
                     branch_reply("Owner of the volunteer hiring", R"(["volunteer hiring owner"," owner "])",
                                  "", "passage", "one") +
                     "]}"},
        {"contract",
         R"({"branches":[{"id":"B1","answer_from":"passage","coverage":"one","claim_act":"other","claim_template":"[ANSWER] owns the volunteer hiring","answer_kind":"person","subject_anchor":"volunteer hiring","timeframe":"none"}]})"},
        {"contract-timeframe", no_period},
        {"contract-coverage-audit", R"({"branches":[{"id":"B1","coverage":"one"}]})"},
        {"contract-subject-audit",
         R"({"branches":[{"id":"B1","binding":"referent","subject_anchor":"volunteer hiring"}]})"},
        {"contract-speaker-audit", no_speaker},
        {"contract-statement-state", any_state},
        {"contract-statement-time", no_time}}},
      {"every_launch_date",
       "List every date we gave for the launch",
       1741953600,
       0,
       {},
       {{"plan", R"({"question":"List every date we gave for the launch","branches":[)" +
                     branch_reply("Launch dates given", R"(["launch date","launch"])",
                                  "A passage gives a date for the launch.", "passage", "all") +
                     "," +
                     branch_reply("Launch date changes", R"(["moved launch"])", "A passage moves the launch.",
                                  "passage", "all") +
                     "]}"},
        {"plan-branch-audit",
         R"({"branches":[{"id":"B1","action":"KEEP","covered_by":"","reason":"the set"},{"id":"B2","action":"DROP_REDUNDANT","covered_by":"B1","reason":"same slot as the launch"}]})"},
        {"contract",
         R"({"branches":[{"id":"B1","answer_from":"passage","coverage":"all","claim_act":"commitment_or_promise","claim_template":"We gave [ANSWER] as a date for the launch","answer_kind":"date","subject_anchor":"launch","timeframe":"none"}]})"},
        {"contract-timeframe", no_period},
        {"contract-coverage-audit", R"({"branches":[{"id":"B1","coverage":"ALL"}]})"},
        {"contract-subject-audit",
         R"({"branches":[{"id":"B1","binding":"identity","subject_anchor":"launch"}]})"},
        {"contract-speaker-audit", no_speaker},
        {"contract-statement-state", R"({"requested_state":"proposed","state_span":"gave"})"},
        {"contract-statement-time", no_time}}},
  };
  // A who-did-I-talk-to question answers from the recordings themselves: the source audit names the
  // field and copies the subject, which becomes the only query under a fixed requirement.
  cases.push_back(Case{
      "who_discussed_supplier_last_week",
      "Who did I discuss the supplier review with last week?",
      1741953600,
      0,
      {},
      {{"plan",
        R"({"question":"Who did I discuss the supplier review with last week?","branches":[)" +
            branch_reply("People in the supplier review", R"(["supplier review last week","suppliers"])",
                         "A passage names who discussed the supplier review.", "recording", "all") +
            "]}"},
       {"contract",
        R"({"branches":[{"id":"B1","answer_from":"recording","coverage":"all","claim_act":"other","claim_template":"I discussed the supplier review with [ANSWER]","answer_kind":"person","subject_anchor":"supplier review","timeframe":"last_week"}]})"},
       {"contract-timeframe", R"({"span":"last week","kind":"relative","value":"last_week"})"},
       {"contract-source-audit",
        R"({"branches":[{"id":"b1","answer_from":"recording","search_anchor":"supplier review with last week","answer_field":"people","person_relation":"attendance"}]})"},
       {"contract-coverage-audit", R"({"branches":[{"id":"B1","coverage":"all"}]})"}}});
  // The same dated and relative questions asked in Tokyo and in New York, at 02:00 UTC on 12 March 2025:
  // already 11:00 on the 12th in Tokyo, still 21:00 on the 11th in New York.
  for (const auto& [zone, offset] :
       std::vector<std::pair<std::string, std::int32_t>>{{"tokyo", 32400}, {"new_york", -18000}}) {
    // Two zones by two questions give date_tokyo, relative_tokyo, date_new_york and
    // relative_new_york. By the local calendar "yesterday" is 11 March in Tokyo and 10 March in
    // New York. The written date 2025-03-10 is the same day in both, yet it begins at 15:00 UTC on
    // the 9th in Tokyo and at 05:00 UTC on the 10th in New York, 14 hours apart.
    for (const auto& [kind, question, span, value] :
         std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
             {"date", "What did Priya say about the budget on 2025-03-10?", "on 2025-03-10", "2025-03-10"},
             {"relative", "What did Priya say about the budget yesterday?", "yesterday", "yesterday"}}) {
      Case c;
      c.name = kind + "_" + zone;
      c.question = question;
      c.now = 1741744800;
      c.offset = offset;
      // The replies are built from the loop's values so that they agree with the question: the
      // span is copied from it word for word. The date case gives {"span":"on
      // 2025-03-10","kind":"date","value":"2025-03-10"}. The speaker review answers with a
      // lower-case b1 where the other replies write B1.
      c.replies = {
          {"plan", R"({"question":")" + question + R"(","branches":[)" +
                       branch_reply("What Priya said about the budget", R"(["budget"])",
                                    "Priya states something about the budget.", "passage", "all") +
                       "]}"},
          {"contract",
           R"({"branches":[{"id":"B1","answer_from":"passage","coverage":"all","claim_act":"overview_or_summary","claim_template":"Priya said [ANSWER] about the budget","answer_kind":"price","subject_anchor":"budget","timeframe":")" +
               (kind == "date" ? value : std::string("yesterday")) + R"("}]})"},
          {"contract-timeframe",
           R"({"span":")" + span + R"(","kind":")" + kind + R"(","value":")" + value + R"("})"},
          {"contract-source-audit",
           R"({"branches":[{"id":"B1","answer_from":"passage","search_anchor":"","answer_field":"none","person_relation":"none"}]})"},
          {"contract-coverage-audit", R"({"branches":[{"id":"B1","coverage":"all"}]})"},
          {"contract-subject-audit",
           R"({"branches":[{"id":"B1","binding":"identity","subject_anchor":"budget"}]})"},
          {"contract-speaker-audit",
           R"({"branches":[{"id":"B1","binding":"required","speaker_anchor":"Priya"}]})"},
          {"contract-speaker-review", R"({"branches":[{"id":"b1","binding":"required"}]})"},
          {"contract-statement-state", any_state},
          {"contract-statement-time",
           R"({"requested_time":"historical","time_span":")" + span + R"(","time_scope":"recording"})"}};
      cases.push_back(std::move(c));
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new planner for each case gives it its own history and run, so no rows or replies carry
    // over from the case before.
    Planner planner(c.question, c.now, c.offset);
    // Has to be set before planning, since the earlier turns are what lets "Who owns it?" be
    // restated as a question of its own.
    planner.run.earlier_turns = c.earlier;
    planner.script(c.replies);
    ASSERT_TRUE(plan_branches(planner.run).has_value());
    // A stage without a reply fails and planning goes on with a fallback, so a missing entry would
    // otherwise end up in the golden file as if it were intended. The reverse is not checked here:
    // a reply that no stage asks for shows only by its label being absent from the recorded
    // requests.
    for (const auto& label : planner.model->labels()) {
      EXPECT_TRUE(c.replies.contains(label)) << "unscripted stage " << label;
    }
    expect_planner_golden(kPlannerGolden / "plans" / (c.name + ".json"), planner.record().dump(2) + "\n");
  }
}

// The table name is formatted into the text because SQL cannot bind an identifier; the run id is
// bound as usual. COUNT gives one row even when nothing matches, so the step is expected to
// succeed for a count of 0 as well.
std::int64_t count_rows(Planner& planner, std::string_view table) {
  auto db = planner.history.store().connection();
  auto statement = (*db)->prepare(fmt::format("SELECT COUNT(*) FROM {} WHERE run_id = ?1", table));
  (void)statement->bind_all(planner.run.run_id);
  EXPECT_TRUE(*statement->step());
  return statement->column_int64(0);
}

TEST(QuestionPlanner, AFailedPlanStageFallsBackAndTheRunGoesOn) {
  // No stage has a reply: the plan call fails, and so does every contract stage after it.
  Planner planner("What did Tomás say about the lentil soup?");
  ::testing::internal::CaptureStderr();
  // Planning reports success although no stage got an answer: a failing stage costs detail in the
  // plan, not the run.
  auto planned = plan_branches(planner.run);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(planned.has_value()) << planned.error();
  ASSERT_EQ(planner.run.branches.size(), 1u);
  const auto& branch = planner.run.branches[0];
  EXPECT_EQ(branch.label, kDirectSearchLabel);
  // The default plan's only query is the question in lower case, without its question mark and
  // without "say". The requirement below keeps the question as it was asked.
  EXPECT_EQ(branch.queries, std::vector<std::string>{"what did tomás about the lentil soup"});
  EXPECT_EQ(branch.requirement, planner.run.question);
  EXPECT_EQ(planner.model->labels().front(), "plan");
  const auto labels = planner.model->labels();
  // A call that fails is not asked again. The retry is for a reply that arrived but cannot be
  // used, as the next test shows.
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "plan-retry"), 0);
  // The fallback is recorded (why, and for which run) without the question.
  EXPECT_NE(err.find("Discover plan stage failed (" + std::string(testing::kNoStageReply) +
                     "); planning run " + std::to_string(planner.run.run_id) + " with the default plan"),
            std::string::npos);
  EXPECT_NE(err.find(kContractFallbackLine), std::string::npos);
  // The log may name the stage, the reason and the run id, but no words of the question; "lentil"
  // stands in for them all.
  EXPECT_EQ(err.find("lentil"), std::string::npos);
  // The default plan is stored like any other, so later steps find a branch row for the run.
  EXPECT_EQ(count_rows(planner, "research_branches"), 1);
  auto record = planner.record();
  // The kind review of the single atomic branch words its template from the question.
  EXPECT_EQ(record["branches"][0]["claim_template"],
            "[ANSWER] completes What did Tomás say about the lentil soup?");
  // A stage that got no answer leaves a mark of its own: "unavailable" for the speaker and
  // "unresolved" for state and time. Replies that found nothing to bind say "none", "any" and
  // "unspecified" instead, so the two situations can be told apart in the stored row.
  EXPECT_EQ(record["branches"][0]["speaker_binding"], "unavailable");
  EXPECT_EQ(
      record["branches"][0]["state_contract"],
      R"({"requested_state":"unresolved","state_span":"","requested_time":"unresolved","time_span":"","time_scope":"unresolved"})");
}

// Three ways to end up without a usable plan: the call is refused, the reply is unusable twice, or
// the run is cancelled. The first two continue with the default plan; cancellation alone is an
// error.
TEST(QuestionPlanner, RefusedOrUnusablePlansAndCancellation) {
  {
    // A refused plan call (the run's budget is spent) also leaves the default plan.
    Planner planner("Who owns the volunteer hiring?");
    // Set before planning, so the budget is already used up when the plan stage asks. The empty
    // request list below shows that the refusal comes before the model is reached.
    planner.run.model_passes = 36;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(plan_branches(planner.run).has_value());
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(planner.run.branches[0].label, kDirectSearchLabel);
    EXPECT_TRUE(planner.model->requests().empty());
  }
  {
    // An unusable plan is retried once; a retry that parses replaces it, usable or not.
    Planner planner("What did we decide?");
    // This reply is valid JSON, but its one branch has a blank label, which leaves no branch to
    // search with and brings on the retry.
    planner.model->reply("plan", R"({"question":"x","branches":[{"label":" ","queries":["decide"]}]})");
    // The retry parses but has no branches, so it replaces the first plan and still ends in the
    // default one. There is no third attempt.
    planner.model->reply("plan-retry", R"({"question":"What did we decide?","branches":[]})");
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(plan_branches(planner.run).has_value());
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(planner.model->labels()[1], "plan-retry");
    // The retry's system text closes with the retry note, so the model is told what to mend.
    EXPECT_TRUE(planner.model->requests()[1].request.system.ends_with(kPlanRetryNote));
    EXPECT_EQ(planner.run.branches[0].label, kDirectSearchLabel);
    EXPECT_EQ(planner.run.branches[0].queries, std::vector<std::string>{"what did we decide"});
  }
  {
    Planner planner("What did we decide?");
    // The callback sets the flag as the plan stage is answered, so the cancellation arrives in the
    // middle of planning rather than before it.
    planner.model->add({"plan", StageOutcome::reply("{}"), [&] { planner.run.cancel_flag->store(true); }});
    auto planned = plan_branches(planner.run);
    // The default plan must not cover up a cancellation: the caller gets the cancel text as an
    // error, and no branch row is left behind.
    ASSERT_FALSE(planned.has_value());
    EXPECT_EQ(planned.error().text(), kRunCancelledText);
    EXPECT_EQ(count_rows(planner, "research_branches"), 0);
  }
}

// Two plans that the validation has to treat differently: an oversized one with repeats, which is
// trimmed, and an empty one, which is accepted because the question is about a single named
// recording.
TEST(QuestionPlanner, ValidationAndTheOverviewOfANamedRecording) {
  {
    // At most 6 branches, 3 distinct queries each; a repeated query list is dropped; conversational
    // queries stay as written; no earlier turns: a restatement is never stored.
    std::string branches;
    for (int i = 0; i < 8; ++i) {
      // Facts 0 and 1 both get "soupa"; from there the letter follows i, up to "souph" for 7. Fact
      // 0's list is "soupa", blanks, "meeting today", "SOUPa", "salt", "pepper". The blank entry
      // goes, "SOUPa" repeats the first but for case, and "pepper" is past the limit of three,
      // which leaves "soupa", "meeting today" and "salt".
      const std::string word = "soup" + std::string(1, static_cast<char>('a' + (i == 1 ? 0 : i)));
      branches +=
          std::string(i ? "," : "") + branch_reply("Fact " + std::to_string(i),
                                                   R"([")" + word + R"(","  ","meeting today","SOUP)" +
                                                       word.substr(4) + R"(","salt","pepper"])",
                                                   "", i == 2 ? " RECORDING " : "passage", "all");
    }
    // The question differs from the plan's restatement in blanks and case. With no earlier turns
    // neither that nor any other restatement is stored.
    Planner planner("What   did we   change in the soup?");
    planner.model->reply("plan",
                         R"({"question":"What did we change in the SOUP?","branches":[)" + branches + "]}");
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(plan_branches(planner.run).has_value());
    ::testing::internal::GetCapturedStderr();
    // Request 1 is the audit directly after the plan, so the trimmed plan counted as usable and
    // was not retried. Its user text shows the branches after validation: Fact 1 is gone as a
    // repeat, so Facts 0 and 2 to 6 become B1 to B6 and Fact 7 is the one over the limit.
    const auto audit = planner.model->requests()[1];
    ASSERT_EQ(audit.label, "plan-branch-audit");
    EXPECT_NE(
        audit.request.user.find(R"("id":"B6","label":"Fact 6","queries":["soupg","meeting today","salt"])"),
        std::string::npos);
    EXPECT_EQ(audit.request.user.find("Fact 1"), std::string::npos);  // the same queries as Fact 0
    EXPECT_EQ(audit.request.user.find("Fact 7"), std::string::npos);  // beyond six branches
    // The audit has no scripted reply, and its failure drops nothing: all six branches stay.
    ASSERT_EQ(planner.run.branches.size(), 6u);
    // Fact 2 sits at index 1 because Fact 1 was dropped before it.
    EXPECT_TRUE(planner.run.branches[1].answer_from_recording);  // " RECORDING " in any case and blanks
    EXPECT_FALSE(planner.run.branches[0].answer_from_recording);
    EXPECT_FALSE(planner.run.resolved_question.has_value());
    EXPECT_EQ(planner.record()["run"]["resolved_question"], nullptr);
  }
  {
    Planner planner("Give me the main decisions of this meeting");
    const auto& kickoff = planner.history.recording("kickoff");
    // The scope is set before planning, since it changes the plan request, the schema and what
    // counts as a usable plan.
    planner.run.scope = {RecordingScope::Kind::about, {kickoff.id}};
    // In an unscoped run an empty branch list leads to the default plan. Here it is a proper
    // answer: there is nothing to search for when the recording is already given.
    planner.model->reply("plan",
                         R"({"question":"Give me the main decisions of this meeting","branches":[]})");
    ASSERT_TRUE(plan_branches(planner.run).has_value());
    // The text is compared exactly, including the run of blanks before "given", which is part of
    // the request as sent.
    EXPECT_NE(
        planner.model->requests()[0].request.user.find("This question is about Spring menu kickoff, and that "
                                                       "recording is already                  given"),
        std::string::npos);
    ASSERT_EQ(planner.run.branches.size(), 1u);
    // The question itself becomes the label of the one branch, not the direct-search label of the
    // default plan. It has no queries and no requirement, and it covers everything.
    EXPECT_EQ(planner.run.branches[0].label, "Give me the main decisions of this meeting");
    EXPECT_TRUE(planner.run.branches[0].queries.empty());
    EXPECT_FALSE(planner.run.branches[0].requirement.has_value());
    auto record = planner.record();
    EXPECT_EQ(record["run"]["overview"], 1);
    EXPECT_EQ(record["run"]["scope_kind"], "about");
    // The scope is stored as the text of a JSON array, so a recording with id 7 reads "[7]".
    EXPECT_EQ(record["run"]["scope_sessions"], "[" + std::to_string(kickoff.id) + "]");
    EXPECT_EQ(record["branches"][0]["coverage"], "all");
    EXPECT_EQ(record["branches"][0]["requirement"], nullptr);
    // The plan schema lets a named recording's plan be empty.
    EXPECT_EQ(
        planner.model->requests()[0].request.output_schema->at("properties").at("branches").at("minItems"),
        0);
  }
}

// Calls insert_branches on hand-made branches, with no planning, to check three things: a failure
// part way leaves no rows, unset contract fields get their stored defaults, and a second call
// updates rows by branch index.
TEST(BranchRows, AllOrNothingAndRewrites) {
  Planner planner("What did we decide?");
  planner.run.branches.resize(3);
  for (std::size_t i = 0; i < 3; ++i) {
    planner.run.branches[i].label = "Branch " + std::to_string(i);
    planner.run.branches[i].queries = {"q" + std::to_string(i)};
  }
  // Each of the three branches has a different gap: 0 has an anchor without a mode, 1 a mode
  // without an anchor, 2 neither but a time window.
  planner.run.contracts.subject_anchors[0] = "launch";  // no mode recorded: stored as identity
  planner.run.contracts.subject_binding_modes[1] = SubjectBindingMode::referent;  // no anchor: none
  planner.run.contracts.branch_timeframes[2] = BranchTimeframe::window(5, 9);
  {
    // The handle lives only in this block, so it is released before insert_branches asks for the
    // store. A TEMP trigger belongs to the connection that made it, so it fires only if the insert
    // runs on that same connection.
    auto db = planner.history.store().connection();
    ASSERT_TRUE(
        (*db)->execute_batch("CREATE TEMP TRIGGER refuse_third BEFORE INSERT ON research_branches "
                             "WHEN NEW.branch_index = 2 BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  }
  auto failed = insert_branches(planner.run);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().text().starts_with("record Discover branch: ")) << failed.error();
  // RAISE(ABORT) undoes just the statement that failed and keeps earlier ones of the transaction.
  // A count of 0 therefore shows that insert_branches rolled back the rows for branches 0 and 1
  // itself.
  EXPECT_EQ(count_rows(planner, "research_branches"), 0);  // the first two rows were rolled back

  {
    auto db = planner.history.store().connection();
    ASSERT_TRUE((*db)->execute_batch("DROP TRIGGER refuse_third"));
  }
  // The same run is inserted again with nothing reset, so a failed attempt has to leave the run in
  // a state that can be retried.
  ASSERT_TRUE(insert_branches(planner.run).has_value());
  auto rows = planner.record()["branches"];
  EXPECT_EQ(rows[0]["subject_binding_mode"], "identity");
  EXPECT_EQ(rows[1]["subject_binding_mode"], "none");
  // The mode set for branch 1 is not stored without an anchor to go with it: the mode reads "none"
  // and the anchor null.
  EXPECT_EQ(rows[1]["subject_anchor"], nullptr);
  EXPECT_EQ(rows[1]["timeframe"], "none");
  // The window's two bounds are written into the text in the order given, 5 and 9.
  EXPECT_EQ(rows[2]["timeframe"], "window:5..9");
  EXPECT_EQ(rows[0]["status"], "pending");
  EXPECT_EQ(rows[0]["claim_relations"], "[]");
  // Null means that no statement stage ran for this branch. A stage that ran and failed stores the
  // "unresolved" contract instead.
  EXPECT_EQ(rows[0]["state_contract"], nullptr);

  // Fewer branches: the rows with the same indices change and the later row stays as it was.
  planner.run.branches.resize(1);
  planner.run.branches[0].label = "Renamed";
  ASSERT_TRUE(insert_branches(planner.run).has_value());
  rows = planner.record()["branches"];
  // The second insert neither adds rows nor removes the surplus ones: branch 0 is renamed in
  // place, and branches 1 and 2 remain although the run now holds one branch.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["label"], "Renamed");
  EXPECT_EQ(rows[2]["label"], "Branch 2");

  // An empty list is no error, so a caller need not check for it first.
  planner.run.branches.clear();
  EXPECT_TRUE(insert_branches(planner.run).has_value());
}

TEST(QuestionPlanner, StageInstructionsAreGolden) {
  // The first part is the file name under prompts, the second the text kept in it. An instruction
  // missing from this list is not compared with a golden file, so a new stage needs an entry here.
  const std::vector<std::pair<std::string, std::string_view>> prompts = {
      {"plan", kPlanInstruction},
      {"plan-retry-note", kPlanRetryNote},
      {"plan-branch-audit", kPlanAuditInstruction},
      {"contract", kContractInstruction},
      {"contract-retry-note", kContractRetryNote},
      {"contract-core-recovery", kCoreRecoveryInstruction},
      {"contract-source-audit", kSourceAuditInstruction},
      {"contract-source-audit-retry-note", kSourceAuditRetryNote},
      {"contract-kind-audit", kKindAuditInstruction},
      {"contract-coverage-audit", kCoverageAuditInstruction},
      {"contract-status-breadth-audit", kStatusBreadthInstruction},
      {"contract-subject-audit", kSubjectAuditInstruction},
      {"contract-subject-audit-retry-note", kSubjectAuditRetryNote},
      {"contract-speaker-audit", kSpeakerAuditInstruction},
      {"contract-speaker-audit-retry-note", kSpeakerAuditRetryNote},
      {"contract-speaker-review", kSpeakerReviewInstruction},
      {"contract-speaker-review-retry-note", kSpeakerReviewRetryNote},
      {"contract-timeframe", kTimeframeInstruction},
      {"contract-timeframe-retry", kTimeframeRetryFormat},
      {"contract-statement-state", kStateInstruction},
      {"contract-statement-time", kTimeInstruction},
      {"contract-statement-retry", kStatementRetryFormat},
      {"contract-time-witness", kTimeWitnessInstruction},
  };
  for (const auto& [name, text] : prompts)
    expect_planner_golden(kPlannerGolden / "prompts" / (name + ".txt"), std::string(text));
  // The flag chooses between the schema for a search over every recording and the one for named
  // recordings, where the branch list may be empty. Both are kept so that a change to one does not
  // slip into the other.
  expect_planner_golden(kPlannerGolden / "prompts" / "plan-schema-every-recording.json", plan_schema(true).dump(2) + "\n");
  expect_planner_golden(kPlannerGolden / "prompts" / "plan-schema-named-recordings.json", plan_schema(false).dump(2) + "\n");
  // Written in the test rather than in a golden file, so running the rewrite script cannot change
  // these two openings without the test noticing.
  EXPECT_TRUE(kPlanInstruction.starts_with("You plan a search over saved meeting transcripts."));
  EXPECT_TRUE(kContractInstruction.starts_with(
      "You classify where the answer to each already-planned transcript-search branch comes from."));
}

}  // namespace
}  // namespace corvalune::discover
