// Two member checks through their functions with the scripted stage model: passage composition (a value
// composed from spoken parts, agreed field by field by two readers) as a case table, and the speaker-bound
// span check over the kit's kickoff (members across speaker turns bound to one utterance of the requested
// speaker, or dropped with the reason why).

#include "discover/exhaustive/exhaustive_members.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "discover/exhaustive/exhaustive_texts.h"
#include "discover/run/run_context.h"
#include "support/discover_kit.h"

namespace corvalune::discover {
namespace {

using testing::DiscoverHistory;
using testing::ScriptedStageModel;

// The quote speaks two parts and no total, so an answer of 3 has to be derived as 2 + 1.
constexpr std::string_view kQuote = "two analysts for risk and one for support";

// Builds a stage reply by joining strings without escaping, so a quotation mark or backslash in an
// argument would break the JSON. The defaults describe a proposal fit to be composed: complete
// components, no other answer possible, no counterexample. A case therefore spells out the fields
// it changes, plus those before them in the argument order.
std::string composition(std::string decision, std::string quote, std::string answer, std::string derivation,
                        std::string role = "complete_components", std::string counterfactual = "impossible",
                        std::string counterexample = "", std::string reason = "r", std::string claim = "analysts hired") {
  return R"({"decision":")" + decision + R"(","quote":")" + quote + R"(","derived_answer":")" + answer +
         R"(","derivation":")" + derivation + R"(","evidence_claim":")" + claim +
         R"(","predicate_alignment":"same","population_alignment":"same","value_role":")" + role +
         R"(","counterfactual":")" + counterfactual + R"(","counterexample":")" + counterexample + R"(","reason":")" +
         reason + R"("})";
}

// Runs each table row against a fresh run and model, so that no reply or cached verdict carries
// over from one case to the next. A composed value takes two agreeing replies, a proposal and a
// confirmation; a row that stops at the proposal scripts no confirmation.
TEST(PassageComposition, TwoReadersMustAgreeFieldByField) {
  using Kind = CompositionOutcome::Kind;
  const std::string q(kQuote);
  const std::string keep = composition("KEEP", q, "3", "2 + 1");
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> replies;
    Kind kind;
    std::string detail;  // the answer when composed, the reason when rejected
  };
  // Agreement is on the written form, not on the arithmetic. "2+1" confirms "2 + 1" and "three
  // people" confirms "Three  people", since spacing and case are ignored, but "1 + 2" fails
  // although the sum is also 3. The rejection text falls back in steps: the reply's reason, then a
  // sentence carrying its evidence claim, then a fixed sentence when both are empty.
  const std::vector<Case> cases = {
      {"spoken_total", {{"verify-passage-composition", composition("REJECT", "", "", "", "requested_total")}},
       Kind::spoken_total, ""},
      {"spoken_total_with_a_counterexample",
       {{"verify-passage-composition", composition("REJECT", "", "", "", "requested_total", "impossible", "four", "a total")}},
       Kind::rejected, "a total"},
      {"proposal_changes_the_quote",
       {{"verify-passage-composition", composition("KEEP", q + " now", "3", "2 + 1", "complete_components",
                                                   "impossible", "", "changed")}},
       Kind::rejected, "changed"},
      {"proposal_allows_another_answer",
       {{"verify-passage-composition", composition("KEEP", q, "3", "2 + 1", "complete_components", "possible", "4")}},
       Kind::rejected, "r"},
      {"confirmation_differs_only_in_spacing_and_case",
       {{"verify-passage-composition", composition("KEEP", q, "Three  people", "2 + 1")},
        {"verify-passage-composition-confirm", composition("KEEP", q, "three people", "2+1")}},
       Kind::composed, "Three people"},
      {"confirmation_reorders_the_terms",
       {{"verify-passage-composition", keep},
        {"verify-passage-composition-confirm", composition("KEEP", q, "3", "1 + 2", "complete_components",
                                                           "impossible", "", "")}},
       Kind::rejected, "The quantity counts analysts hired"},
      {"no_reason_and_no_claim",
       {{"verify-passage-composition", composition("REJECT", q, "", "", "other_total", "possible", "x", "", "")}},
       Kind::rejected, "The quantity-specific audit did not establish the requested predicate and population."},
      {"malformed_proposal_then_a_good_retry",
       {{"verify-passage-composition", "not json"}, {"verify-passage-composition-retry", keep},
        {"verify-passage-composition-confirm", keep}},
       Kind::composed, "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiscoverHistory history;
    RunContext run = history.new_run("How many analysts are we hiring?");
    auto model = std::make_shared<ScriptedStageModel>();
    testing::attach(run, model);
    // Replies are filed by stage label, and a retry has a label of its own. In the malformed case
    // "not json" uses up the proposal, the retry supplies it, and the confirmation then runs as
    // usual.
    for (const auto& [label, reply] : c.replies) model->reply(label, reply);
    const auto outcome = verify_passage_composition(run, "We are hiring [ANSWER] analysts.", "analysts  hired", kQuote,
                                                    "[E1] Priya: We hire two analysts for risk and one for support.");
    EXPECT_EQ(outcome.kind, c.kind);
    // A spoken_total outcome takes the second branch, so its empty detail requires that no reason
    // is given.
    EXPECT_EQ(c.kind == Kind::composed ? outcome.answer : outcome.reason, c.detail);
  }
  DiscoverHistory history;
  RunContext run = history.new_run("How many?");
  auto model = std::make_shared<ScriptedStageModel>();
  testing::attach(run, model);
  // A blank quote leaves nothing to compose from, so the outcome is unavailable rather than
  // rejected, and the empty request list shows that this is decided before the model is asked.
  EXPECT_EQ(verify_passage_composition(run, "t", "r", "  ", "p").kind, Kind::unavailable);
  EXPECT_TRUE(model->requests().empty());
}

TEST(SpeakerBoundSpans, MembersAreBoundToOneUtteranceOfTheRequestedSpeaker) {
  DiscoverHistory history;
  RunContext run = history.new_run("What did Priya say about the launch?");
  run.question = "What did Priya say about the launch?";
  auto model = std::make_shared<ScriptedStageModel>();
  testing::attach(run, model);
  ResearchBranch branch;
  branch.label = "What Priya said";
  run.branches.push_back(branch);
  // The anchor is filed under branch index 0, the index that work.branch selects below; the two
  // must match for the check to find its speaker.
  run.contracts.speaker_anchors[0] = "Priya";
  // Both passages need their recording noted and their evidence entry restored under the same key,
  // because the candidates below refer to them by key alone.
  for (const auto& [key, passage] : {std::pair{"E1", history.passage("kickoff")}, {"E2", history.passage("untitled")}}) {
    run.note_passage_recording(key, passage);
    run.evidence.restore(EvidenceEntry{key, passage});
  }
  // The scripted verdicts meet the E1 candidates in order, so reordering either list changes the
  // result. The first names its utterance in lower case, "s4", and still matches S4. The second
  // rejects yet names S2, which is not a usable verdict, so the retry repeats the rejection with
  // an empty span_id.
  model->reply("verify-speaker-bound-span", R"({"decision":"KEEP","span_id":"s4","reason":"r"})", 1);
  model->reply("verify-speaker-bound-span", R"({"decision":"REJECT","span_id":"S2","reason":"r"})", 1);
  model->reply("verify-speaker-bound-span-retry", R"({"decision":"REJECT","span_id":"","reason":"r"})", 1);
  model->reply("verify-speaker-bound-span", R"({"decision":"KEEP","span_id":"S3","reason":"r"})", 1);
  model->reply("verify-speaker-binding", "B");

  ExhaustiveWork work;
  work.branch = 0;
  const std::string crossing = "March 3rd. That gives the suppliers two weeks. The ingredient budget";
  // Three candidates share passage E1 and one comes from E2. No span verdict is scripted for E2,
  // which is settled without one.
  work.accepted = {{"E1", crossing, "a"},
                   {"E1", "suppliers two weeks. The ingredient", "b"},
                   {"E1", "The ingredient budget is 40k", "c"},
                   {"E2", "order more flour", "d"}};
  check_speaker_bound_spans(run, work);
  // The first is Priya's own utterance S4 and keeps its quote; S1 (no speaker) is never offered.
  EXPECT_EQ(work.accepted, (std::vector<ExhaustiveCandidate>{{"E1", crossing, "a"}}));
  // The set holds passage keys, not candidates: E1 is listed here for its dropped members while
  // another E1 member stays accepted. A key in this set does not mean that the whole passage was
  // lost.
  EXPECT_EQ(work.speaker_rejected, (std::set<std::string>{"E1"}));
  EXPECT_EQ(work.speaker_unavailable, (std::set<std::string>{"E2"}));  // its passage names no speaker
  EXPECT_FALSE(work.member_set_settled);
  EXPECT_EQ(run.verification.speaker_counts[0], (SpeakerCounts{2, 2, 1}));
  // The roster is read from the text sent to the model, which shows the numbering the span_id
  // replies refer to. S1 is left out without renumbering, so the first utterance offered is S2.
  const std::string roster = model->requests().front().request.user;
  EXPECT_NE(roster.find("[S2] Priya: We moved the launch"), std::string::npos) << roster;
  EXPECT_EQ(roster.find("[S1]"), std::string::npos);

  // Again: the chosen utterance and the no-single-utterance mark are cached; the unavailable one is not.
  const auto asked = model->requests().size();
  // A new work object on the same run shows that the cached verdicts outlive a single
  // ExhaustiveWork.
  ExhaustiveWork again;
  again.branch = 0;
  again.accepted = {{"E1", crossing, "a"}, {"E1", "suppliers two weeks. The ingredient", "b"}};
  check_speaker_bound_spans(run, again);
  // An unchanged request count proves that both verdicts came from the cache. The cached rejection
  // still has its full effect: the second candidate is dropped again and its reason reaches
  // status_override.
  EXPECT_EQ(model->requests().size(), asked);
  EXPECT_EQ(again.accepted.size(), 1u);
  EXPECT_EQ(again.status_override, std::string(exhaustive_texts::kSpeakerNoSingleUtterance));
}

}  // namespace
}  // namespace corvalune::discover
