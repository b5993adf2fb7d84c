// Controller action validation as a case table over one small run: each rule's acceptance and its
// rejection text, the normalised action it yields, and the reply readers' forgiving and strict edges.

#include "discover/controller/controller_validation.h"

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/environment.h"

#include "discover/run/run_context.h"
#include "discover/run/switches.h"

namespace corvalune::discover {
namespace {

// Builds a passage with a single row. The recording number matters most to the cases: it ties the
// evidence to the card with the same session_id, which is how a route back to an already used
// recording is noticed.
EvidencePassage passage_of(std::int64_t recording, std::string text) {
  EvidencePassage passage;
  passage.chunk_id = "chunk-" + std::to_string(recording);
  passage.recording_id = recording;
  passage.title = "Budget review";
  EvidenceRow row;
  row.stable_id = "u1";
  row.text = std::move(text);
  passage.rows.push_back(std::move(row));
  return passage;
}

// The run most cases start from, with two open branches: B1 is a partial one-fact branch holding
// E1 from recording 101, and B2 is a list branch with no evidence yet. The cases lean on these
// details, so changing a status, a word of the question or the passage text can move several
// expected results at once.
RunContext base_run() {
  RunContext run;
  run.question = "What is the q3 kitchen budget, and whom do we hire?";
  ResearchBranch budget;
  budget.label = "Q3 budget";
  // The full stop is deliberate: the later query "Budget  Review" still counts as a repeat of this
  // one, so case, spacing and punctuation do not make a search new.
  budget.queries = {"budget review."};
  budget.requirement = "the Q3 budget";
  budget.status = BranchStatus::partial;
  budget.rounds = 1;
  budget.evidence_keys = {"E1"};
  ResearchBranch hires;
  hires.label = "new hires";
  hires.requirement = "every person hired";
  // This makes B2 the branch that holds ANSWER back. Its index 1 has to be in exhaustive_checked
  // before the route rule lets go, and then its missing evidence is reported instead.
  hires.coverage_all = true;
  hires.status = BranchStatus::missing;
  run.branches = {budget, hires};
  // The passage text supplies words as well as a recording: "52k" occurs here and not in the
  // question, so a declared anchor can come from evidence alone.
  run.evidence.restore({"E1", passage_of(101, "The Q3 kitchen budget is 52k.")});
  return run;
}

// Cards R1 to R3 stand for recordings 101 to 103, so R1 is the recording that E1 came from.
std::vector<ControllerCard> cards() {
  std::vector<ControllerCard> out(3);
  const char* titles[] = {"Budget review", "Hiring plan", "Tasting day"};
  for (int i = 0; i < 3; ++i) {
    out[i].id = "R" + std::to_string(i + 1);
    out[i].title = titles[i];
    out[i].session_id = 101 + i;
    // Whole days after the Unix epoch, so R1 falls on 1970-01-02 and R2 on 1970-01-03, the dates
    // expected in the labels of the clarify choices.
    out[i].started_at = 86400 * (i + 1);
  }
  // "cooks" appears in this summary and not in the title "Hiring plan", so the case that declares
  // it as an anchor while targeting R2 passes only if the card's summary is searched too.
  out[1].summary = "Q3 hiring of two cooks";
  return out;
}

// The branch is the zero-based index, so a reply naming B2 is expected as 1, and the ids are
// session ids, so R3 is expected as 103 and not as a card id.
ValidatedAction retrieve(std::uint64_t branch, std::string query, std::vector<std::int64_t> ids = {},
                         std::optional<std::string> missing = std::nullopt) {
  return RetrieveAction{branch, std::move(query), std::move(ids), std::move(missing)};
}
ValidatedAction invalid(std::string reason) {
  return InvalidAction{std::move(reason)};
}

TEST(ControllerValidation, CaseTable) {
  // One row of the table. The reply is given as raw JSON so that each case also passes through the
  // reader, and the expected value is either the normalised action or the exact rejection text.
  struct Case {
    std::string name;
    std::string reply;
    ValidatedAction expected;
    // Changes the fresh base run before the check; left empty, the case uses the base run as it
    // is.
    std::function<void(RunContext&)> setup = {};
    // Retrievals already spent. At 5 a further RETRIEVE is refused, even with a valid branch and
    // query.
    std::uint64_t retrievals = 0;
  };
  // Both ANSWER texts can apply to the base run, and this one is reported first: an unchecked list
  // branch is named before the lack of evidence.
  const std::string kAnswerRoute =
      "ANSWER requires another independent retrieval route for each exhaustive passage branch";
  const std::string kAnswerEvidence =
      "ANSWER requires accepted evidence for every branch and no pending or missing branch";
  const std::string kNoBranch = "RETRIEVE must name one existing branch such as B1";
  // Drops the list branch and leaves B1 as the single open one. That makes ANSWER acceptable, and
  // it shows that B99 is refused even when there is just one branch it could have meant.
  auto only_budget = [](RunContext& run) { run.branches.pop_back(); };
  // Worked example of the size rule: "kitchen budget spring quarter" has four content words and is
  // refused, while "fernhill kitchen budget spring quarter" has five but passes, because the two
  // words of the anchor "Fernhill kitchen" are left out and three remain. An untargeted query must
  // still carry that anchor; naming a card lifts this. The abstain case carries an unknown branch,
  // a long query and two cards to show that none of them is looked at.
  const std::vector<Case> cases = {
      {"unknown action word", R"({"action":"delete"})",
       invalid("action must be retrieve, answer, clarify, or abstain")},
      {"abstain ignores every other field",
       R"({"action":" ABSTAIN ","branch":"B9","query":"x y z w v","recordings":["R9","R8"]})",
       AbstainAction{}},
      {"answer without branches", R"({"action":"answer"})", invalid(kAnswerEvidence),
       [](RunContext& run) { run.branches.clear(); }},
      {"answer with a list branch still open reports the route", R"({"action":"answer"})",
       invalid(kAnswerRoute)},
      {"answer once the list branch is checked still needs its evidence", R"({"action":"answer"})",
       invalid(kAnswerEvidence), [](RunContext& run) { run.contracts.exhaustive_checked.insert(1); }},
      {"answer over a partial one-fact branch", R"({"action":"answer"})", AnswerAction{}, only_budget},
      {"retrieval budget spent before the branch is read",
       R"({"action":"retrieve","branch":"B1","query":"budget"})",
       invalid("the adaptive retrieval budget is exhausted; answer, clarify, or abstain"),
       {},
       5},
      {"b2 names the second branch", R"({"action":"retrieve","branch":"b2","query":"hired cooks"})",
       retrieve(1, "hired cooks")},
      {"B+2 names the second branch", R"({"action":"retrieve","branch":" B+2 ","query":"hired cooks"})",
       retrieve(1, "hired cooks")},
      {"B0", R"({"action":"retrieve","branch":"B0","query":"cooks"})", invalid(kNoBranch)},
      {"bare B", R"({"action":"retrieve","branch":"B","query":"cooks"})", invalid(kNoBranch)},
      {"bare number", R"({"action":"retrieve","branch":"2","query":"cooks"})", invalid(kNoBranch)},
      {"B99 is never the single open branch", R"({"action":"retrieve","branch":"B99","query":"cooks"})",
       invalid(kNoBranch), only_budget},
      {"blank branch with two open branches", R"({"action":"retrieve","query":"cooks"})", invalid(kNoBranch)},
      {"blank branch with one open branch", R"({"action":"retrieve","query":"cooks"})", retrieve(1, "cooks"),
       [](RunContext& run) { run.branches[0].status = BranchStatus::supported; }},
      {"lower-case card id", R"({"action":"retrieve","branch":"B1","query":"tasting","recordings":[" r3 "]})",
       retrieve(0, "tasting", {103})},
      {"two targets", R"({"action":"retrieve","branch":"B1","query":"budget","recordings":["R1","R2"]})",
       invalid("RETRIEVE may target at most 1 recording cards")},
      {"made-up card", R"({"action":"retrieve","branch":"B1","query":"budget","recordings":["R7"]})",
       invalid("RETRIEVE named a recording ID absent from the current cards")},
      {"a list branch's route back to its own recording",
       R"({"action":"retrieve","branch":"B2","query":"cooks","recordings":["R1"]})",
       invalid("the exhaustive alternate route targeted only recordings that already supply accepted "
               "evidence; choose "
               "a different card or leave recordings empty for a genuinely different query"),
       [](RunContext& run) { run.branches[1].evidence_keys = {"E1"}; }},
      {"four content words", R"({"action":"retrieve","branch":"B1","query":"kitchen budget spring quarter"})",
       invalid("RETRIEVE must use one atomic query of at most three searchable content words")},
      {"anchor words do not count against the size",
       R"({"action":"retrieve","branch":"B1","query":"fernhill kitchen budget spring quarter"})",
       retrieve(0, "fernhill kitchen budget spring quarter"),
       [](RunContext& run) { run.contracts.subject_anchors[0] = "Fernhill kitchen"; }},
      {"nothing searchable", R"({"action":"retrieve","branch":"B1","query":"  ...  "})",
       invalid("RETRIEVE requires one searchable transcript query")},
      {"untargeted search dropped the anchor",
       R"({"action":"retrieve","branch":"B1","query":"spring budget"})",
       invalid("untargeted RETRIEVE dropped the required subject anchor Fernhill kitchen"),
       [](RunContext& run) { run.contracts.subject_anchors[0] = "Fernhill   kitchen"; }},
      {"a targeted search may leave the anchor out",
       R"({"action":"retrieve","branch":"B1","query":"spring budget","recordings":["R2"]})",
       retrieve(0, "spring budget", {102}),
       [](RunContext& run) { run.contracts.subject_anchors[0] = "Fernhill kitchen"; }},
      {"the anchor with a longer ending",
       R"({"action":"retrieve","branch":"B1","query":"quarterly budgets"})", retrieve(0, "quarterly budgets"),
       [](RunContext& run) { run.contracts.subject_anchors[0] = "quarterly budget"; }},
      {"a repeated search in other spacing",
       R"({"action":"retrieve","branch":"B1","query":"Budget  Review"})",
       invalid("RETRIEVE repeated a query already attempted")},
      {"a declared anchor from the question",
       R"({"action":"retrieve","branch":"B1","query":"Q3 salaries","anchors":["Q3"],"missing":"  the   salaries "})",
       retrieve(0, "Q3 salaries", {}, "the salaries")},
      {"a declared anchor nobody said",
       R"({"action":"retrieve","branch":"B1","query":"saffron","anchors":["saffron"]})",
       invalid("RETRIEVE supplied an anchor absent from the question and evidence")},
      {"a declared anchor left out of the query",
       R"({"action":"retrieve","branch":"B1","query":"salaries","anchors":["52k"]})",
       invalid("RETRIEVE did not carry its declared anchor into the query")},
      {"a declared anchor from the target card",
       R"({"action":"retrieve","branch":"B1","query":"hiring cooks","anchors":["cooks"],"recordings":["R2"]})",
       retrieve(0, "hiring cooks", {102})},
      {"clarify after retrieval", R"({"action":"clarify"})",
       invalid("CLARIFY is pre-retrieval scope control; retrieved evidence, a miss, or verifier uncertainty "
               "cannot "
               "reopen the user's intent")},
      {"clarify in a scoped run", R"({"action":"clarify"})",
       invalid("CLARIFY is invalid because the run is already scoped"),
       [](RunContext& run) {
         // The base run has already retrieved, which by itself refuses CLARIFY. Starting from an
         // empty run leaves the scope as the one reason for the rejection.
         run = RunContext{};
         run.scope.kind = RecordingScope::Kind::sessions;
       }},
      {"clarify as text", R"({"action":"clarify","prompt":"  ","choices":null})",
       ClarifyAction{"Which recording did you mean?", {}}, [](RunContext& run) { run = RunContext{}; }},
      {"one choice group", R"({"action":"clarify","choices":[{"recordings":["R1"]}]})",
       invalid("CLARIFY choices must contain 2 to 4 explicit groups"),
       [](RunContext& run) { run = RunContext{}; }},
      {"overlapping groups",
       R"({"action":"clarify","choices":[{"recordings":["R1"]},{"recordings":["R1","R2"]}]})",
       invalid("CLARIFY choices must be distinct and non-overlapping"),
       [](RunContext& run) { run = RunContext{}; }},
      {"the same group twice", R"({"action":"clarify","choices":[[["R2","R1"]],[["R1","R2"]]]})",
       invalid("CLARIFY choices must be distinct and non-overlapping"),
       [](RunContext& run) { run = RunContext{}; }},
      {"an empty group", R"({"action":"clarify","choices":[{"recordings":[]},{"recordings":["R1"]}]})",
       invalid("CLARIFY choice groups cannot be empty"), [](RunContext& run) { run = RunContext{}; }},
      {"a repeated id inside a group counts once",
       R"({"action":"clarify","prompt":"Which meeting?","choices":[{"recordings":["R1","r1"]},{"recordings":["R2"]}]})",
       ClarifyAction{
           "Which meeting?",
           {{"C1", "Budget review · 1970-01-02", {101}}, {"C2", "Hiring plan · 1970-01-03", {102}}}},
       [](RunContext& run) { run = RunContext{}; }},
  };
  const auto shown = cards();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own run, since setup changes it in place and a shared one would carry
    // those changes into the next case.
    auto run = base_run();
    // Calling an empty std::function throws, so cases without a setup have to be skipped here.
    if (c.setup) c.setup(run);
    auto reply = read_controller_reply(c.reply);
    // A reply that cannot be read ends the whole test, not just this case. Even the unknown action
    // "delete" has to get past the reader, because its rejection is expected from the validator.
    ASSERT_TRUE(reply) << reply.error();
    // Left empty, so accepted anchors have to be found elsewhere: "Q3" stands in the question, and
    // "cooks" in R2's summary.
    const std::vector<std::string> visible;
    // The contract check agrees to everything, so an ANSWER is decided by the branches and the
    // checked set alone.
    auto action = validate_controller_action(run, *reply, shown, visible, c.retrievals,
                                             [](const RunContext&, std::uint64_t) { return true; });
    // Comparing the whole variant checks the kind of action and its fields together. On a mismatch
    // the actual rejection reason is printed, as that tells which rule fired.
    EXPECT_EQ(action, c.expected) << (std::holds_alternative<InvalidAction>(action)
                                          ? std::get<InvalidAction>(action).reason
                                          : std::string("(valid)"));
  }
}

TEST(ControllerValidation, TheSwitchesTurnTheAnchorEasementsOff) {
  auto run = base_run();
  // Two words on purpose: "budgets" tests the longer ending, and both words together test whether
  // the anchor counts against the query size.
  run.contracts.subject_anchors[0] = "quarterly budget";
  const auto shown = cards();
  const std::vector<std::string> visible;
  // Captures run by reference, so each call sees the switches assigned just before it. Zero
  // retrievals are spent, which keeps the budget rule out of the results.
  auto check = [&](std::string_view json) {
    return validate_controller_action(run, read_controller_reply(json).value(), shown, visible, 0,
                                      [](const RunContext&, std::uint64_t) { return true; });
  };
  // The run reads its switches from the environment at each check.
  base::Environment environment;
  run.switches = Switches(environment);
  // Splits the entry at the first equals sign and keeps the value's spaces, so " OFF " reaches the
  // switch untrimmed.
  auto switched = [&](std::string_view entry) {
    const auto equals = entry.find('=');
    // Emptying the environment first means one switch is set at a time. The same object is reused
    // because it has to outlive the Switches that read from it.
    environment = base::Environment();
    environment.set(entry.substr(0, equals), std::string(entry.substr(equals + 1)));
    return Switches(environment);
  };
  // The value is recognised despite its spaces and capitals. With the easement off, "budgets" no
  // longer carries the anchor word "budget".
  run.switches = switched("CORVALUNE_DISCOVER_CONTROLLER_ANCHOR_ENDINGS= OFF ");
  EXPECT_EQ(check(R"({"action":"retrieve","branch":"B1","query":"quarterly budgets"})"),
            invalid("untargeted RETRIEVE dropped the required subject anchor quarterly budget"));
  // "no" is not taken as an off value, so the easement stays on and the same query is accepted.
  run.switches = switched("CORVALUNE_DISCOVER_CONTROLLER_ANCHOR_ENDINGS=no");
  EXPECT_TRUE(std::holds_alternative<RetrieveAction>(
      check(R"({"action":"retrieve","branch":"B1","query":"quarterly budgets"})")));
  // With this easement off the anchor counts too: "quarterly budget spring menu" is four content
  // words, one over the limit.
  run.switches = switched("CORVALUNE_DISCOVER_ANCHOR_OUTSIDE_QUERY_CAP=false");
  EXPECT_EQ(check(R"({"action":"retrieve","branch":"B1","query":"quarterly budget spring menu"})"),
            invalid("RETRIEVE must use one atomic query of at most three searchable content words"));
  // With it on, the two anchor words are left out and "spring menu" counts as two, within the
  // limit of three.
  run.switches = switched("CORVALUNE_DISCOVER_ANCHOR_OUTSIDE_QUERY_CAP=1");
  EXPECT_TRUE(std::holds_alternative<RetrieveAction>(
      check(R"({"action":"retrieve","branch":"B1","query":"quarterly budget spring menu"})")));
}

}  // namespace
}  // namespace corvalune::discover
