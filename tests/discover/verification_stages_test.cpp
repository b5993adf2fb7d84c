// The verification stages one by one through the scripted stage model: the scalar value role (the host
// cuts the span, the model only points), subject anchors and the contextual referent, and the fact
// correspondence check whose verdict the host derives from re-grounded checks.

#include <gtest/gtest.h>

#include "base/environment.h"
#include "discover/verification/claim_stages.h"
#include "discover/dialogue_fixture.h"
#include "discover/dialogue_graph/correspondence.h"
#include "discover/dialogue_graph/correspondence_texts.h"
#include "discover/run/run_context.h"
#include "discover/verification/scalar_role.h"
#include "discover/verification/subject_anchors.h"
#include "discover/verification/verification_texts.h"

namespace corvalune::discover {
namespace {

using testing::DiscoverHistory;
using testing::ScriptedStageModel;
namespace dg = dialogue_graph;
namespace vt = verification_texts;

// A run wired to a scripted model, which supplies replies by stage label and records the requests.
// history is declared before run because run's initialiser calls it, and members are built in
// declaration order. The constructor body attaches the model once all three exist.
struct StageFixture {
  StageFixture() {
    testing::attach(run, model);
    run.question = "What is the ingredient budget now?";
  }
  DiscoverHistory history;
  RunContext run = history.new_run("What is the ingredient budget now?");
  std::shared_ptr<ScriptedStageModel> model = std::make_shared<ScriptedStageModel>();
};

// Words are counted from 1 and both ends are included. A sign, a thousands comma and a decimal
// point stay inside their word, so "-5" is word 4 and "3.5" is word 5. Index 0, a reversed range
// and an end past the last word give no span.
TEST(ScalarRole, HostCutsTheSpan) {
  EXPECT_EQ(cut_scalar_span("the limit is -5 degrees", 4, 4), "-5");
  EXPECT_EQ(cut_scalar_span("the limit is -5 degrees", 5, 5), "degrees");
  EXPECT_EQ(cut_scalar_span("about 1,200 people or 3.5 teams", 2, 3), "1,200 people");
  EXPECT_EQ(cut_scalar_span("about 1,200 people or 3.5 teams", 5, 5), "3.5");
  EXPECT_FALSE(cut_scalar_span("the limit is -5 degrees", 0, 0));
  EXPECT_FALSE(cut_scalar_span("the limit is -5 degrees", 3, 2));
  EXPECT_FALSE(cut_scalar_span("the limit is -5 degrees", 5, 6));
}

// Each case gives a source quote, the scripted replies by stage label, the expected outcome and
// the number of model requests. The number shows where the path stopped: 0 before the span stage,
// 1 after a bad span, 2 after an accepted role, 3 after two failed role attempts.
TEST(ScalarRole, StagesAndTheirRefusals) {
  struct Case {
    std::string quote;
    std::vector<std::pair<std::string, std::string>> replies;
    ScalarRoleOutcome outcome;
    std::size_t calls;
  };
  // In "budget 52k" word 2 is "52k", so this reply selects the value.
  const std::string span = R"({"first_word":2,"last_word":2})";
  const std::string support = R"({"meaning":"m","reason":"r","verdict":"support"})";
  const std::string refute = R"({"meaning":"m","reason":"r","verdict":"refute"})";
  // These two strings sit on either side of the word limit. With 257 words the quote is refused
  // before the model is asked; with 256 the span stage runs, and fails here only because the
  // scripted first word is 0.
  std::string long_quote;
  for (int i = 0; i < 257; ++i) long_quote += "w ";
  std::string longest;
  for (int i = 0; i < 256; ++i) longest += "w ";
  // A span that cannot be cut is not asked for again, while the role stage gets a second attempt.
  // The verdict is compared with its case, so "Support" counts as a failure just like a refute.
  const Case cases[] = {
      {"?! --", {}, {false, std::string(vt::kNoBoundedSpan)}, 0},
      {long_quote, {}, {false, std::string(vt::kNoBoundedSpan)}, 0},
      {longest, {{"select-scalar-source-span", R"({"first_word":0,"last_word":0})"}},
       {false, std::string(vt::kSpanNotSelected)}, 1},
      {"budget 52k", {{"select-scalar-source-span", R"({"first_word":3,"last_word":2})"}},
       {false, std::string(vt::kSpanNotSelected)}, 1},
      {"budget 52k", {{"select-scalar-source-span", span}, {"verify-scalar-fixed-value-role", support}}, {true, ""}, 2},
      {"budget 52k",
       {{"select-scalar-source-span", span}, {"verify-scalar-fixed-value-role", refute}},
       {false, std::string(vt::kValueRoleUnresolved)},
       3},
      {"budget 52k",
       {{"select-scalar-source-span", span},
        {"verify-scalar-fixed-value-role", R"({"meaning":"m","reason":"r","verdict":"Support"})"}},
       {false, std::string(vt::kValueRoleUnresolved)},
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quote.substr(0, 20));
    StageFixture f;
    for (const auto& [label, text] : c.replies) f.model->reply(label, text);
    EXPECT_EQ(verify_scalar_value_role(f.run, "The  budget\namount", "The budget is [ANSWER].", std::nullopt,
                                       c.quote, "The budget is 52k."),
              c.outcome);
    // The outcome alone cannot tell a refusal before the model call from one after it, nor show
    // that the role stage was retried.
    EXPECT_EQ(f.model->requests().size(), c.calls);
  }
  // A refute and then a support: accepted on the second role attempt; an absent kind reads as other.
  StageFixture f;
  // The count of 1 limits the refute to the first role attempt, so the support scripted next
  // answers the second.
  f.model->reply("select-scalar-source-span", span).reply("verify-scalar-fixed-value-role", refute, 1);
  f.model->reply("verify-scalar-fixed-value-role", support);
  EXPECT_TRUE(verify_scalar_value_role(f.run, "req", "t", std::nullopt, "budget 52k", "p").accepted);
  const auto requests = f.model->requests();
  EXPECT_NE(requests[0].request.user.find("Frozen answer kind: other\n"), std::string::npos);
  // The numbering shown to the model must match the 1-based counting of cut_scalar_span, or a
  // correct answer would cut the wrong word. The role stage then receives the text that the host
  // cut.
  EXPECT_NE(requests[0].request.user.find("\nNumbered candidate words:\n1: budget\n2: 52k"), std::string::npos);
  EXPECT_NE(requests[1].request.user.find("\nHost-selected source span: 52k"), std::string::npos);
}

// Three ways of tying a subject to its source: by the title, by words in the dialogue, and by
// shortened phrases looked up in the passage.
TEST(SubjectAnchors, TitlesDialoguesAndPhraseVariants) {
  StageFixture f;
  EXPECT_TRUE(title_binds_subject(f.run, "Kestrel weekly sync", "Kestrel"));
  EXPECT_FALSE(title_binds_subject(f.run, "Weekly sync", "Kestrel")) << "no search worker: no unspoken binding";
  f.run.verification.unindexed_terms = [](std::span<const std::string> terms) {
    return std::vector<std::string>(terms.begin(), terms.end());
  };
  // Every word of the subject must still be in the title, and "alpha" is not. The next title has
  // both words in another order, with one between them, and binds.
  EXPECT_TRUE(title_binds_subject(f.run, "Kestrel sync", "kestrel alpha") == false);
  EXPECT_TRUE(title_binds_subject(f.run, "Alpha and Kestrel sync", "Kestrel Alpha"));
  base::Environment environment;
  f.run.switches = Switches(environment);
  // The variable is set after Switches was built, so the expectation covers a value looked up when
  // the title is checked, not one stored at construction.
  environment.set("CORVALUNE_DISCOVER_UNSPOKEN_TITLE_BINDING", "false");
  EXPECT_FALSE(title_binds_subject(f.run, "Alpha and Kestrel sync", "Kestrel Alpha"));

  // The plural "Auswertungen" carries the singular referent, but "planning" does not carry "plan":
  // starting with the same letters is not enough.
  EXPECT_TRUE(dialogue_carries_referent("Wir haben die Auswertungen besprochen", "die Auswertung"));
  EXPECT_FALSE(dialogue_carries_referent("the planning is done", "plan"));

  std::vector<std::string> asked;
  // Records each phrase that reaches the lookup and accepts just one shortened form, so the order
  // of the variants and the effect of the cache can both be seen.
  f.run.verification.phrase_in_passage = [&](const EvidencePassage&, std::string_view phrase) {
    asked.emplace_back(phrase);
    return phrase == "Project Kestrel";
  };
  const auto passage = f.history.passage("kickoff");
  EXPECT_TRUE(passage_mentions_anchor(f.run, passage, "Project Kestrel Alpha", true));
  // The full phrase is tried first, then the phrase with its first, second and third word left out
  // in turn. The match comes on the fourth lookup.
  EXPECT_EQ(asked, (std::vector<std::string>{"Project Kestrel Alpha", "Kestrel Alpha", "Project Alpha",
                                             "Project Kestrel"}));
  // A single word has no shorter variant, so this adds one lookup and makes five. The next call,
  // with variants switched off, needs only the full phrase, whose negative answer is already
  // cached.
  EXPECT_FALSE(passage_mentions_anchor(f.run, passage, "Kestrel", true));
  EXPECT_FALSE(passage_mentions_anchor(f.run, passage, "Project Kestrel Alpha", false));
  EXPECT_EQ(asked.size(), 5u) << "answers are cached per passage and phrase";
}

// The referent stage has one retry under its own label. A decision is trimmed before it is
// compared, but punctuation is not removed: "SAME." fails and " same " passes. The reason is
// trimmed as well.
TEST(SubjectAnchors, ContextualReferentStage) {
  EvidenceClaimReply claim;
  claim.evidence_claim = "The sweep took 52k.";
  claim.subject = "the  sweep";
  claim.object_or_value = "52k";
  {
    StageFixture f;
    f.model->reply("verify-contextual-referent", R"({"decision":"SAME.","reason":"x"})");
    f.model->reply("verify-contextual-referent-retry", R"({"decision":" same ","reason":" Both name the sweep. "})");
    const auto decision = verify_contextual_referent(f.run, "the experiment", claim, "52k", "Priya: the sweep took 52k");
    EXPECT_EQ(decision, (ReferentDecision{ReferentTag::same, "Both name the sweep."}));
    const auto requests = f.model->requests();
    ASSERT_EQ(requests.size(), 2u);
    // The claim and the dialogue are lowercased, their spaces folded and the value cut out, so
    // "The sweep took 52k." becomes "the sweep took ." and the model judges the referent without
    // seeing the value.
    EXPECT_EQ(requests[0].request.user,
              "Frozen contextual referent: the experiment\nEvidence proposition subject: the sweep\nEvidence "
              "proposition with the proposed value removed: the sweep took .\n\nCanonical dialogue with the "
              "proposed value removed:\npriya: the sweep took");
    EXPECT_EQ(requests[1].request.user, requests[0].request.user + std::string(vt::kReferentRetryNote));
    EXPECT_EQ(requests[0].request.max_tokens, 128u);
  }
  StageFixture f;
  // With no reply scripted the stage yields a default-built decision instead of an error.
  EXPECT_EQ(verify_contextual_referent(f.run, "x", claim, "52k", "d"), ReferentDecision{});
}

// The budget check-in as a packet around "40k" (only its first turn holds it) with a statement exchange
// over its three turns.
struct CorrespondenceFixture : StageFixture {
  // The base constructor has already run, so history and run can be used here. The exchange names
  // its turns by the ids of the packet, and its session id is taken from the packet's first turn
  // so that the two agree.
  CorrespondenceFixture() {
    const dg::SourcePassage passages[] = {testing::fixture_passage(history, "budget", "E1")};
    packet = *dg::build_turn_packet(passages, "40k");
    exchange.text = "value: 40k";
    exchange.exchange_turn_ids = {"T1", "T2", "T3"};
    exchange.value_turn_ids = {"T1"};
    exchange.kind = "statement";
    exchange.candidate = "40k";
    exchange.session_id = packet.turns[0].session_id;
    context.question = run.question;
    context.contract = {"any", "", "unspecified", "", "unspecified"};
  }
  // Runs the check with the same message each time, so cases differ only in the scripted reply,
  // the anchor and the flag for an independent subject binding. An empty result means that no
  // attempt gave a usable reply.
  std::optional<ClaimAlignmentReply> check(std::optional<std::string> anchor = std::nullopt, bool same = false) {
    RunDialogue dialogue(run);
    return dg::check_fact_correspondence(dialogue, context, packet, "40k", exchange, "the message", same, anchor, 0);
  }
  dg::TurnPacket packet;
  dg::SupportingExchange exchange;
  dg::CorrespondenceContext context;
};

// Builds the reply by joining text, with nothing escaped. Both turn lists are inserted as raw JSON
// and must be complete arrays, while the other arguments go between quotes. The subject cites no
// turns, which the anchor test relies on, and the predicate cites T1.
std::string relation_reply(std::string relation, std::string correspondence_turns, std::string subject,
                           std::string predicate, std::string value, std::string value_turns = R"(["T1"])") {
  return R"({"correspondence":{"relation":")" + relation +
         R"(","source_property":"ingredient budget","requested_property":"current ingredient budget",)"
         R"("population":"the kitchen","turn_ids":)" +
         correspondence_turns + R"(},"subject":{"verdict":")" + subject +
         R"(","turn_ids":[],"reason":"s"},"predicate":{"verdict":")" + predicate +
         R"(","turn_ids":["T1"],"reason":"p"},"value":{"verdict":")" + value + R"(","turn_ids":)" + value_turns +
         R"(,"reason":"v"}})";
}

// The model's reply holds separate checks, and the decision is worked out from them. A reply that
// contradicts the packet or itself is refused and asked for once more; a consistent one is mapped
// to KEEP, UNRESOLVED or REJECT.
TEST(FactCorrespondence, HostDerivesTheVerdict) {
  struct Case {
    std::string name;
    std::string reply;
    std::optional<std::string> decision;  // none: both attempts fail
    std::string value_role;
  };
  // "40k" is only in T1, so citing T2 for the correspondence or for the value fails. "Equivalent"
  // with an unresolved predicate contradicts itself and is refused, while "different" with the
  // same predicate is consistent and lowers a supported value to "unstated". Five turn ids are too
  // many even when they repeat one turn.
  const Case cases[] = {
      {"all support, no anchor", relation_reply("direct", R"(["T1"])", "support", "support", "support"), "KEEP",
       "requested_slot"},
      {"direct without the candidate's turn", relation_reply("direct", R"(["T2"])", "support", "support", "support"),
       std::nullopt, ""},
      {"equivalent with an unresolved predicate",
       relation_reply("equivalent", R"(["T1"])", "support", "unresolved", "support"), std::nullopt, ""},
      {"different correspondence lowers the value",
       relation_reply("different", R"(["T1"])", "support", "unresolved", "support"), "UNRESOLVED", "unstated"},
      {"value cited in a turn without the candidate",
       relation_reply("direct", R"(["T1"])", "support", "support", "support", R"(["T2"])"), std::nullopt, ""},
      {"five turn ids", relation_reply("direct", R"(["T1"])", "support", "support", "support",
                                       R"(["T1","T1","T1","T1","T1"])"),
       std::nullopt, ""},
      {"refuted value", relation_reply("direct", R"(["T1"])", "support", "support", "refute"), "REJECT",
       "different_slot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CorrespondenceFixture f;
    f.model->reply("verify-dialogue-relation", c.reply);
    const auto verdict = f.check();
    ASSERT_EQ(verdict.has_value(), c.decision.has_value());
    // A usable reply ends the check after one request, even when the decision is REJECT; only a
    // refused reply leads to the second.
    EXPECT_EQ(f.model->requests().size(), c.decision ? 1u : 2u);
    if (!verdict) continue;
    EXPECT_EQ(verdict->decision, *c.decision);
    EXPECT_EQ(verdict->value_role, c.value_role);
    // Without an anchor the subject alignment is not applicable, whatever subject verdict the
    // reply gave.
    EXPECT_EQ(verdict->subject_alignment, "not_applicable");
    if (*c.decision == "KEEP") {
      EXPECT_EQ(verdict->relationship, "entailed");
      EXPECT_EQ(verdict->counterfactual, "impossible");
      EXPECT_EQ(verdict->reason, "subject: s; predicate: p; value: v");
    }
  }
  // The retry carries its note; the instruction takes the time replacement for a fact period.
  CorrespondenceFixture f;
  // Nothing is scripted, so both attempts fail and both requests can be compared.
  f.check();
  const auto requests = f.model->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].request.user,
            "the message\n" + std::string(dg::correspondence_texts::kCorrespondenceRetryNote));
  // The sizes pin the assembled instruction. The flag adds 951 bytes (4572 to 5523, and 5003 to
  // 5954) and the fact period adds 431 (4572 to 5003, and 5523 to 5954), so the two parts are
  // independent. Any edit to the instruction texts that changes their length must update these
  // numbers.
  EXPECT_EQ(requests[0].request.system.size(), 4572u);
  EXPECT_EQ(dg::correspondence_instruction(true, {}).size(), 5523u);
  const dg::StateContract period{"factual", "", "historical", "last quarter", "fact"};
  EXPECT_EQ(dg::correspondence_instruction(false, period).size(), 5003u);
  EXPECT_EQ(dg::correspondence_instruction(true, period).size(), 5954u);
}

TEST(FactCorrespondence, SubjectAnchorAndQuestionOnlyBasis) {
  {
    CorrespondenceFixture f;
    f.model->reply("verify-dialogue-relation", relation_reply("direct", R"(["T1"])", "support", "support", "support"));
    // The subject verdict is support but its list of turns is empty, so no cited source names the
    // anchor and the reply is refused.
    EXPECT_FALSE(f.check("Malik")) << "subject support without a source naming the anchor";
  }
  {
    CorrespondenceFixture f;
    f.model->reply("verify-dialogue-relation",
                   relation_reply("direct", R"(["T1"])", "unresolved", "support", "support"));
    const auto verdict = f.check("Malik", true);
    ASSERT_TRUE(verdict);
    EXPECT_EQ(verdict->decision, "KEEP") << "the independent binding turns an unresolved subject into support";
    EXPECT_EQ(verdict->subject_alignment, "same");
  }
  // Runs a question-only exchange, which takes two stages: the first asks for the part of the
  // question that requests an utterance, the second for the relation. The question is set in both
  // run and context, because the fixture copied it when it was constructed.
  const auto question_only = [](std::string basis, std::string request) {
    CorrespondenceFixture f;
    f.run.question = "What did Priya ask about the budget?";
    f.context.question = f.run.question;
    f.exchange.kind = "question_only";
    f.model->reply("verify-dialogue-question-request", R"({"utterance_request_span":")" + request + R"("})");
    auto reply = relation_reply("direct", R"(["T1"])", "support", "support", "support");
    // Position 1 is just after the opening brace, so the text inserted must end with a comma and
    // relation_reply must keep starting with "{".
    reply.insert(1, R"("answer_basis":")" + basis + R"(","utterance_request_span":"",)");
    f.model->reply("verify-dialogue-question-relation", reply);
    auto verdict = f.check();
    EXPECT_EQ(f.model->labels().front(), "verify-dialogue-question-request");
    return verdict;
  };
  const auto reported = question_only("report_utterance", "What did Priya ask");
  ASSERT_TRUE(reported);
  EXPECT_EQ(reported->decision, "KEEP");
  // The checks are the same as in the kept case and only the basis differs. A question does not
  // prove what it presupposes, so the predicate falls to "unstated" and the note is added to the
  // reason.
  const auto established = question_only("establish_fact", "What did Priya ask");
  ASSERT_TRUE(established);
  EXPECT_EQ(established->decision, "UNRESOLVED");
  EXPECT_EQ(established->predicate_alignment, "unstated");
  EXPECT_NE(established->reason.find("; A question-only source does not establish its premise"), std::string::npos);
  // The basis is the one that was kept above; only the request span has changed, to words that the
  // question does not contain.
  const auto invented = question_only("report_utterance", "What did Tomás say");
  ASSERT_TRUE(invented);
  EXPECT_EQ(invented->decision, "UNRESOLVED") << "a request span not in the question forces establish_fact";
}

}  // namespace
}  // namespace corvalune::discover
