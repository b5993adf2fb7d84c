// The answer-span review through the scripted model: one case table over its stages (extraction, the
// independent reviewer, the claim-role and entailment audits, the literal repair and the speaker binding),
// each case a branch with the kitchen's budget passages, the model's replies by stage, and how the branch
// ends.

#include <gtest/gtest.h>

#include <functional>

#include "discover/run/dropped_passages.h"
#include "discover/run/run_context.h"
#include "discover/verification/span_review.h"
#include "support/discover_kit.h"

namespace corvalune::discover {
namespace {

using testing::DiscoverHistory;
using testing::ScriptedStageModel;

// An exact piece of utterance b1 in E1, shorter than its sentence. The stored relation below
// quotes the same text, and the accepted cases have to end on this very string.
constexpr std::string_view kQuote = "the ingredient budget is now 52k";

// The branch starts as missing, so a supported status at the end must come from the review. The
// passages are cut to b1 and b2 for E1 and k3 for E2, short enough for the dialogue reads tested
// last. As run is built from history, history has to be declared before it.
struct Reviewing {
  Reviewing() {
    testing::attach(run, model);
    ResearchBranch branch;
    branch.label = "budget";
    branch.requirement = "The current ingredient budget";
    branch.queries = {"ingredient budget"};
    branch.status = BranchStatus::missing;
    run.branches.push_back(branch);
    run.contracts.answer_kinds[0] = "price";
    run.contracts.claim_templates[0] = "The ingredient budget is [ANSWER].";
    run.evidence.restore({"E1", history.passage("budget", {"b1", "b2"})});
    run.evidence.restore({"E2", history.passage("kickoff", {"k3"})});
    // The final verification stands on a stored direct support of the quote.
    ClaimEvidenceRelationView relation;
    relation.evidence = {"E1"};
    relation.relation = ClaimRelation::support;
    relation.quote = std::string(kQuote);
    relation.relationship = "direct";
    relation.reason = "It states the budget.";
    run.contracts.claim_relations[0] = {relation};
  }
  DiscoverHistory history;
  RunContext run = history.new_run("What is the ingredient budget now?");
  std::shared_ptr<ScriptedStageModel> model = std::make_shared<ScriptedStageModel>();
};

// Scripts an extraction reply. required_kind is fixed at price, so quote_kind alone decides
// whether the reply disagrees with itself about the kind. As in the two helpers below, the text is
// pasted in unescaped and must not contain double quotes or backslashes.
std::string verify(std::string_view verdict, std::string_view quote, std::string_view quote_kind = "price",
                   std::string_view reason = "r") {
  return R"({"verdict":")" + std::string(verdict) + R"(","required_kind":"price","quote_kind":")" +
         std::string(quote_kind) + R"(","quote":")" + std::string(quote) + R"(","reason":")" + std::string(reason) +
         R"("})";
}
std::string decision(std::string_view word, std::string_view quote) {
  return R"({"decision":")" + std::string(word) + R"(","quote":")" + std::string(quote) + R"(","reason":"r"})";
}
// Keeps the audit's fields consistent with its word: KEEP comes with direct and impossible,
// another word with related and possible. A rejection with an empty quote is therefore a usable
// verdict, not a contradictory one.
std::string audit(std::string_view word, std::string_view quote, std::string_view kind = "price") {
  const bool keep = word == "KEEP";
  return R"({"decision":")" + std::string(word) + R"(","quote":")" + std::string(quote) +
         R"(","quote_claim":"c","relationship":")" + (keep ? "direct" : "related") + R"(","counterfactual":")" +
         (keep ? "impossible" : "possible") + R"(","quote_kind":")" + std::string(kind) +
         R"(","reason":"The words only hint at it."})";
}

// Each case scripts replies by stage label and checks the state the branch is left in. The plain
// path is extraction (verify), the reviewer (verify-answer-span) and an audit. verify-review is
// the second read after a failed attempt, and the literal repair follows when both reads gave text
// that is not in the passages.
TEST(AnswerSpanReview, StagesAcceptRepairAndReject) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> replies;
    std::function<void(RunContext&)> setup;
    BranchStatus status;
    std::optional<std::string> reason;           // the branch's reason afterwards, when it matters
    std::optional<std::string> verified;         // the verified quote of an accepted branch
    std::vector<std::string> never_called = {};  // stage labels that must not run
  };
  const auto nothing = [](RunContext&) {};
  const Case cases[] = {
      {"extraction, reviewer and audit keep the literal quote",
       {{"verify", verify("MATCH", kQuote)}, {"verify-answer-span", decision("KEEP", kQuote)},
        {"verify-answer-span-conflict", audit("KEEP", kQuote)}},
       nothing, BranchStatus::supported, std::nullopt, std::string(kQuote), {"verify-review"}},
      {"the reviewer replaces a bare value with its sentence",
       {{"verify", verify("MATCH", "52k")}, {"verify-answer-span", decision("REPLACE", kQuote)},
        {"verify-answer-span-conflict", audit("KEEP", kQuote)}},
       nothing, BranchStatus::supported, std::nullopt, std::string(kQuote)},
      {"a value that is only implied is rejected by the audit and by the second read",
       {{"verify", verify("MATCH", "Prices went up")}, {"verify-answer-span", decision("KEEP", "Prices went up")},
        {"verify-answer-span-conflict", audit("REJECT", "")},
        {"verify-review", verify("EMPTY", "", "none", "Nothing states the budget.")}},
       nothing, BranchStatus::missing, std::string("Nothing states the budget."), std::nullopt},
      {"a span that states the value for another speaker",
       {{"verify", verify("MATCH", kQuote)}, {"verify-answer-span", decision("KEEP", kQuote)},
        {"verify-answer-span-conflict", audit("KEEP", kQuote)}, {"verify-speaker-binding", "B"}},
       [](RunContext& run) { run.contracts.speaker_anchors[0] = "Tomás"; }, BranchStatus::partial,
       std::string("The passage was found, but it could not be attributed to the requested speaker."),
       std::nullopt},
      {"a copied duration on a price branch breaks the frozen kind",
       {{"verify", verify("MATCH", kQuote, "duration")}, {"verify-review", verify("MATCH", kQuote, "duration")}},
       nothing, BranchStatus::missing,
       std::string("The evidence-blind contract requires price, but the copied span was independently classified "
                   "as duration."),
       std::nullopt, {"verify-answer-span"}},
      {"a claim-role rejection of a price ends the attempts",
       {{"verify", verify("MATCH", kQuote)}, {"verify-answer-span", decision("KEEP", kQuote)},
        {"verify-claim-role",
         R"({"decision":"REJECT","quote":"","quote_claim":"","relationship":"related","counterfactual":"possible","temporal_fit":"not_temporal","reason":"It is last quarter's budget."})"}},
       [](RunContext& run) { run.branch_claim_acts[0] = ClaimAct::quantity_or_attribute; }, BranchStatus::missing,
       std::string("It is last quarter's budget."), std::nullopt, {"verify-review", "verify-answer-span-conflict"}},
      {"an extraction verdict outside its words is asked again, then nothing is accepted",
       {{"verify", verify("PERHAPS", kQuote)}, {"verify-review", verify("PERHAPS", kQuote)}},
       nothing, BranchStatus::missing,
       std::string("The evidence verifier failed twice to produce a literal answer span."), std::nullopt,
       {"verify-answer-span", "verify-literal-repair"}},
      {"a paraphrase is repaired to a literal span",
       {{"verify", verify("MATCH", "the budget is 52 thousand")},
        {"verify-review", verify("MATCH", "the budget is 52 thousand")},
        {"verify-literal-repair", decision("REPLACE", kQuote)},
        {"verify-literal-repair-conflict", audit("KEEP", kQuote)}},
       nothing, BranchStatus::supported, std::nullopt, std::string(kQuote)},
      {"a repair that would change the value's kind is refused",
       {{"verify", verify("MATCH", "the budget is 52 thousand")},
        {"verify-review", verify("MATCH", "the budget is 52 thousand")},
        {"verify-literal-repair", decision("REPLACE", "if we drop the saffron dish")},
        {"verify-literal-repair-conflict", audit("KEEP", "if we drop the saffron dish", "duration")}},
       nothing, BranchStatus::missing, std::string("The repaired span is duration, not the frozen price value."),
       std::nullopt},
      {"a repaired quote that runs across two utterances is no literal span",
       {{"verify", verify("MATCH", "the budget is 52 thousand")},
        {"verify-review", verify("MATCH", "the budget is 52 thousand")},
        {"verify-literal-repair", decision("REPLACE", "instead of 40k. I can live with 52k")},
        {"verify-literal-repair-conflict", audit("KEEP", "instead of 40k. I can live with 52k")}},
       nothing, BranchStatus::missing,
       std::string("The evidence verifier failed twice to produce a literal answer span."), std::nullopt,
       {"verify-literal-repair-conflict"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reviewing f;
    c.setup(f.run);
    for (const auto& [label, text] : c.replies) f.model->reply(label, text);
    const std::vector<std::string> keys = {"E1", "E2"};
    // A refused quote is still a successful review; the refusal is read from the branch. An error
    // result means that the review itself could not be carried out, as with a failed read.
    ASSERT_TRUE(review_answer_span(f.run, 0, keys));
    const auto& branch = f.run.branches[0];
    EXPECT_EQ(branch.status, c.status);
    if (c.reason) {
      EXPECT_EQ(branch.status_reason.value_or(""), *c.reason);
    }
    if (c.verified) {
      EXPECT_EQ(f.run.contracts.verified_quotes[0], *c.verified);
      // Both keys were offered, and the accepted branch keeps the one whose passage contains the
      // quote.
      EXPECT_EQ(branch.evidence_keys, std::vector<std::string>{"E1"});
    } else {
      EXPECT_FALSE(f.run.contracts.verified_quotes.contains(0));
    }
    const auto labels = f.model->labels();
    // The comparison is on the whole label, so a call to verify-answer-span-conflict does not
    // count as verify-answer-span.
    for (const auto& label : c.never_called)
      EXPECT_EQ(std::count(labels.begin(), labels.end(), label), 0) << label;
  }
}

// The binding reply adds wording after the letter, and the leading B still counts. The audit kept
// the quote, so the rejection is down to the speaker alone, and it must leave no evidence key on
// the branch.
TEST(AnswerSpanReview, ASpeakerBoundRejectionRecordsItsCode) {
  Reviewing f;
  f.run.contracts.speaker_anchors[0] = "Tomás";
  f.model->reply("verify", verify("MATCH", kQuote))
      .reply("verify-answer-span", decision("KEEP", kQuote))
      .reply("verify-answer-span-conflict", audit("KEEP", kQuote))
      .reply("verify-speaker-binding", "B = attributed to a different speaker");
  const std::vector<std::string> keys = {"E1", "E2"};
  ASSERT_TRUE(review_answer_span(f.run, 0, keys));
  // There is a single entry, for E1, although E2 was offered too: the code goes to the passage
  // that held the quote.
  EXPECT_EQ(dropped_outcome_codes(f.run, 0), (std::vector<std::pair<std::string, int>>{{"E1", 11}}));
  EXPECT_EQ(f.run.verification.speaker_counts[0].rejections, 1u);
  EXPECT_TRUE(f.run.branches[0].evidence_keys.empty());
}

// Neither run may reach the model. A branch without a requirement comes back untouched, still
// supported.
TEST(AnswerSpanReview, NothingToReview) {
  Reviewing f;
  f.run.branches[0].requirement.reset();
  f.run.branches[0].status = BranchStatus::supported;
  f.run.branches[0].evidence_keys = {"E1"};
  ASSERT_TRUE(review_answer_span(f.run, 0, std::vector<std::string>{"E1"}));
  EXPECT_EQ(f.run.branches[0].status, BranchStatus::supported);

  // A missing branch given only unknown keys, in the unmet set with accepted keys, fails again.
  Reviewing g;
  // E9 names no stored passage, so there is nothing new to read. The branch is already among the
  // unmet requirements, and its accepted key E2 does not rescue it: the reason says that the
  // earlier verification stands.
  g.run.verification.unmet_requirements.insert(0);
  g.run.branches[0].evidence_keys = {"E2"};
  ASSERT_TRUE(review_answer_span(g.run, 0, std::vector<std::string>{"E9"}));
  EXPECT_EQ(g.run.branches[0].status_reason.value_or(""),
            "New evidence did not positively overturn the earlier verification.");
  EXPECT_TRUE(f.model->requests().empty());
  EXPECT_TRUE(g.model->requests().empty());
}

// Which branches are reviewed with the dialogue around their short passages, and around which
// utterances: at most two, from passages of at most three utterances. A failed read ends the review with
// its error before any model call; an utterance no longer stored is passed over.
TEST(AnswerSpanReview, ScalarAndStateBranchesReadTheDialogueAroundShortPassages) {
  using Anchors = std::vector<std::string>;
  // The two contracts differ in their state alone. For a person answer, "agreed" turns the
  // dialogue reads on and "unresolved" leaves them off.
  const StateContract agreed{"agreed", "", "unspecified", "", "statement"};
  const StateContract open_state{"unresolved", "", "unspecified", "", "statement"};
  struct Case {
    std::string name;
    std::function<void(Reviewing&)> setup;
    Anchors anchors;
  };
  // In the first case E1 supplies b1 and b2, which fills the limit of two, so k3 of E2 is not
  // requested. In the last case the full kickoff passage is too long and is skipped, and b3 comes
  // from E2. The list and recording cases turn the reads off although the kind is still price.
  const Case cases[] = {
      {"a price from the transcript", [](Reviewing&) {}, {"b1", "b2"}},
      {"a list branch", [](Reviewing& f) { f.run.branches[0].coverage_all = true; }, {}},
      {"an answer from recording facts", [](Reviewing& f) { f.run.branches[0].answer_from_recording = true; }, {}},
      {"a person", [](Reviewing& f) { f.run.contracts.answer_kinds[0] = "person"; }, {}},
      {"a person whose agreement the contract asks for",
       [&](Reviewing& f) {
         f.run.contracts.answer_kinds[0] = "person";
         f.run.contracts.state_contracts[0] = agreed;
       },
       {"b1", "b2"}},
      {"a person under an unresolved contract",
       [&](Reviewing& f) {
         f.run.contracts.answer_kinds[0] = "person";
         f.run.contracts.state_contracts[0] = open_state;
       },
       {}},
      {"a long passage first",
       [](Reviewing& f) {
         // Empties the evidence first so that E1 and E2 refer to the new passages, not to the
         // short ones from the constructor.
         f.run.evidence = {};
         f.run.evidence.restore({"E1", f.history.passage("kickoff")});
         f.run.evidence.restore({"E2", f.history.passage("budget", {"b3"})});
       },
       {"b3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reviewing f;
    c.setup(f);
    Anchors asked;
    // Stands in for the store read and records each requested utterance in order. Its success with
    // an empty optional means the utterance is no longer stored, so the review goes on without
    // added dialogue. No model replies are scripted, because the test looks at which utterances
    // are requested, not at the verdict.
    f.run.dialogue_excerpt = [&](store::StoreHandle&, std::int64_t, std::string_view stable_id)
        -> Result<std::optional<EvidencePassage>> {
      asked.emplace_back(stable_id);
      return std::optional<EvidencePassage>();
    };
    ASSERT_TRUE(review_answer_span(f.run, 0, std::vector<std::string>{"E1", "E2"}));
    EXPECT_EQ(asked, c.anchors);
  }

  // Here the read itself fails, unlike the empty result above. The error text must come through
  // unchanged, and the branch keeps the missing status it started with.
  Reviewing failing;
  failing.run.dialogue_excerpt = [](store::StoreHandle&, std::int64_t, std::string_view)
      -> Result<std::optional<EvidencePassage>> { return fail(uncoded, std::string("database is locked")); };
  const auto failed = review_answer_span(failing.run, 0, std::vector<std::string>{"E1", "E2"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "database is locked");
  EXPECT_TRUE(failing.model->requests().empty());
  EXPECT_EQ(failing.run.branches[0].status, BranchStatus::missing);
}

}  // namespace
}  // namespace corvalune::discover
