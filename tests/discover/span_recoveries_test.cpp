// The answer-span recoveries one by one through the scripted model: the closed menu of host-cut spans,
// the subject identity of a repaired quote, the direct scalar recovery, and the speaker action check.

#include <gtest/gtest.h>

#include "discover/run/run_context.h"
#include "discover/verification/span_recoveries.h"
#include "discover/verification/speaker_checks.h"
#include "support/discover_kit.h"

namespace corvalune::discover {
namespace {

using testing::DiscoverHistory;
using testing::ScriptedStageModel;

// Gives a test one price branch at index 0 and two restored passages, E1 with the budget talk and
// E2 with the finance review. The recoveries find the kind, anchors and claim act under that
// index, so a test sets those entries before it calls one.
struct Recovering {
  Recovering() {
    testing::attach(run, model);
    ResearchBranch branch;
    branch.label = "budget";
    branch.requirement = "The current ingredient budget";
    branch.queries = {"ingredient budget"};
    run.branches.push_back(branch);
    run.contracts.answer_kinds[0] = "price";
    run.evidence.restore({"E1", history.passage("budget")});
    run.evidence.restore({"E2", history.passage("finance")});
  }
  // Members are initialised in declaration order and run is built from history, so history has to
  // stay first. The constructor body runs after all three exist, which is what lets it attach the
  // model.
  DiscoverHistory history;
  RunContext run = history.new_run("What is the ingredient budget now?");
  std::shared_ptr<ScriptedStageModel> model = std::make_shared<ScriptedStageModel>();
};

constexpr std::string_view kKeepAudit =
    R"({"decision":"KEEP","quote":"{}","quote_claim":"c","relationship":"direct","counterfactual":"impossible","quote_kind":"{kind}","reason":"r"})";

// The quote goes in first, so a quote containing the text {kind} would receive the kind itself.
// Nothing is escaped: a double quote or backslash in an argument would alter or break the JSON.
std::string keep_audit(std::string_view quote, std::string_view kind = "price") {
  std::string text(kKeepAudit);
  text.replace(text.find("{}"), 2, quote);
  text.replace(text.find("{kind}"), 6, kind);
  return text;
}

TEST(AtomicSpan, OffersHostCutSpansInTurnsAndAuditsThePick) {
  Recovering f;
  // The id " s2 " has to be trimmed and case-folded to match S2. The audit's quote differs from
  // that span in case and by one extra space, and still counts as the same words.
  f.model->reply("verify-atomic-span-selection", R"({"decision":"KEEP","span_id":" s2 ","reason":"picked"})")
      .reply("verify-atomic-span-conflict", keep_audit("so the budget of 52K held,  with some room left."));
  // The excluded sentence is written with other spacing and capitals than the passage has, so
  // leaving it out depends on a normalised comparison.
  const std::vector<std::string> keys = {"E1", "E2"}, excluded = {"fine,  NO saffron."};
  const auto span = select_atomic_span(f.run, 0, keys, excluded);
  ASSERT_TRUE(span);
  EXPECT_EQ(span->keys, std::vector<std::string>{"E2"});
  // The result carries the host's own cut of the sentence, not the audit's respelling, and its
  // reason is the audit's "r" rather than the selection's "picked".
  EXPECT_EQ(span->quote, "So the budget of 52k held, with some room left.");
  EXPECT_EQ(span->reason, "r");
  const auto user = f.model->requests().front().request.user;
  // The best sentence of each passage first (the query's terms rank them), then the second of each; an
  // excluded sentence is never offered.
  EXPECT_NE(user.find("[S1] E1: Prices went up, so the ingredient budget is now 52k instead of 40k.\n"
                      "[S2] E2: So the budget of 52k held, with some room left.\n"
                      "[S3] E1: I can live with 52k if we drop the saffron dish.\n"
                      "[S4] E2: The quarter closed at 49.8k spent on ingredients.\n"
                      "[S5] E1: 52k it is.\n"),
            std::string::npos)
      << user;
  EXPECT_EQ(user.find("] E1: Fine"), std::string::npos);
}

// Separates a reply that is valid but negative from one that cannot be used. A well-formed REJECT
// ends after one selection call, while a contradictory or unknown answer is asked a second time
// before the recovery gives up. A failed audit does not reopen the selection, so its count stays
// at 1.
TEST(AtomicSpan, SelectionRepliesAndAudits) {
  struct Case {
    std::string name, selection, audit;
    bool selected;
    std::size_t calls;
  };
  const std::string span = "Prices went up, so the ingredient budget is now 52k instead of 40k.";
  const Case cases[] = {
      {"REJECT without a span declines at once", R"({"decision":"REJECT","span_id":""})", "", false, 1},
      {"REJECT naming a span is malformed", R"({"decision":"REJECT","span_id":"S1"})", "", false, 2},
      {"an unknown id is malformed", R"({"decision":"KEEP","span_id":"S01"})", "", false, 2},
      {"a decision outside its words is malformed", R"({"decision":"PICK","span_id":"S1"})", "", false, 2},
      {"an audit of another kind fails", R"({"decision":"KEEP","span_id":"S1"})", keep_audit(span, "duration"),
       false, 1},
      {"an audit quoting part of the span fails", R"({"decision":"KEEP","span_id":"S1"})", keep_audit("52k"), false,
       1},
      {"an audit of kind other passes", R"({"decision":"KEEP","span_id":"S1"})", keep_audit(span, "other"), true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recovering f;
    // Both labels get the same reply, so a malformed answer is still malformed on the retry and
    // the result has to be empty.
    f.model->reply("verify-atomic-span-selection", c.selection).reply("verify-atomic-span-selection-retry", c.selection);
    if (!c.audit.empty()) f.model->reply("verify-atomic-span-conflict", c.audit);
    const std::vector<std::string> keys = {"E1"};
    EXPECT_EQ(select_atomic_span(f.run, 0, keys, {}).has_value(), c.selected);
    const auto labels = f.model->labels();
    EXPECT_EQ(std::count_if(labels.begin(), labels.end(),
                            [](const std::string& l) { return l.starts_with("verify-atomic-span-selection"); }),
              c.calls);
  }
}

// A name in the quote or a name shared with the passage's speaker settles the identity without the
// model. For "Priya Shah" the shared word is enough, and the bound text is the speaker's shorter
// form. For a name in another script the model decides, and its word must be SAME in any letter
// case, with nothing added.
TEST(RepairIdentity, BindsOrRejectsTheRepairedQuote) {
  struct Case {
    std::string name, identity, quote;
    std::optional<std::string> reply;
    IdentityCheck expected;
    bool asked;
  };
  using CheckKind = IdentityCheck::Kind;
  const Case cases[] = {
      {"the quote names the identity", "Priya", "Priya said the budget is 52k", std::nullopt, {CheckKind::bound, "Priya"},
       false},
      {"the speaker shares a name with the identity", "Priya Shah", "the ingredient budget is now 52k", std::nullopt,
       {CheckKind::bound, "Priya"}, false},
      {"a different name is compared by the model", "Марина", "the ingredient budget is now 52k",
       R"({"decision":"Same","reason":"r"})", {CheckKind::bound, "Priya"}, true},
      {"SAME. is no SAME", "Марина", "the ingredient budget is now 52k", R"({"decision":"SAME.","reason":"no"})",
       {CheckKind::rejected, "no"}, true},
      {"no reply twice", "Марина", "the ingredient budget is now 52k", std::nullopt,
       {CheckKind::rejected, "The repaired quotation's subject identity could not be verified."}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recovering f;
    f.run.contracts.subject_anchors[0] = c.identity;
    if (c.reply) f.model->reply("verify-literal-repair-subject-identity", *c.reply);
    const std::vector<std::string> keys = {"E1"};
    // A rejection carries the model's own reason when a reply was read and a fixed sentence when
    // none came, so the whole IdentityCheck is compared, not just its kind.
    EXPECT_EQ(verify_literal_repair_identity(f.run, 0, c.quote, keys), c.expected);
    EXPECT_EQ(f.model->requests().empty(), !c.asked);
  }
}

TEST(DirectScalarRecovery, RefusesWithoutAnotherLiteralValue) {
  {
    Recovering f;  // not one of the five scalar kinds: no model call
    const std::vector<std::string> keys = {"E1"};
    EXPECT_FALSE(verify_direct_scalar_recovery(f.run, 0, "r", "t [ANSWER]", "cost", keys, {}, "52k it is", std::nullopt));
    EXPECT_TRUE(f.model->requests().empty());
  }
  struct Case {
    std::string name, selected, audit;
  };
  // Each case stops at a different gate: the rejected quote is recognised despite capitals and
  // spacing, the 60k sentence is not found in a passage, and the third quote is literal, from the
  // extra passage E2, but its audit says duration where price is needed.
  const Case cases[] = {
      {"the rejected quote again, spaced differently", R"({"quote":"FINE, no  saffron. 52k it is."})", ""},
      {"a quote that is not in the passages", R"({"quote":"The budget is 60k."})", ""},
      {"an audit of another kind", R"({"quote":"So the budget of 52k held, with some room left."})",
       keep_audit("So the budget of 52k held, with some room left.", "duration")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recovering f;
    f.model->reply("verify-direct-scalar-recovery-select", c.selected);
    if (!c.audit.empty()) f.model->reply("verify-direct-scalar-recovery-kind", c.audit);
    const std::vector<std::string> keys = {"E1"}, extra = {"E2"};
    EXPECT_FALSE(verify_direct_scalar_recovery(f.run, 0, "r", "t [ANSWER]", "price", keys, extra,
                                               "Fine, no saffron. 52k it is.", std::nullopt));
    // The rejected quote never reaches the model.
    const auto requests = f.model->requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().request.user.find("52k it is"), std::string::npos);
  }
}

TEST(SpeakerAction, OneShortUtteranceOfTheSpeakerPerformsTheAction) {
  Recovering f;
  f.run.branch_claim_acts[0] = ClaimAct::objection_or_pushback;
  f.run.contracts.speaker_anchors[0] = "Tomás";
  f.run.contracts.subject_anchors[0] = "Tomás";
  // b2 (Tomás, 11 words) is too long for an objection; only none of his short utterances remain.
  EXPECT_FALSE(verify_speaker_action(f.run, 0, std::vector<std::string>{"E1"}));
  EXPECT_TRUE(f.model->requests().empty());

  // In the finance review Tomás speaks twice; the first is accepted by both checks, the second refused.
  f.run.branch_claim_acts[0] = ClaimAct::proposal_or_recommendation;
  // The first utterance gets A and the next gets B, so one candidate remains. The lowercase "a" on
  // the value check shows that the letter is read in either case.
  f.model->reply("verify-speaker-action", "A", 1).reply("verify-speaker-action", "B")
      .reply("verify-speaker-action-value", "a");
  const auto outcome = verify_speaker_action(f.run, 0, std::vector<std::string>{"E2", "E2"});
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->key, "E2");
  EXPECT_EQ(outcome->text, "The quarter closed at 49.8k spent on ingredients.");
  // Asked once more, every answer comes from the run's cache.
  const auto asked = f.model->requests().size();
  // The call count is taken beforehand because an equal outcome alone would not tell a cached
  // answer from a repeated one.
  EXPECT_EQ(verify_speaker_action(f.run, 0, std::vector<std::string>{"E2"}), outcome);
  EXPECT_EQ(f.model->requests().size(), asked);
}

}  // namespace
}  // namespace corvalune::discover
