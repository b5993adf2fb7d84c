// The evidence-contract planner over scripted stages: the fallbacks each stage promises when the model
// fails it, and how accepted audits change the frozen contract.

#include "discover/planning/contract_planner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "discover/words/planning_texts.h"
#include "discover/run/run_context.h"
#include "support/discover_kit.h"

namespace corvalune::discover {
namespace {

using testing::ScriptedStageModel;

// Holds one planning run with its scripted model. A test adds branches, scripts replies by stage
// label, calls plan() once and then reads the contracts from run and the changed flags from
// branches.
struct Contracts {
  explicit Contracts(std::string question_text) : question(std::move(question_text)) {
    run = history.new_run(question);
    run.question = question;
    // A fixed clock makes relative periods exact: "last week" and "last month" in the tests below
    // are resolved against this moment.
    run.now = 1741953600;  // Friday 2025-03-14 12:00 UTC
    testing::attach(run, model);
  }
  // The returned reference points into the vector, so the next add() may invalidate it. By default
  // a branch is answered from passages and wants one answer, not all.
  ResearchBranch& add(std::string label, std::vector<std::string> queries, bool recording = false,
                      bool all = false) {
    ResearchBranch branch;
    branch.label = std::move(label);
    branch.queries = std::move(queries);
    branch.answer_from_recording = recording;
    branch.coverage_all = all;
    branches.push_back(std::move(branch));
    return branches.back();
  }
  // Plans and returns what went to standard error.
  std::string plan() {
    ::testing::internal::CaptureStderr();
    // The capture has to open before the planner runs and close right after it, so the returned
    // text holds the notices of this call alone.
    plan_evidence_contracts(run, question, branches);
    return ::testing::internal::GetCapturedStderr();
  }
  // Labels come in the order the stages were asked, repeats included, which lets a test check the
  // whole sequence and not just its members.
  std::vector<std::string> labels() const { return model->labels(); }

  std::string question;
  testing::DiscoverHistory history;
  RunContext run;
  std::vector<ResearchBranch> branches;
  // The default initializer runs before the constructor body, so the model already exists when
  // attach() hands it to the run. The test keeps its own share to script replies and read
  // requests.
  std::shared_ptr<ScriptedStageModel> model = std::make_shared<ScriptedStageModel>();
};

// Wraps decision objects in the reply shape of the contract stage. The comma is added only once
// something has been joined, so an empty list still gives a valid empty array.
std::string contract(std::vector<std::string> decisions) {
  std::string joined;
  for (const auto& d : decisions) joined += (joined.empty() ? "" : ",") + d;
  return R"({"branches":[)" + joined + "]}";
}

// Arguments are pasted into the JSON without escaping, so they must hold no quotes or backslashes.
// The template has one slot and deliberately plain words: for n = 2 it reads "[ANSWER] fills
// branch 2", which shares nothing with the queries, and the subject fallback depends on that.
std::string decision(int n, std::string from, std::string coverage, std::string act, std::string kind,
                     std::string anchor = "", std::string timeframe = "none") {
  return R"({"id":"B)" + std::to_string(n) + R"(","answer_from":")" + from + R"(","coverage":")" + coverage +
         R"(","claim_act":")" + act + R"(","claim_template":"[ANSWER] fills branch )" + std::to_string(n) +
         R"(","answer_kind":")" + kind + R"(","subject_anchor":")" + anchor + R"(","timeframe":")" +
         timeframe + R"("})";
}

// With no branches the planner must return before it asks any stage.
TEST(ContractPlanner, NothingToPlan) {
  Contracts c("Anything?");
  c.plan();
  EXPECT_TRUE(c.labels().empty());
}

// Drives the planner down its longest chain of fallbacks: both contract attempts fail, a smaller
// recovery request supplies only the act and the kind, and the host fills in the rest. The later
// audits have no scripted reply, so each one falls back too.
TEST(ContractPlanner, CoreRecoveryAndCoverageFallback) {
  Contracts c("How much did the kickoff budget grow and what was decided?");
  c.add("Budget growth", {"budget"}, false, false);
  c.add("Decisions", {"decided"}, false, true);
  c.model->reply("contract", "no json");
  c.model->reply("contract-retry",
                 contract({decision(1, "passage", "one", "other", "price")}));  // one too few
  // Recovery carries no coverage, template or subject. The lower-case "b2" still has to reach the
  // second branch, as the check for "decision" below shows.
  c.model->reply("contract-core-recovery",
                 R"({"branches":[{"id":"B1","claim_act":"quantity_or_attribute","answer_kind":"price"},)"
                 R"({"id":"b2","claim_act":"decision_or_agreement","answer_kind":"decision"}]})");
  const std::string err = c.plan();
  // Nine requests concern the contract as a whole. Then each branch asks for its statement state
  // twice, its statement time twice and the time witness once, so two branches add ten more.
  // Stages that retry under the same label show up as repeats.
  EXPECT_EQ(c.labels(),
            (std::vector<std::string>{
                "contract", "contract-retry", "contract-core-recovery", "contract-timeframe",
                "contract-coverage-audit", "contract-subject-audit", "contract-subject-audit-retry",
                "contract-speaker-audit", "contract-speaker-audit-retry", "contract-statement-state",
                "contract-statement-state", "contract-statement-time", "contract-statement-time",
                "contract-time-witness", "contract-statement-state", "contract-statement-state",
                "contract-statement-time", "contract-statement-time", "contract-time-witness"}));
  // The retry tells the model what was wrong with its last reply, while the recovery request at
  // index 2 starts afresh without that feedback.
  EXPECT_NE(c.model->requests()[1].request.user.find("Your previous contract reply was malformed"),
            std::string::npos);
  EXPECT_EQ(c.model->requests()[2].request.user.find("Your previous"), std::string::npos);
  // The fallback line once; the failed coverage audit keeps "all" only where contract and planner agree.
  std::size_t lines = 0;
  // Each search starts one character past the last match and the loop ends at npos, so this counts
  // every occurrence. Two failed contract attempts must still give a single notice.
  for (auto at = err.find(kContractFallbackLine); at != std::string::npos;
       at = err.find(kContractFallbackLine, at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u);
  EXPECT_EQ(c.run.branch_claim_acts.at(0), ClaimAct::quantity_or_attribute);
  EXPECT_EQ(c.run.contracts.answer_kinds.at(1), "decision");
  EXPECT_FALSE(c.branches[0].coverage_all);
  EXPECT_TRUE(c.branches[1].coverage_all);
  // With no usable template from the model, the host builds one from the branch label.
  EXPECT_EQ(c.run.contracts.claim_templates.at(0), "[ANSWER] completes Budget growth");
  // Both subject attempts failed: the host bound no subject; speakers stay unavailable; no state known.
  EXPECT_NE(err.find(kSubjectFallbackLine), std::string::npos);
  EXPECT_NE(err.find(kSpeakerFallbackLine), std::string::npos);
  // A failed speaker audit is stored as "unavailable", which stays distinct from "none", the value
  // for a branch where the audit found no speaker.
  EXPECT_EQ(c.run.contracts.speaker_bindings.at(0), "unavailable");
  EXPECT_EQ(c.run.contracts.state_contracts.at(1), StateContract::unresolved());
}

// The source audit contradicts the contract on both branches, and only one change is taken. B1
// stays with passages although the audit says recording; B2 moves from recording to passages, and
// its act changes from other to person_qualification.
TEST(ContractPlanner, SourceAuditReadsPeriodsAndQualifications) {
  Contracts c("What was discussed with Green Valley last week, and who from the farm recommended beets?");
  c.add("Green Valley discussion", {"green valley"}, false, true);
  // This branch starts as a recording answer, so the false value checked at the end can only come
  // from the audit.
  c.add("Farm people recommending beets", {"beets"}, true, true);
  c.model->reply("contract",
                 contract({decision(1, "passage", "all", "overview_or_summary", "other", "Green Valley"),
                           decision(2, "recording", "all", "other", "person")}));
  // The span repeats words of the question, and the value names the period that is then computed
  // from the run's clock.
  c.model->reply("contract-timeframe", R"({"span":"last week","kind":"relative","value":"last_week"})");
  c.model->reply(
      "contract-source-audit",
      R"({"branches":[{"id":"B1","answer_from":"recording","search_anchor":"Green Valley","answer_field":"people","person_relation":"attendance"},)"
      R"({"id":"B2","answer_from":"passage","search_anchor":"","answer_field":"none","person_relation":"qualification"}]})");
  c.model->reply("contract-coverage-audit",
                 R"({"branches":[{"id":"B1","coverage":"all"},{"id":"B2","coverage":"all"}]})");
  const std::string err = c.plan();
  // A time-limited overview stays a passage answer, with one notice; the qualification wins outright.
  EXPECT_FALSE(c.branches[0].answer_from_recording);
  EXPECT_NE(err.find("the source audit read a time-limited overview_or_summary question as \"people\""),
            std::string::npos);
  EXPECT_FALSE(c.branches[1].answer_from_recording);
  EXPECT_TRUE(c.branches[1].coverage_all);
  EXPECT_EQ(c.run.branch_claim_acts.at(1), ClaimAct::person_qualification);
  // From Friday 14 March, last week runs from Monday 3 March 00:00 UTC to Monday 10 March 00:00
  // UTC: 1741564800 - 1740960000 = 604800 seconds, which is seven days.
  EXPECT_EQ(c.run.contracts.branch_timeframes.at(0), BranchTimeframe::window(1740960000, 1741564800));
}

// Follows two separate repairs in one run: a subject audit that fails twice and leaves the host to
// choose, and a speaker audit whose "required" bindings go through a second review that may
// withdraw them.
TEST(ContractPlanner, SubjectFallbackAndSpeakerReview) {
  Contracts c("What did Priya and Tomás propose for the lentil soup?");
  c.add("Priya's proposal", {"soup", "lentil soup"});
  c.add("Tomás's proposal", {"lentil soup"});
  c.add("Other proposals", {"proposal"});
  // Only B1 proposes a subject, "soup". The question holds that word but the B1 template does not,
  // so the fallback cannot use it.
  c.model->reply("contract",
                 contract({decision(1, "passage", "one", "proposal_or_recommendation", "plan", "soup"),
                           decision(2, "passage", "one", "proposal_or_recommendation", "plan"),
                           decision(3, "passage", "one", "proposal_or_recommendation", "plan")}));
  c.model->reply(
      "contract-coverage-audit",
      R"({"branches":[{"id":"B1","coverage":"one"},{"id":"B2","coverage":"one"},{"id":"B3","coverage":"one"}]})");
  // Both subject attempts name a word that is not in the question.
  c.model->reply("contract-subject-audit",
                 R"({"branches":[{"id":"B1","binding":"identity","subject_anchor":"stew"}]})");
  c.model->reply("contract-subject-audit-retry",
                 R"({"branches":[{"id":"B1","binding":"identity","subject_anchor":"stew"}]})");
  c.model->reply(
      "contract-speaker-audit",
      R"({"branches":[{"id":"B1","binding":"required","speaker_anchor":"Priya"},)"
      R"({"id":"B2","binding":"required","speaker_anchor":"Tomás"},{"id":"B3","binding":"none","speaker_anchor":""}]})");
  // The review answers in the other order and in mixed case, so replies have to be matched by id
  // and not by position, and "REQUIRED" is stored as "required".
  c.model->reply("contract-speaker-review",
                 R"({"branches":[{"id":"b2","binding":"none"},{"id":"B1","binding":"REQUIRED"}]})");
  // The templates below keep the literal subject, so the host fallback takes the longest span they hold.
  c.model->reply("contract-statement-state", R"({"requested_state":"proposed","state_span":"propose"})");
  c.model->reply("contract-statement-time",
                 R"({"requested_time":"unspecified","time_span":"","time_scope":"fact"})");
  const std::string err = c.plan();
  EXPECT_NE(err.find(kSubjectFallbackLine), std::string::npos);
  // No template holds a query's words ("[ANSWER] fills branch n"): the fallback binds no subject.
  EXPECT_FALSE(c.run.contracts.subject_anchors.contains(0));
  EXPECT_EQ(c.run.contracts.subject_binding_modes.at(0), SubjectBindingMode::none);
  EXPECT_EQ(c.run.contracts.speaker_bindings.at(0), "required");
  EXPECT_EQ(c.run.contracts.speaker_anchors.at(0), "Priya");
  EXPECT_EQ(c.run.contracts.speaker_bindings.at(1), "none");
  // Withdrawing a binding has to drop its anchor as well, or the branch would keep "Tomás" without
  // a requirement to go with it.
  EXPECT_FALSE(c.run.contracts.speaker_anchors.contains(1));
  EXPECT_EQ(c.run.contracts.speaker_bindings.at(2), "none");
  // The requests are held in one variable so that begin and end belong to the same container.
  const auto review = c.model->requests();
  const auto asked = std::find_if(review.begin(), review.end(),
                                  [](const auto& r) { return r.label == "contract-speaker-review"; });
  // The iterator is dereferenced next, so a missing review request must stop the test here.
  ASSERT_NE(asked, review.end());
  EXPECT_EQ(asked->request.user.find("B3"), std::string::npos);  // a "none" branch is never reviewed
  // An unspecified time is stored with its scope unspecified.
  EXPECT_EQ(c.run.contracts.state_contracts.at(0),
            (StateContract{"proposed", "propose", "unspecified", "", "unspecified"}));
}

TEST(ContractPlanner, SubjectFallbackTakesTheLongestSpanTheTemplateHolds) {
  // Both subject audits fail; each candidate the template also holds is a span, the one of most words
  // wins and a tie goes to the later candidate.
  struct Case {
    const char* name;
    const char* proposed;
    std::vector<std::string> queries;
    const char* anchor;
  };
  // Candidates start with the proposed anchor and go on through the queries in order. In the first
  // case "Priya" comes last and is in the template too, but its one word loses to the two of
  // "lentil soup". In the second case "soup" and "lentil" tie at one word, so the query wins.
  const Case cases[] = {
      {"a two-word query beats a one-word proposed anchor", "soup", {"lentil soup", "Priya"}, "lentil soup"},
      {"between one-word candidates the later wins", "soup", {"lentil"}, "lentil"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case keeps scripted replies and frozen contracts from leaking into
    // the next.
    Contracts f("What did Priya propose for the lentil soup?");
    f.add("Priya's proposal", c.queries);
    // The reply is written out instead of built with decision(), because the fallback needs a
    // template that contains the candidate words.
    f.model->reply("contract",
                   R"({"branches":[{"id":"B1","answer_from":"passage","coverage":"one",)"
                   R"("claim_act":"proposal_or_recommendation","claim_template":"Priya proposed [ANSWER] for the lentil soup",)"
                   R"("answer_kind":"plan","subject_anchor":")" + std::string(c.proposed) + R"(","timeframe":"none"}]})");
    f.model->reply("contract-coverage-audit", R"({"branches":[{"id":"B1","coverage":"one"}]})");
    f.model->reply("contract-subject-audit",
                   R"({"branches":[{"id":"B1","binding":"identity","subject_anchor":"stew"}]})");
    f.model->reply("contract-subject-audit-retry",
                   R"({"branches":[{"id":"B1","binding":"identity","subject_anchor":"stew"}]})");
    EXPECT_NE(f.plan().find(kSubjectFallbackLine), std::string::npos);
    // The fallback binds a span it found as an identity, the same mode the failed audits had asked
    // for.
    EXPECT_EQ(f.run.contracts.subject_binding_modes.at(0), SubjectBindingMode::identity);
    EXPECT_EQ(f.run.contracts.subject_anchors.at(0), c.anchor);
  }
}

// The same question period ends differently on its two branches: the fact rule lifts the window
// from B1, while B2 has no accepted statement time and keeps it.
TEST(ContractPlanner, TimeWitnessAndTheFactRule) {
  Contracts c("Which fee did we agree last month, and what was discussed last month about the menu?");
  c.add("Fee agreed", {"fee"});
  c.add("Menu discussion", {"menu"}, false, true);
  c.model->reply("contract",
                 contract({decision(1, "passage", "one", "decision_or_agreement", "price"),
                           decision(2, "passage", "all", "overview_or_summary", "other", "menu")}));
  c.model->reply("contract-timeframe", R"({"span":"last month","kind":"relative","value":"last_month"})");
  c.model->reply(
      "contract-source-audit",
      R"({"branches":[{"id":"B2","answer_from":"passage","search_anchor":"","answer_field":"none","person_relation":"none"}]})");
  c.model->reply("contract-coverage-audit",
                 R"({"branches":[{"id":"B1","coverage":"one"},{"id":"B2","coverage":"all"}]})");
  c.model->reply("contract-statement-state", R"({"requested_state":"agreed","state_span":"agree"})");
  // The count of 1 spends this reply on B1, so B2 gets the next one scripted for the same label.
  c.model->reply("contract-statement-time",
                 R"({"requested_time":"historical","time_span":"last month","time_scope":"fact"})", 1);
  // A historical time must quote its words from the question. The span here is empty, so the reply
  // is refused on the first attempt and again on the retry.
  c.model->reply("contract-statement-time",
                 R"({"requested_time":"historical","time_span":"","time_scope":"fact"})");
  c.model->reply("contract-time-witness", R"({"period_words":""})");
  c.plan();
  // B1: a fact restricted to last month may be reported later, so its recordings are not cut.
  EXPECT_EQ(c.run.contracts.state_contracts.at(0).time_scope.text(), "fact");
  // A fee agreed in February may be mentioned in a March recording, and a window on recording
  // dates would hide it.
  EXPECT_EQ(c.run.contracts.branch_timeframes.at(0), BranchTimeframe::any());
  // B2: both time attempts fail validation; the witness finds no period words.
  EXPECT_EQ(c.run.contracts.state_contracts.at(1).requested_time.text(), "unspecified");
  // The window covers February 2025, from the 1st to 1 March 00:00 UTC: 28 days, or 2419200
  // seconds.
  EXPECT_EQ(c.run.contracts.branch_timeframes.at(1), BranchTimeframe::window(1738368000, 1740787200));
}

// Both passes use the same script and differ only in scope, so the change from referent to
// identity can only come from the selected recording.
TEST(ContractPlanner, BroadBranchesTakeDerivedReferentsOnlyWithoutASelectedRecording) {
  for (bool selected : {false, true}) {
    SCOPED_TRACE(selected ? "selected recording" : "every recording");
    Contracts c("What came up about the cold soups?");
    c.add("Cold soups discussion", {"cold soups"}, false, true);
    // The scope takes the id of a recording made in this fixture's own history.
    if (selected) c.run.scope = {RecordingScope::Kind::selected, {c.history.recording("summer").id}};
    c.model->reply("contract", contract({decision(1, "passage", "all", "overview_or_summary", "other")}));
    c.model->reply(
        "contract-source-audit",
        R"({"branches":[{"id":"B1","answer_from":"passage","search_anchor":"","answer_field":"none","person_relation":"none"}]})");
    c.model->reply("contract-coverage-audit", R"({"branches":[{"id":"B1","coverage":"all"}]})");
    // The audit binds nothing, so the "cold soups" found below must have been derived from the
    // branch query.
    c.model->reply("contract-subject-audit",
                   R"({"branches":[{"id":"B1","binding":"none","subject_anchor":""}]})");
    c.plan();
    // Index 4 is the subject audit because the contract, timeframe, source and coverage stages
    // each ask once before it; an extra stage or a retry would shift it.
    EXPECT_NE(c.model->requests()[4].request.user.find(selected ? R"("recording_explicitly_selected":true)"
                                                                : R"("recording_explicitly_selected":false)"),
              std::string::npos);
    if (selected) {
      // The assembly still derives the overview's subject from its query, as an identity anchor.
      EXPECT_EQ(c.run.contracts.subject_binding_modes.at(0), SubjectBindingMode::identity);
    } else {
      EXPECT_EQ(c.run.contracts.subject_binding_modes.at(0), SubjectBindingMode::referent);
    }
    EXPECT_EQ(c.run.contracts.subject_anchors.at(0), "cold soups");
    // The mark is set in both modes and records that the host, not the audit, supplied this
    // subject.
    EXPECT_TRUE(c.run.contracts.derived_subject_branches.contains(0));
    // Once a subject is derived, the neutral scripted template is replaced by one that names it.
    EXPECT_EQ(c.run.contracts.claim_templates.at(0),
              "[ANSWER] is one substantive discussion point about cold soups");
  }
}

// Both branches want one answer but came back with kind "other", which is what triggers the kind
// review.
TEST(ContractPlanner, KindReviewOfAnUnresolvedAtomicBranch) {
  Contracts c("How long did the tasting take, and who cooked?");
  c.add("Tasting length", {"tasting"});
  c.add("Cook", {"cooked"});
  c.model->reply("contract", contract({decision(1, "passage", "one", "quantity_or_attribute", "other"),
                                       decision(2, "passage", "one", "other", "other")}));
  c.model->reply("contract-coverage-audit",
                 R"({"branches":[{"id":"B1","coverage":"one"},{"id":"B2","coverage":"one"}]})");
  // The quoted span stands in the question, so the kind is accepted; its spaces and capital are
  // normalized to "duration". The count of 1 leaves the next reply to the second branch.
  c.model->reply("contract-kind-audit", R"({"question_span":"How long","answer_kind":" Duration "})", 1);
  c.model->reply("contract-kind-audit", R"({"question_span":"who made the food","answer_kind":"person"})");
  c.plan();
  EXPECT_EQ(c.run.contracts.answer_kinds.at(0), "duration");
  // A span the question does not hold keeps "other"; both templates now describe their branch.
  EXPECT_EQ(c.run.contracts.answer_kinds.at(1), "other");
  EXPECT_EQ(c.run.contracts.claim_templates.at(0), "[ANSWER] completes Tasting length");
  EXPECT_EQ(c.run.contracts.claim_templates.at(1), "[ANSWER] completes Cook");
  const auto requests = c.model->requests();
  // One request for each branch: the refused span on B2 is not asked again.
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                          [](const auto& r) { return r.label == "contract-kind-audit"; }),
            2);
}

}  // namespace
}  // namespace corvalune::discover
