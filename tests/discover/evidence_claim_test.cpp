// The evidence-claim chain through verify_evidence_claim over the kit's history with the scripted stage
// model: one case table of quotations for the budget question (the literal span that states the frozen
// claim, a span about another subject, the older figure, the budget of another project, a quote that is
// not in its passage, a paraphrase the contract does not allow), with every request checked against a
// golden prompt file (tests/discover/rebaseline_evidence_claim.sh rewrites them); then the verdict cache,
// the learned claim and the saved claim relations.

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "discover/run/branch_record.h"
#include "discover/verification/claim_learning.h"
#include "discover/dialogue_fixture.h"
#include "discover/verification/evidence_claim.h"
#include "discover/run/run_context.h"
#include "discover/run/saved_readers.h"
#include "discover/verification/verification_texts.h"
#include "memory/proposal.h"
#include "memory/recall.h"
#include "support/golden.h"

namespace corvalune::discover {
namespace {

namespace fs = std::filesystem;
using testing::DiscoverHistory;
using testing::ScriptedStageModel;

// Each test builds a ChainFixture, scripts replies by stage label and sends a quotation through
// verify(), or calls the recording and learning functions directly. The chain runs on the
// fixture's one branch: a description of the quotation, then identity or alignment checks, and at
// the end an outcome and a relation kept under key 0 of the run's contracts. The relation list,
// the cache and the learned claims belong to the fixture, so a new fixture means a clean start.
// The case table feeds the golden test, and its first case also serves the cache test.
const fs::path kGolden = fs::path(CORVALUNE_DISCOVER_GOLDEN_DIR) / "evidence_claim";

// Builds the reply by joining strings without escaping, so the arguments must not contain quotes
// or backslashes. Timeframe and modality are always empty, which later leaves the learned claim
// without a status.
std::string description(std::string quote, std::string claim, std::string identity, std::string subject,
                        std::string predicate, std::string value, std::string precision = "exact") {
  return R"({"quote":")" + quote + R"(","evidence_claim":")" + claim + R"(","identity_evidence":")" + identity +
         R"(","subject":")" + subject + R"(","predicate":")" + predicate + R"(","object_or_value":")" + value +
         R"(","timeframe":"","modality":"","precision":")" + precision + R"("})";
}
// Like description(), this escapes nothing. The temporal fit is fixed to "not_temporal", so no
// case is decided by time.
std::string alignment(std::string decision, std::string relationship, std::string counterfactual,
                      std::string subject, std::string predicate, std::string value, std::string reason) {
  return R"({"decision":")" + decision + R"(","relationship":")" + relationship + R"(","counterfactual":")" +
         counterfactual + R"(","subject_alignment":")" + subject + R"(","predicate_alignment":")" + predicate +
         R"(","value_role":")" + value + R"(","temporal_fit":"not_temporal","reason":")" + reason + R"("})";
}
const std::string kKeep = alignment("KEEP", "direct", "impossible", "not_applicable", "same", "requested_slot",
                                    "The proposition states the current ingredient budget.");

// The run: one branch asking for the ingredient budget, the budget check-in as E1, the kickoff as E2 and
// a food-truck call (another project) as E3.
struct ChainFixture {
  ChainFixture() {
    // Binds the scripted model to the run; without it the stages would not reach the replies set
    // on `model`.
    testing::attach(run, model);
    run.question = "What is the ingredient budget now?";
    run.model_descriptor = {"ollama", "test-model"};
    run.memory_source_revision = testing::memory_revisions(history).source_revision;
    ResearchBranch branch;
    branch.label = "Current ingredient budget";
    branch.requirement = "The current ingredient budget amount";
    run.branches.push_back(branch);
    // Key 0 stands for the branch just added, the only one. verify() and the relation checks use
    // the same index.
    run.contracts.claim_templates[0] = kTemplate;
    run.contracts.answer_kinds[0] = "price";
    admit("E1", history.passage("budget"));
    admit("E2", history.passage("kickoff"));
    // The third recording is added by the fixture itself because it has to be about another
    // project that also has a budget.
    const auto truck = testing::add_recording(
        history, "Food truck planning", 1742500000,
        {{"t1", std::string("Malik"), 0, 5000, "The food truck project has its own budget of 12k."}});
    // The passage is put together by hand from the stored rows. Ids, times and word positions are
    // copied from them, so the passage agrees with the recording in the store.
    EvidencePassage passage;
    passage.chunk_id = "truck";
    passage.recording_id = truck.session_id;
    passage.started_at = truck.recorded_at;
    passage.title = truck.title;
    for (const auto& row : truck.rows)
      passage.rows.push_back({row.stable_id, row.source, row.speaker, row.start_ms, row.end_ms,
                              truck.recorded_at, row.text, row.word_start, row.word_end});
    admit("E3", passage);
  }
  void admit(std::string key, EvidencePassage passage) {
    // This has to come first: the next line moves both the key and the passage away, and there
    // would be nothing left to note.
    run.note_passage_recording(key, passage);
    run.evidence.restore(EvidenceEntry{std::move(key), std::move(passage)});
  }
  EvidenceClaimOutcome verify(std::vector<std::string> keys, std::string quotation,
                              std::optional<std::string> anchor = std::nullopt) {
    // Template and answer kind are read from the contracts at the time of the call, so a case's
    // setup can change them after the fixture is built.
    return verify_evidence_claim(run, 0, keys, run.contracts.claim_templates[0], quotation, "",
                                 run.contracts.answer_kinds[0], anchor);
  }

  // [ANSWER] marks the slot that the quotation's value has to fill; the rest of the sentence is
  // the frozen claim.
  static constexpr std::string_view kTemplate = "The current ingredient budget is [ANSWER].";
  // Must stay declared before `run`, which is created from it. Members are initialised in this
  // order and destroyed in reverse, so the history also outlives the run.
  DiscoverHistory history;
  RunContext run = history.new_run("What is the ingredient budget now?");
  std::shared_ptr<ScriptedStageModel> model = std::make_shared<ScriptedStageModel>();
};

struct ClaimCase {
  std::string name;
  std::vector<std::string> keys;
  std::string quotation;
  std::optional<std::string> anchor;
  // Pairs of stage label and reply text. A retry or review has a label of its own and needs its
  // own entry.
  std::vector<std::pair<std::string, std::string>> replies;
  ClaimOutcomeTag tag;
  std::string reason;               // the verdict record's reason, or the relation's when there is no record
  ClaimRelation relation;           // the branch's claim relation afterwards
  // May name stages that have no entry in `replies`. Those were asked and brought nothing usable,
  // and the case then shows how the chain goes on without them.
  std::vector<std::string> labels;  // the stages asked, in order
  // Runs on the finished fixture before any reply is scripted; left empty when the standard run
  // and its three passages are enough.
  std::function<void(ChainFixture&)> setup = {};
};

// The verified case must stay first, because the cache test takes it with front(). The fixture is
// not touched here, so the table can be built before any run exists.
std::vector<ClaimCase> cases() {
  // Serves both the first judgement and its review: the rejection stands only after the second
  // stage has said the same. The two dialogue-fact stages asked in between have no scripted reply
  // and do not change the result.
  const std::string old_figure = alignment("REJECT", "related", "possible", "not_applicable", "same",
                                           "different_slot", "40k is the budget before the price rise.");
  // Another project's budget says nothing against the claim, so the relation kept for this
  // rejection is neutral and not a refutation.
  const std::string other_project = alignment("REJECT", "different_actor", "possible", "not_applicable",
                                              "different", "different_slot", "12k is the food truck's budget.");
  // The value 52k is the right one here, and the case is still refused: the predicate "settles on"
  // does not say that the budget is now that amount.
  const std::string spending = alignment("REJECT", "related", "possible", "not_applicable", "different",
                                         "different_slot", "A budget holding is not an amount currently set.");
  // In the first row, word 6 of "the ingredient budget is now 52k" is 52k, so the selected words
  // are counted from 1. In the row whose quote is not in the passage both lists are empty, since
  // the chain has to stop before it asks anything.
  return {
      // The literal span that states the frozen claim: described, aligned, its value's role checked.
      {"literal_span_verified",
       {"E1"},
       "the ingredient budget is now 52k",
       std::nullopt,
       {{"verify-evidence-claim",
         description("the ingredient budget is now 52k", "The ingredient budget is now 52k, up from 40k.", "Priya",
                     "the ingredient budget", "is now", "52k")},
        {"verify-claim-alignment", kKeep},
        {"select-scalar-source-span", R"({"first_word":6,"last_word":6})"},
        {"verify-scalar-fixed-value-role",
         R"({"meaning":"the new budget","reason":"52k is the current budget","verdict":"support"})"}},
       ClaimOutcomeTag::accepted,
       "The proposition states the current ingredient budget.",
       ClaimRelation::support,
       {"verify-evidence-claim", "verify-claim-alignment", "select-scalar-source-span",
        "verify-scalar-fixed-value-role"}},
      // Spoken by someone else than the frozen subject: the identity comparison refuses it.
      {"another_subject",
       {"E1"},
       "I can live with 52k",
       std::string("Priya"),
       {{"verify-evidence-claim",
         description("I can live with 52k", "Tomás can accept a 52k budget.", "Tomás", "Tomás", "can live with",
                     "52k")},
        {"verify-subject-identity", R"({"decision":"DIFFERENT","reason":"Tomás and Priya are different people."})"}},
       ClaimOutcomeTag::rejected,
       "Tomás and Priya are different people.",
       ClaimRelation::neutral,
       {"verify-evidence-claim", "verify-subject-identity"}},
      // An identity word outside its table, twice: no decision, so nothing is claimed either way.
      {"identity_word_outside_its_table",
       {"E1"},
       "I can live with 52k",
       std::string("Priya"),
       {{"verify-evidence-claim",
         description("I can live with 52k", "Tomás can accept a 52k budget.", "Tomás", "Tomás", "can live with",
                     "52k")},
        {"verify-subject-identity", R"({"decision":"SIMILAR","reason":"Close enough."})"},
        {"verify-subject-identity-retry", R"({"decision":"SIMILAR","reason":"Close enough."})"}},
       ClaimOutcomeTag::unresolved,
       std::string(verification_texts::kNoCompleteDecision),
       ClaimRelation::unresolved,
       {"verify-evidence-claim", "verify-subject-identity", "verify-subject-identity-retry"}},
      // The older figure of the same sentence: another value slot, refused by the judge twice.
      {"older_figure",
       {"E1"},
       "40k",
       std::nullopt,
       {{"verify-evidence-claim",
         description("instead of 40k", "The budget used to be 40k.", "Priya", "the ingredient budget", "used to be",
                     "40k")},
        {"verify-claim-alignment", old_figure},
        {"verify-claim-alignment-review", old_figure}},
       ClaimOutcomeTag::rejected,
       "40k is the budget before the price rise.",
       ClaimRelation::neutral,
       {"verify-evidence-claim", "verify-claim-alignment", "verify-dialogue-fact", "verify-dialogue-fact-review",
        "verify-claim-alignment-review"}},
      // The budget of another project.
      {"other_project_budget",
       {"E3"},
       "12k",
       std::nullopt,
       {{"verify-evidence-claim",
         description("its own budget of 12k", "The food truck project has a budget of 12k.", "Malik",
                     "the food truck project", "has a budget of", "12k")},
        {"verify-claim-alignment", other_project},
        {"verify-claim-alignment-review", other_project}},
       ClaimOutcomeTag::rejected,
       "12k is the food truck's budget.",
       ClaimRelation::neutral,
       {"verify-evidence-claim", "verify-claim-alignment", "verify-dialogue-fact", "verify-dialogue-fact-review",
        "verify-claim-alignment-review"}},
      // A quote the passage does not hold: refused by the host before any stage.
      {"quote_not_in_passage",
       {"E1"},
       "the budget is 60k",
       std::nullopt,
       {},
       ClaimOutcomeTag::unresolved,
       std::string(verification_texts::kNoCompleteDecision),
       ClaimRelation::unresolved,
       {}},
      // A paraphrase the contract does not allow: that the budget held is not what it is now.
      {"paraphrase_not_allowed",
       {"E1"},
       "52k it is",
       std::nullopt,
       {{"verify-evidence-claim",
         description("Fine, no saffron. 52k it is.", "Priya settles on 52k without the saffron dish.", "Priya",
                     "Priya", "settles on", "52k")},
        {"verify-claim-alignment", spending},
        {"verify-claim-alignment-review", spending}},
       ClaimOutcomeTag::rejected,
       "A budget holding is not an amount currently set.",
       ClaimRelation::neutral,
       {"verify-evidence-claim", "verify-claim-alignment", "verify-dialogue-fact", "verify-dialogue-fact-review",
        "verify-claim-alignment-review"}},
      // A contextual referent the dialogue never carries: the model's SAME alone cannot bind it.
      {"referent_model_only_same",
       {"E1"},
       "52k",
       std::string("the spring menu launch"),
       {{"verify-evidence-claim",
         description("the ingredient budget is now 52k", "The ingredient budget is now 52k.", "", "the budget",
                     "is now", "52k")},
        {"verify-contextual-referent", R"({"decision":"SAME","reason":"The budget belongs to the launch."})"}},
       ClaimOutcomeTag::rejected,
       "The bounded canonical dialogue does not carry the frozen contextual referent the spring menu launch; a "
       "model-only SAME decision cannot bind this candidate.",
       ClaimRelation::neutral,
       {"verify-evidence-claim", "verify-contextual-referent"},
       [](ChainFixture& f) { f.run.contracts.subject_binding_modes[0] = SubjectBindingMode::referent; }},
      // A short answer whose contextual reader fails twice: the host's question-answer claim is judged.
      {"host_question_answer_claim",
       {"E4"},
       "Yes, we did.",
       std::nullopt,
       {{"verify-evidence-claim",
         description("Yes, we did.", "Tomás confirms they agreed.", "Tomás", "we", "agreed", "")},
        {"verify-claim-alignment",
         alignment("REJECT", "insufficient", "possible", "not_applicable", "unstated", "unstated",
                   "The bare reply names no crates.")},
        {"verify-context-claim-alignment",
         alignment("KEEP", "entailed", "impossible", "not_applicable", "entailed", "requested_slot",
                   "The reply answers the question about forty crates.")}},
       ClaimOutcomeTag::accepted,
       "The reply answers the question about forty crates.",
       ClaimRelation::support,
       {"verify-evidence-claim", "verify-claim-alignment", "verify-evidence-context-claim",
        "verify-evidence-context-claim-review", "verify-context-claim-alignment"},
       [](ChainFixture& f) {
         f.run.contracts.answer_kinds[0] = "decision";
         // The claim has to fit the new answer kind; the budget template of the fixture would ask
         // for something this call does not speak about.
         f.run.contracts.claim_templates[0] = "The team agreed on [ANSWER].";
         // The quotation is the second row alone, and the forty crates are named only in the
         // question before it. The reply can be judged only when both rows are read together.
         const auto call = testing::add_recording(f.history, "Crate order", 1742900000,
                                                  {{"c1", std::string("Priya"), 0, 4000, "Did we agree on forty crates?"},
                                                   {"c2", std::string("Tomás"), 4000, 6000, "Yes, we did."}});
         // Both rows go into the passage. With the reply alone there would be no question from
         // which the host could form its claim.
         EvidencePassage passage;
         passage.chunk_id = "crates";
         passage.recording_id = call.session_id;
         passage.started_at = call.recorded_at;
         passage.title = call.title;
         for (const auto& row : call.rows)
           passage.rows.push_back({row.stable_id, row.source, row.speaker, row.start_ms, row.end_ms,
                                   call.recorded_at, row.text, row.word_start, row.word_end});
         // Adds E4 to this case's fixture only; the other cases keep E1 to E3.
         f.admit("E4", passage);
       }},
  };
}

TEST(EvidenceClaim, CaseTableWithGoldenPrompts) {
  for (const auto& c : cases()) {
    // Names the case in each failure below, which otherwise would only show a line of the shared
    // loop.
    SCOPED_TRACE(c.name);
    // A new fixture for each case. Several cases quote the same words from E1, and verdicts or
    // relations left over from an earlier one would change which stages are asked.
    ChainFixture f;
    // Has to run before verify(), which reads the contracts and the evidence that the setup
    // changes.
    if (c.setup) c.setup(f);
    for (const auto& [label, text] : c.replies) f.model->reply(label, text);
    const auto outcome = f.verify(c.keys, c.quotation, c.anchor);
    EXPECT_EQ(outcome.tag, c.tag);
    const auto& relations = f.run.contracts.claim_relations[0];
    // Fatal on purpose, since the next lines index the first relation. A failure here ends the
    // test, and the cases after it are not run.
    ASSERT_EQ(relations.size(), 1u);
    EXPECT_EQ(relations[0].relation, c.relation);
    // An outcome without a verdict record, as with an unresolved end, still leaves its reason in
    // the relation.
    EXPECT_EQ(outcome.record ? outcome.record->reason : relations[0].reason, c.reason);
    // Compares the whole sequence, so a stage that is asked too often, too early or not at all
    // fails the case even when the verdict is right.
    EXPECT_EQ(f.model->labels(), c.labels);
    // A case that asks nothing has no prompts to compare, and so it has no golden file.
    if (!c.labels.empty())
      testing::expect_golden(kGolden / (c.name + ".txt"), f.model->describe_requests(),
                             "tests/discover/rebaseline_evidence_claim.sh rewrites it");
  }
}

TEST(EvidenceClaim, SecondVerificationIsCachedAndTheClaimIsLearnedAndSaved) {
  ChainFixture f;
  // The table is kept in a local variable because `verified` refers into it; the front() of a
  // temporary would be gone after the statement.
  const auto all = cases();
  const auto& verified = all.front();
  for (const auto& [label, text] : verified.replies) f.model->reply(label, text);
  const auto first = f.verify({"E1"}, verified.quotation);
  ASSERT_EQ(first.tag, ClaimOutcomeTag::accepted);
  // Noted after the first verification, so the comparison below shows that the second one sent
  // nothing, whatever number the first one needed.
  const auto calls = f.model->requests().size();
  const auto again = f.verify({"E1"}, verified.quotation);
  // The whole outcome is compared, record included, so the cached verdict has to carry the same
  // reason and not only the same tag.
  EXPECT_EQ(again, first);
  EXPECT_EQ(f.model->requests().size(), calls) << "a cached verdict asks no stage";
  ASSERT_EQ(f.run.contracts.claim_relations[0].size(), 1u) << "the same quotation keeps one relation";

  // The learned claim, read back through recall after a restart.
  f.history.reopen();
  memory::MemoryQuery query;
  // The inner double quotes are part of the match text; the raw string keeps them.
  query.match = R"("52k")";
  // Taken from the history as it is now, after the claim was learned.
  query.revisions = testing::memory_revisions(f.history);
  query.row_limit = 10;
  query.claim_limit = 10;
  // The claims are returned by value, so the connection can be released when the lambda ends,
  // before the checks and the later writes.
  const auto claims = [&] {
    auto db = f.history.store().connection().value();
    return memory::recall_claims(*db, query).value().claims;
  }();
  ASSERT_EQ(claims.size(), 1u);
  const auto& claim = claims[0].proposal;
  EXPECT_EQ(claim.candidate, verified.quotation);
  // The value is the full quotation, not just 52k, although the scalar stages had singled out that
  // word.
  EXPECT_EQ(claim.value.text, verified.quotation);
  // The property is the predicate of the description, in the words the model gave.
  EXPECT_EQ(claim.property.text, "is now");
  EXPECT_EQ(claim.assertion_basis, "unresolved");
  EXPECT_TRUE(claim.status.text.empty()) << "a claim without modality keeps no status";
  EXPECT_EQ(claim.sources.size(), 3u);
  // The row that holds the quotation leads the sources; the others follow as context.
  EXPECT_EQ(claim.sources[0].stable_id, "b1");
  EXPECT_EQ(claim.provenance.protocol, evidence_claim_protocol());
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // rest of the protocol string open.
  EXPECT_EQ(claim.provenance.protocol.rfind("evidence-claim-v1:", 0), 0u);
  // The two parts of the run's model descriptor, joined by a colon.
  EXPECT_EQ(claim.provenance.model, "ollama:test-model");

  // The relation is saved with the branch and read back.
  f.run.store = &f.history.store();
  ASSERT_TRUE(insert_branches(f.run));
  auto connection = f.history.store().connection().value();
  // The evidence is read first because the branches are rebuilt with it.
  const auto evidence = read_resumable_branch_evidence(*connection, f.run.run_id).value();
  const auto saved = read_resumable_branches(*connection, f.run.run_id, evidence, std::nullopt, f.run.question);
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_EQ(saved->size(), 1u);
  // The relations read back must equal those still held by the run. The two checks after it spell
  // out the evidence key and the verdict, so an empty list on both sides could not pass.
  EXPECT_EQ((*saved)[0].claim_relations, f.run.contracts.claim_relations[0]);
  EXPECT_EQ((*saved)[0].claim_relations[0].evidence, std::vector<std::string>{"E1"});
  EXPECT_EQ((*saved)[0].claim_relations[0].relation, ClaimRelation::support);
}

TEST(EvidenceClaim, UnresolvedEndsAreNotCachedAndDescriptionFailuresAreRecorded) {
  ChainFixture f;
  // Three attempts fail in three ways: text without an object, a quote that the dialogue does not
  // hold, and an empty claim. Only after the third does the chain give up.
  f.model->reply("verify-evidence-claim", "I cannot describe it.");
  f.model->reply("verify-evidence-claim-review", R"({"quote":"not in the dialogue","evidence_claim":"x"})");
  f.model->reply("verify-evidence-claim-minimal", R"({"quote":"52k it is","evidence_claim":""})");
  const auto first = f.verify({"E1"}, "52k it is");
  // Equal to a default-constructed outcome, so giving up leaves no record and no partly filled
  // field behind.
  EXPECT_EQ(first, EvidenceClaimOutcome{});
  EXPECT_EQ(f.model->labels(), (std::vector<std::string>{"verify-evidence-claim", "verify-evidence-claim-review",
                                                           "verify-evidence-claim-minimal"}));
  // The relation is written even though the outcome is empty, so the branch still shows that this
  // quotation was tried.
  const auto& relation = f.run.contracts.claim_relations[0].at(0);
  EXPECT_EQ(relation.relation, ClaimRelation::unresolved);
  EXPECT_EQ(relation.reason, verification_texts::kNoCompleteDecision);
  f.verify({"E1"}, "52k it is");
  // Three stages for each call, twice. Caching the first end would have kept a temporary failure
  // of the model as a lasting verdict.
  EXPECT_EQ(f.model->requests().size(), 6u) << "an unresolved end asks again";
}

TEST(EvidenceClaim, RelationListKeepsItsMostInformativeRelations) {
  ChainFixture f;
  // The counterfactual "possible" together with an opposite relationship is what a refutation
  // looks like; the claim text is left out at first on purpose.
  AnswerSpanReply opposite;
  opposite.relationship = "Opposite";
  opposite.counterfactual = "possible";
  record_claim_relation(f.run, 0, std::vector<std::string>{"E2", "E10", "E2"}, "x", ClaimOutcomeTag::rejected,
                        opposite);
  // A reference into the run, so the later calls show through it without being looked up again.
  auto& list = f.run.contracts.claim_relations[0];
  // The keys are sorted as text and the repeated E2 is dropped. "E10" comes before "E2" because
  // '1' sorts before '2'.
  EXPECT_EQ(list[0].evidence, (std::vector<std::string>{"E10", "E2"}));
  EXPECT_EQ(list[0].relation, ClaimRelation::neutral) << "no evidence proposition: not a refutation";
  // With a proposition the same rejection can count as a refutation, because now there is a
  // statement that opposes the claim.
  opposite.quote_claim = "The budget went down.";
  // " X " and "x" are the same quotation once trimmed and lower-cased, and the keys are the same
  // set in sorted order. The earlier relation is therefore replaced, and the list keeps one entry.
  record_claim_relation(f.run, 0, std::vector<std::string>{"E10", "E2"}, " X ", ClaimOutcomeTag::rejected, opposite);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].relation, ClaimRelation::refute);
  // Stored in lower case although the reply said "Opposite".
  EXPECT_EQ(list[0].relationship.text(), "opposite");

  // Emptied so that the refutation above does not count towards the limit tested next.
  list.clear();
  for (int i = 0; i < 11; ++i)
    record_claim_relation(f.run, 0, std::vector<std::string>{"E1"}, "q" + std::to_string(i),
                          ClaimOutcomeTag::accepted, AnswerSpanReply{});
  // The twelfth entry, and the only one that is not a support. It comes without a reply, which
  // still gives a neutral relation.
  record_claim_relation(f.run, 0, std::vector<std::string>{"E1"}, "neutral one", ClaimOutcomeTag::rejected,
                        std::nullopt);
  record_claim_relation(f.run, 0, std::vector<std::string>{"E1"}, "thirteenth", ClaimOutcomeTag::accepted,
                        AnswerSpanReply{});
  // Eleven supports, the neutral one and the new support would make 13. One has to go, and the
  // neutral relation tells the least, although it is not the oldest.
  EXPECT_EQ(list.size(), 12u);
  EXPECT_TRUE(std::none_of(list.begin(), list.end(), [](const auto& v) { return v.quote == "neutral one"; }));
  record_claim_relation(f.run, 0, std::vector<std::string>{"E1"}, "fourteenth", ClaimOutcomeTag::accepted,
                        AnswerSpanReply{});
  // The limit of 12 gives way here: no neutral relation is left to drop, and a support is not
  // given up for another.
  EXPECT_EQ(list.size(), 13u) << "a list of supports only keeps growing";
}

TEST(EvidenceClaim, WhatIsLearnedFromADescription) {
  ChainFixture f;
  EvidenceClaimReply description;
  description.evidence_claim = "The budget is 52k.";
  // The spaces and the line feed around the subject are there to be trimmed in the check below.
  description.subject = "  the ingredient budget \n";
  description.predicate = "is";
  description.modality = "settled";
  // Blank but not empty, to show that white space alone counts as not stated.
  description.timeframe = " ";
  const std::vector<std::string> keys = {"E1"};
  const auto proposal = verified_claim_proposal(f.run, description, "52k it is", keys);
  ASSERT_TRUE(proposal);
  EXPECT_EQ(proposal->sources[0].stable_id, "b3") << "the quoting row comes first";
  // The status takes the quoting row's full text and not the word "settled". The modality only
  // decides that there is a status at all; left empty, as in the cache test, it gives none.
  EXPECT_EQ(proposal->status.text, proposal->sources[0].text);
  // A stated field is trimmed and cites every source whole, in source order; a blank one cites none.
  EXPECT_EQ(proposal->subject.text, "the ingredient budget");
  // Fatal, because the loop below indexes the spans by source and would run past the end if there
  // were fewer.
  ASSERT_EQ(proposal->subject.spans.size(), proposal->sources.size());
  for (std::size_t i = 0; i < proposal->sources.size(); ++i)
    EXPECT_EQ(proposal->subject.spans[i], (memory::Span{i, proposal->sources[i].text}));
  // Equal to an empty field, so no text and no spans are kept.
  EXPECT_EQ(proposal->timeframe, memory::Field{});
  EXPECT_TRUE(memory::validate_proposal(*proposal));
  description.predicate = " ";
  EXPECT_FALSE(verified_claim_proposal(f.run, description, "52k it is", keys)) << "a blank predicate is not learned";
  // Put back so that the refusals below have their own causes and not the blank predicate.
  description.predicate = "is";
  // E1 and E2 come from different recordings and both contain "budget", so the quotation does not
  // settle which recording the claim would belong to.
  const std::vector<std::string> both = {"E1", "E2"};
  EXPECT_FALSE(verified_claim_proposal(f.run, description, "budget", both)) << "two recordings hold it";
  EXPECT_FALSE(verified_claim_proposal(f.run, description, std::string(641, 'x'), keys));
}

}  // namespace
}  // namespace corvalune::discover
