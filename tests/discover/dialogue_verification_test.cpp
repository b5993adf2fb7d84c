// Dialogue verification of a quoted candidate through verify_dialogue_candidate, over the kit's history
// (plus a few question dialogues written into the same store) with the scripted stage model: one case
// table of what each dialogue yields and which stages it asks, every request checked against a golden
// prompt file (tests/discover/rebaseline_dialogue.sh rewrites them), and what the fact road learns.

#include <algorithm>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "discover/dialogue_fixture.h"
#include "discover/dialogue_graph/texts.h"
#include "discover/dialogue_graph/verification.h"
#include "discover/verification/dialogue_stages.h"
#include "discover/run/run_context.h"
#include "memory/recall.h"
#include "support/golden.h"

namespace corvalune::discover::dialogue_graph {
namespace {

namespace fs = std::filesystem;
using testing::add_recording;
using testing::DiscoverHistory;
using testing::ExtraRow;
using testing::fixture_passage;
using testing::memory_revisions;
using testing::ScriptedStageModel;

// A case that sends requests has a file here named after it, so renaming such a case means
// rewriting its golden file as well.
const fs::path kPromptGolden = fs::path(CORVALUNE_DISCOVER_GOLDEN_DIR) / "dialogue";

constexpr std::int64_t kCallDay = 1742900000;

// Questions the history does not hold: the candidate is only asked, then answered or not.
SourcePassage tasting_budget_call(DiscoverHistory& history) {
  // The candidate "300 euros" stands only in the question, and the answer neither confirms nor
  // denies it, so no reply can turn it into a statement.
  return add_recording(history, "Tasting budget call", kCallDay,
                       {{"q1", "Priya", 0, 4000, "Is the tasting budget 300 euros?"},
                        {"q2", "Tomás", 4000, 8000, "I'll check with the bank tomorrow."}});
}
SourcePassage crate_call(DiscoverHistory& history) {
  // The question and its answer become T1 and T2 in the packet, which are the ids the scripted
  // replies below use. The third turn is in none of them.
  return add_recording(history, "Crate order", kCallDay,
                       {{"c1", "Priya", 0, 4000, "Did we agree on forty crates?"},
                        {"c2", "Tomás", 4000, 6000, "Yes, we did."},
                        {"c3", "Priya", 6000, 9000, "Good, I will order them."}});
}
SourcePassage answer_first_call(DiscoverHistory& history) {
  // The same two sentences as in crate_call with their order swapped, so the reply is T1 and the
  // question T2. Apart from the absent third turn, only the order can explain a different outcome.
  return add_recording(history, "Crate order", kCallDay,
                       {{"d1", "Tomás", 0, 2000, "Yes, we did."},
                        {"d2", "Priya", 2000, 6000, "Did we agree on forty crates?"}});
}

// Builds a complete fact reply in which the property cites T1 and the caller picks the turns for
// value and status. The value's text is a plain "x": what the cases vary is the cited turn, not
// the wording. The arguments go into the JSON unescaped, so they must not contain quotes or
// backslashes.
std::string fact(std::string_view property, std::string_view value_turn, std::string_view status_turn) {
  return R"({"subject":{"text":"","turn_ids":[]},"property":{"text":")" + std::string(property) +
         R"(","turn_ids":["T1"]},"value":{"text":"x","turn_ids":[")" + std::string(value_turn) +
         R"("]},"unit":{"text":"","turn_ids":[]},"status":{"text":"settled","turn_ids":[")" +
         std::string(status_turn) + R"("]},"timeframe":{"text":"","turn_ids":[]}})";
}

// The sentences around the object are deliberate: the events still have to be read when a model
// wraps its JSON in prose. The three events run in source order and share T1 as the candidate's
// turn.
constexpr std::string_view kBudgetEvents =
    R"(Here are the events: {"events":[{"turn_id":"T1","candidate_turn_id":"T1","state":"asserted"},)"
    R"({"turn_id":"T2","candidate_turn_id":"T1","state":"conditional"},)"
    R"({"turn_id":"T3","candidate_turn_id":"T1","state":"accepted"}]} Done.)";

// One row of the table. The passages come from a function because they have to be made in the
// history of the row's own fixture, which does not exist yet when the table is built. A reply may
// be scripted for a stage that must not be asked; labels then shows that it was not.
struct VerificationCase {
  std::string name;
  std::string candidate;
  std::function<std::vector<SourcePassage>(DiscoverHistory&)> passages;
  std::vector<std::pair<std::string, std::string>> replies;
  // Compared with the exchange's kind, and also the switch for whether an exchange is expected.
  std::optional<std::string> kind;  // none: no exchange
  std::vector<std::string> labels;  // the stages asked, in order
  // Raises the run's pass count before the first stage. At 36 the question witness is already
  // refused, so that row expects no labels and no exchange.
  std::uint32_t passes_used = 0;    // the run's passes before the call
};

std::vector<VerificationCase> cases() {
  const auto budget = [](DiscoverHistory& h) { return std::vector{fixture_passage(h, "budget", "E1")}; };
  const auto tasting = [](DiscoverHistory& h) { return std::vector{tasting_budget_call(h)}; };
  const auto crates = [](DiscoverHistory& h) { return std::vector{crate_call(h)}; };
  // Shared by the rows that use crate_call: T1 asks and T2 confirms. The reply_before_question row
  // writes its own witness because its turns are the other way round.
  const std::string witness_crates = R"({"question_turn_ids":["T1"],"confirmation_turn_ids":["T2"]})";
  const std::string propositions =
      R"({"replies":[{"turn_id":"T2","quote":"Yes, we did.","proposition":"We agreed on it.","act":"affirmation"}]})";
  // Both quotes are exact pieces of the turns they name, "agree on forty crates" from T1 and "Yes"
  // from T2, so the relation is all that differs between the confirming row and the refusing one.
  const auto confirmation = [](std::string relation) {
    return R"({"question_turn_id":"T1","reply_turn_id":"T2","question_quote":"agree on forty crates",)"
           R"("reply_quote":"Yes","relation":")" +
           relation + R"("})";
  };
  // In fact_review the first description cites T1, which lacks 40k, and the review cites T3. Its
  // source-events stage has no scripted reply, and the exchange still stands, so events only add
  // to a statement. In five_question_ids the same T1 is listed five times, so it is the entries
  // that count, not the distinct turns. Where a row scripts a fact reply but leaves that stage out
  // of its labels, a wrongly entered fact road would show up as an extra label and a different
  // kind.
  return {
      // A statement: the quote answers, its replies are annotated and re-ground the status.
      {"statement_accepted",
       "52k",
       budget,
       {{"verify-dialogue-fact", fact("ingredient budget", "T1", "T3")},
        {"verify-dialogue-source-events", std::string(kBudgetEvents)}},
       "statement",
       {"verify-dialogue-fact", "verify-dialogue-source-events"}},
      // Events out of source order are all dropped; the status keeps the description's turn.
      {"events_out_of_order",
       "52k",
       budget,
       {{"verify-dialogue-fact", fact("ingredient budget", "T1", "T3")},
        {"verify-dialogue-source-events",
         R"({"events":[{"turn_id":"T1","candidate_turn_id":"T1","state":"asserted"},)"
         R"({"turn_id":"T3","candidate_turn_id":"T1","state":"accepted"},)"
         R"({"turn_id":"T2","candidate_turn_id":"T1","state":"conditional"}]})"}},
       "statement",
       {"verify-dialogue-fact", "verify-dialogue-source-events"}},
      // A value cited in a turn without the candidate fails the checks; the review attempt succeeds.
      {"fact_review",
       "40k",
       [](DiscoverHistory& h) { return std::vector{fixture_passage(h, "kickoff", "E1")}; },
       {{"verify-dialogue-fact", fact("ingredient budget", "T1", "T4")},
        {"verify-dialogue-fact-review", fact("ingredient budget", "T3", "T4")}},
       "statement",
       {"verify-dialogue-fact", "verify-dialogue-fact-review", "verify-dialogue-source-events"}},
      // Only asked, never answered: the question-only reading after one call.
      {"question_only",
       "300 euros",
       tasting,
       {{"verify-dialogue-question-witness", R"({"question_turn_ids":["T1"],"confirmation_turn_ids":[]})"}},
       "question_only",
       {"verify-dialogue-question-witness"}},
      // Asked and independently confirmed by the reply: the fact road, marked as a confirmed question.
      {"confirmed_question",
       "forty crates",
       crates,
       {{"verify-dialogue-question-witness", witness_crates},
        {"verify-dialogue-reply-proposition", propositions},
        {"verify-dialogue-question-confirmation", confirmation("confirms")},
        {"verify-dialogue-fact", fact("crates agreed", "T1", "T2")}},
       "confirmed_question",
       {"verify-dialogue-question-witness", "verify-dialogue-reply-proposition",
        "verify-dialogue-question-confirmation", "verify-dialogue-fact", "verify-dialogue-source-events"}},
      // A reply about something else does not confirm the question; the fact road is not entered.
      {"question_answered_differently",
       "forty crates",
       crates,
       {{"verify-dialogue-question-witness", witness_crates},
        {"verify-dialogue-reply-proposition", propositions},
        {"verify-dialogue-question-confirmation", confirmation("different")},
        {"verify-dialogue-fact", fact("crates agreed", "T1", "T2")}},
       "question_only",
       {"verify-dialogue-question-witness", "verify-dialogue-reply-proposition",
        "verify-dialogue-question-confirmation"}},
      // The "reply" comes before the question: its visible order contradicts a confirmation.
      {"reply_before_question",
       "forty crates",
       [](DiscoverHistory& h) { return std::vector{answer_first_call(h)}; },
       {{"verify-dialogue-question-witness",
         R"({"question_turn_ids":["T2"],"confirmation_turn_ids":["T1"]})"},
        {"verify-dialogue-reply-proposition", propositions}},
       "question_only",
       {"verify-dialogue-question-witness"}},
      // Five question ids: no question-only reading, so the candidate is described as a statement.
      {"five_question_ids",
       "300 euros",
       tasting,
       {{"verify-dialogue-question-witness",
         R"({"question_turn_ids":["T1","T1","T1","T1","T1"],"confirmation_turn_ids":[]})"},
        {"verify-dialogue-fact", fact("tasting budget", "T1", "T1")}},
       "statement",
       {"verify-dialogue-question-witness", "verify-dialogue-fact", "verify-dialogue-source-events"}},
      // Two unusable descriptions: nothing.
      {"no_description",
       "52k",
       budget,
       {{"verify-dialogue-fact", "I cannot tell."}, {"verify-dialogue-fact-review", R"({"subject":1})"}},
       std::nullopt,
       {"verify-dialogue-fact", "verify-dialogue-fact-review"}},
      // A spent budget: every stage is refused before it is sent.
      {"budget_spent",
       "300 euros",
       tasting,
       {{"verify-dialogue-question-witness", R"({"question_turn_ids":["T1"],"confirmation_turn_ids":[]})"}},
       std::nullopt,
       {},
       36},
  };
}

// One isolated setup: its own history, run and scripted model, so neither learned claims nor used
// passes carry over from one fixture to the next. Replies have to be scripted before verify is
// called, since the stages ask during that call.
struct VerificationFixture {
  explicit VerificationFixture(std::uint32_t passes_used = 0) {
    testing::attach(run, model);
    run.memory_source_revision = memory_revisions(history).source_revision;
    // The two parts appear joined by a colon in the provenance of a learned claim, which the
    // learning test checks.
    run.model_descriptor = {"ollama", "test-model"};
    run.model_passes = passes_used;
  }
  std::optional<SupportingExchange> verify(const std::vector<SourcePassage>& passages,
                                           std::string_view candidate) {
    // Read again here because adding a recording after construction can change the store, and a
    // revision older than the recording's last change keeps the claim from being learned. The
    // caller's passages are made before this body runs, so the value covers them. A test that
    // needs a missing or old revision must therefore bypass this helper.
    run.memory_source_revision = memory_revisions(history).source_revision;
    const auto packet = build_turn_packet(passages, candidate);
    EXPECT_TRUE(packet);
    RunDialogue dialogue(run);
    return verify_dialogue_candidate(dialogue, *packet, candidate);
  }
  // Searches the memory for claims. The match text carries its own double quotes, as in "budget"
  // with the quotes included. The limits of 10 leave room for more than one hit, so a count of
  // exactly one in a test really excludes duplicates.
  std::vector<memory::RecalledClaim> recall(std::string match) {
    memory::MemoryQuery query;
    query.match = std::move(match);
    // Uses the store's present revisions rather than the run's, so an empty result means that
    // nothing was learned and not that the run was looking at an old state.
    query.revisions = memory_revisions(history);
    query.row_limit = 10;
    query.claim_limit = 10;
    auto db = history.store().connection().value();
    return memory::recall_claims(*db, query).value().claims;
  }

  // The order of these members matters: run is initialised by a call on history, so history must
  // be declared first. The constructor body then attaches the model, when all three exist.
  DiscoverHistory history;
  RunContext run = history.new_run("Which figure did the team settle on?");
  std::shared_ptr<ScriptedStageModel> model = std::make_shared<ScriptedStageModel>();
};

TEST(DialogueVerification, CaseTableWithGoldenPrompts) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    // A new fixture for each row, so a row's result does not depend on the rows before it.
    VerificationFixture f(c.passes_used);
    for (const auto& [label, text] : c.replies) f.model->reply(label, text);
    const auto passages = c.passages(f.history);
    const auto exchange = f.verify(passages, c.candidate);
    // Has to stop the test on a mismatch, because the block below dereferences both the exchange
    // and the expected kind after testing only the exchange.
    ASSERT_EQ(exchange.has_value(), c.kind.has_value());
    if (exchange) {
      EXPECT_EQ(exchange->kind, *c.kind);
      EXPECT_EQ(exchange->candidate, c.candidate);
      EXPECT_LE(exchange->text.size(), kExchangeTextLimit);
    }
    // Compares the whole list in order, so a stage asked needlessly, left out or asked too early
    // fails the row even when the resulting kind is right.
    EXPECT_EQ(f.model->labels(), c.labels);
    // A row that sends nothing has no requests to describe and so has no golden file; budget_spent
    // is the one such row.
    if (!c.labels.empty())
      testing::expect_golden(kPromptGolden / (c.name + ".txt"), f.model->describe_requests(),
                             "tests/discover/rebaseline_dialogue.sh rewrites it");
  }
}

TEST(DialogueVerification, StatementIsLearnedWithItsEvents) {
  VerificationFixture f;
  f.model->reply("verify-dialogue-fact", fact("ingredient budget", "T1", "T3"));
  f.model->reply("verify-dialogue-source-events", std::string(kBudgetEvents));
  const auto exchange = f.verify({fixture_passage(f.history, "budget", "E1")}, "52k");
  ASSERT_TRUE(exchange);
  // The description cites only T3 for the status, yet the text quotes T1, T2 and T3 joined by
  // semicolons: the accepted events replace the description's single turn with their own turns, in
  // source order.
  EXPECT_NE(exchange->text.find(
                "status: Prices went up, so the ingredient budget is now 52k instead of 40k.; I can "
                "live with 52k if we drop the saffron dish.; Fine, no saffron. 52k it is."),
            std::string::npos)
      << exchange->text;
  const auto claims = f.recall(R"("budget")");
  ASSERT_EQ(claims.size(), 1u);
  const auto& claim = claims[0].proposal;
  EXPECT_EQ(claim.candidate, "52k");
  EXPECT_EQ(claim.assertion_basis, "statement");
  // Each of the three events is stored, and the three turns they rest on become the claim's
  // sources. Sources keep the history's stable id, b1 for the first, rather than the packet's T1,
  // which has meaning only within one packet.
  EXPECT_EQ(claim.events.size(), 3u);
  EXPECT_EQ(claim.sources.size(), 3u);
  EXPECT_EQ(claim.sources[0].stable_id, "b1");
  EXPECT_EQ(claim.provenance.model, "ollama:test-model");
  // A search limited to position 0 is a test for the beginning. The label is followed by exactly
  // 64 more characters, and only their number is checked here, so changing the protocol's content
  // does not break this test.
  EXPECT_EQ(claim.provenance.protocol.rfind(texts::kFactProtocolLabel, 0), 0u);
  EXPECT_EQ(claim.provenance.protocol.size(), texts::kFactProtocolLabel.size() + 64);

  // Events out of order are dropped: the status is the description's own turn.
  VerificationFixture g;
  g.model->reply("verify-dialogue-fact", fact("ingredient budget", "T1", "T3"));
  // T3 is listed before T2. Both turns exist and each event is valid by itself, so the order alone
  // makes the list unusable.
  g.model->reply("verify-dialogue-source-events",
                 R"({"events":[{"turn_id":"T3","candidate_turn_id":"T1","state":"accepted"},)"
                 R"({"turn_id":"T2","candidate_turn_id":"T1","state":"conditional"}]})");
  const auto plain = g.verify({fixture_passage(g.history, "budget", "E1")}, "52k");
  // The newline at the end of the wanted text matters: together with the leading "status: " it
  // shows that this one turn is the entire status and that no event turn was joined to it.
  EXPECT_NE(plain->text.find("status: Fine, no saffron. 52k it is.\n"), std::string::npos) << plain->text;
  // The claim is still learned, only without events; at(0) would throw if dropping the events had
  // dropped the claim as well.
  EXPECT_TRUE(g.recall(R"("budget")").at(0).proposal.events.empty());

  // One event naming a turn past the packet's end discards the whole list, not just that event.
  VerificationFixture h;
  h.model->reply("verify-dialogue-fact", fact("ingredient budget", "T1", "T3"));
  // The T1 and T3 events are valid and in order. If only the bad one were skipped, two events
  // would remain and the status would quote two turns.
  h.model->reply("verify-dialogue-source-events",
                 R"({"events":[{"turn_id":"T1","candidate_turn_id":"T1","state":"asserted"},)"
                 R"({"turn_id":"T99","candidate_turn_id":"T1","state":"accepted"},)"
                 R"({"turn_id":"T3","candidate_turn_id":"T1","state":"accepted"}]})");
  const auto unknown = h.verify({fixture_passage(h.history, "budget", "E1")}, "52k");
  ASSERT_TRUE(unknown);
  EXPECT_NE(unknown->text.find("status: Fine, no saffron. 52k it is.\n"), std::string::npos) << unknown->text;
  EXPECT_TRUE(h.recall(R"("budget")").at(0).proposal.events.empty());

  // The events resolve against the turns the exchange shows: one on a packet turn outside it (T3, in a
  // passage of its own beside the exchange's T1 and T2) discards them all.
  VerificationFixture k;
  // The description cites only T1 and T2 here, which keeps T3 out of the exchange, so the third
  // event alone points outside it.
  k.model->reply("verify-dialogue-fact", fact("ingredient budget", "T1", "T2"));
  k.model->reply("verify-dialogue-source-events",
                 R"({"events":[{"turn_id":"T1","candidate_turn_id":"T1","state":"asserted"},)"
                 R"({"turn_id":"T2","candidate_turn_id":"T1","state":"conditional"},)"
                 R"({"turn_id":"T3","candidate_turn_id":"T1","state":"accepted"}]})");
  // Splitting the recording into two passages does not restart the numbering: b1 and b2 are T1 and
  // T2, and b3 in the second passage is T3. The events are the same three that the first fixture
  // accepted, so the split is what makes them fail.
  const auto outside = k.verify(
      {fixture_passage(k.history, "budget", "E1", {"b1", "b2"}), fixture_passage(k.history, "budget", "E2", {"b3"})},
      "52k");
  ASSERT_TRUE(outside);
  EXPECT_NE(outside->text.find("status: I can live with 52k if we drop the saffron dish.\n"), std::string::npos)
      << outside->text;
  EXPECT_TRUE(k.recall(R"("budget")").at(0).proposal.events.empty());
  // An empty event list would also result if the stage had not been asked at all. This check rules
  // that out, so the result above comes from discarding the reply.
  const auto asked = k.model->labels();
  EXPECT_NE(std::find(asked.begin(), asked.end(), "verify-dialogue-source-events"), asked.end());
}

TEST(DialogueVerification, ConfirmedQuestionBeginsWithItsNoteAndIsLearned) {
  VerificationFixture f;
  f.model->reply("verify-dialogue-question-witness",
                 R"({"question_turn_ids":["T1"],"confirmation_turn_ids":["T2"]})");
  f.model->reply("verify-dialogue-reply-proposition",
                 R"({"replies":[{"turn_id":"T2","quote":"Yes, we did.","proposition":"We agreed on it.",)"
                 R"("act":"affirmation"}]})");
  f.model->reply("verify-dialogue-question-confirmation",
                 R"({"question_turn_id":"T1","reply_turn_id":"T2","question_quote":"agree on forty crates",)"
                 R"("reply_quote":"Yes","relation":"confirms"})");
  // With a confirmed question the fact road still needs its own description: the confirmation only
  // opens the road, and this reply supplies the fields that follow the note.
  f.model->reply("verify-dialogue-fact", fact("crates agreed", "T1", "T2"));
  const auto exchange = f.verify({crate_call(f.history)}, "forty crates");
  ASSERT_TRUE(exchange);
  // The search at position 0 demands that the text begins with the note, followed by the question,
  // the reply and the proposition, before the first field. That field reads "unstated" because
  // fact() leaves the subject's text empty.
  EXPECT_EQ(
      exchange->text.rfind("Source candidate remains a question, with independently checked same-proposition "
                           "confirmation. This is provisional source interpretation, not answer admission.\n"
                           "Question T1: Did we agree on forty crates?\nReply T2: Yes, we did.\n"
                           "Independent reply proposition: We agreed on it.\nsubject: unstated",
                           0),
      0u)
      << exchange->text;
  const auto claims = f.recall(R"("crates")");
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(claims[0].proposal.assertion_basis, "confirmed_question");

  // When the fact road fails after a confirmation, the question-only reading stands.
  VerificationFixture g;
  // The same three replies as above, but with none for the fact stage or its review, so the
  // confirmation succeeds and the description after it cannot.
  g.model->reply("verify-dialogue-question-witness",
                 R"({"question_turn_ids":["T1"],"confirmation_turn_ids":["T2"]})");
  g.model->reply("verify-dialogue-reply-proposition",
                 R"({"replies":[{"turn_id":"T2","quote":"Yes, we did.","proposition":"We agreed on it.",)"
                 R"("act":"affirmation"}]})");
  g.model->reply("verify-dialogue-question-confirmation",
                 R"({"question_turn_id":"T1","reply_turn_id":"T2","question_quote":"agree on forty crates",)"
                 R"("reply_quote":"Yes","relation":"confirms"})");
  const auto fallback = g.verify({crate_call(g.history)}, "forty crates");
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->kind.text(), "question_only");
  // The fallback is returned to the caller but not stored: a question-only reading must not turn
  // up later as a learned claim.
  EXPECT_TRUE(g.recall(R"("crates")").empty());
}

TEST(DialogueVerification, LearningNeedsARevisionAndFailsQuietly) {
  // No memory revision: the exchange, nothing learned.
  VerificationFixture f;
  f.model->reply("verify-dialogue-fact", fact("ingredient budget", "T1", "T3"));
  // Cleared after construction, and the dialogue is then run by hand, because the fixture's verify
  // would set the revision again.
  f.run.memory_source_revision.reset();
  const auto packet = *build_turn_packet(std::vector{fixture_passage(f.history, "budget", "E1")}, "52k");
  RunDialogue dialogue(f.run);
  EXPECT_TRUE(verify_dialogue_candidate(dialogue, packet, "52k"));
  // The exchange was still produced, so learning is a side step whose absence does not change the
  // answer.
  EXPECT_TRUE(f.recall(R"("budget")").empty());

  // A revision older than the recording's last change: the same exchange, one diagnostic line.
  VerificationFixture g;
  g.model->reply("verify-dialogue-fact", fact("ingredient budget", "T1", "T3"));
  // Present but too old, unlike the cleared revision above. This case reaches the attempt to store
  // the claim, which is turned down, and that is why a diagnostic is expected here.
  g.run.memory_source_revision = 0;
  const auto stale = *build_turn_packet(std::vector{fixture_passage(g.history, "budget", "E1")}, "52k");
  RunDialogue stale_dialogue(g.run);
  ::testing::internal::CaptureStderr();
  // Only this call runs while the error stream is captured, so the log holds nothing from building
  // the packet.
  const auto exchange = verify_dialogue_candidate(stale_dialogue, stale, "52k");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(exchange);
  // The newline directly after the fixed text shows that nothing is appended to the message, such
  // as the candidate or the reason.
  EXPECT_NE(log.find(std::string(texts::kNotRetained) + "\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("52k"), std::string::npos) << "no meeting text in the log";
  EXPECT_TRUE(g.recall(R"("budget")").empty());
}

}  // namespace
}  // namespace corvalune::discover::dialogue_graph
