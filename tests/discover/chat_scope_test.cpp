// Conversation scope on the kit's history: an ambiguous "review meeting" asks which of the two review
// meetings was meant (choices dated at the run's offset), a named meeting narrows the run to it, an
// attendee who never spoke is found by the invitation, a corpus subject stays searchable; the checks of
// the model's card choices; the reply reader; and the scope step numbered before the controller's.

#include "discover/controller/chat_scope.h"
#include "discover/controller/controller_gates.h"

#include <gtest/gtest.h>

#include "discover/controller/controller_steps.h"
#include "discover/run/model_call.h"
#include "discover/retrieval_fixture.h"
#include "support/discover_kit.h"

namespace corvalune::discover {
namespace {

using testing::ScriptedStageModel;

// Scope resolution is run on a question before any retrieval, and its result is read from three
// places: the clarification it returns, the scope left on the run and the step row it saves. The
// reference reply comes first, an intent reply may follow, and the scope stage with its recording
// cards is asked only when metadata matches. The fixture decides which words transcripts contain,
// which affects whether a question word can point to a recording's metadata. Tests register such
// words and attach the model before resolving. The offset below puts midday UTC on the next local
// day, so a date taken in UTC would show.
constexpr std::int32_t kThirteenHours = 13 * 3600;

// The fields follow the columns of the query in saved_steps, in the same order. The need stays
// optional so that a NULL is told from an empty text.
struct ScopeStepRow {
  std::int64_t step = 0;
  std::string action;
  std::optional<std::string> need;
  std::string recording_ids;
  bool operator==(const ScopeStepRow&) const = default;
};

// Rows are sorted by step, so tests can compare them by position. A read error ends the loop like
// the last row does and shows up as missing steps.
std::vector<ScopeStepRow> saved_steps(RunContext& run) {
  std::vector<ScopeStepRow> steps;
  auto db = run.store->connection();
  EXPECT_TRUE(db);
  auto rows = (*db)->prepare(
      "SELECT step, action, need, recording_ids FROM research_controller_steps WHERE run_id = ?1 ORDER BY step");
  EXPECT_TRUE(rows && rows->bind(1, run.run_id));
  while (rows->step().value_or(false))
    steps.push_back({rows->column_int64(0), rows->column_text(1), rows->column_optional_text(2), rows->column_text(3)});
  return steps;
}

class ChatScope : public ::testing::Test, public fixture::RetrievalHistory {
 protected:
  ChatScope() {
    // The question words transcript search heard somewhere; "review", "finance" and "omar" it never did.
    spoken({"what", "did", "we", "decide", "in", "the", "was", "quarter", "why", "budget", "change", "ask", "for"});
  }

  // The model attached is the one the fixture holds at this moment. A test that wants a new model
  // must replace it before calling this.
  RunContext start(std::string_view question) {
    RunContext run = history().new_run(question);
    run.question = std::string(question);
    run.utc_offset_seconds = kThirteenHours;
    attach(run, model);
    return run;
  }

  std::shared_ptr<ScriptedStageModel> model = std::make_shared<ScriptedStageModel>();
};

TEST_F(ChatScope, AmbiguousReviewMeetingOffersBothReviewsWithLocalDates) {
  RunContext run = start("What did we decide in the review meeting?");
  // An ambiguous reference does not end the matter when metadata matches: the scope stage still
  // gets to name the candidates.
  model->reply("controller-reference", R"({"scope":"ambiguous","prompt":""})");
  // The two review meetings are the metadata matches; the newer one is R1.
  model->reply("controller-scope",
               R"(Here: {"scope":"AMBIGUOUS","prompt":"Which review meeting do you mean?","recordings":["r1","R2"]})");

  ::testing::internal::CaptureStderr();
  auto outcome = resolve_chat_scope(run);
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(outcome) << outcome.error();
  // The outer result says that resolving worked, the inner one that there is a question to put to
  // the user.
  ASSERT_TRUE(*outcome);
  for (std::string_view secret : {"review meeting", "Quarter finance", "Supplier review"})
    EXPECT_EQ(diagnostics.find(secret), std::string::npos) << diagnostics;
  // Both start at 12:00 UTC: at +13:00 it is already the next day.
  EXPECT_EQ(**outcome, (Clarification{"Which review meeting do you mean?",
                                      {{"C1", "2025-03-28 · Quarter finance review", {id("finance")}},
                                       {"C2", "2025-03-07 · Supplier review", {id("supplier")}}}}));
  // An ambiguous reference skips the reference-intent call, so the scope request is the second
  // one, at index 1.
  EXPECT_EQ(model->labels(), (std::vector<std::string>{"controller-reference", "controller-scope"}));
  const std::string scope_user = model->requests()[1].request.user;
  EXPECT_NE(scope_user.find("R1 | Quarter finance review | 2025-03-28 | metadata_match=yes\n"), std::string::npos)
      << scope_user;
  // The saved step holds the prompt as its need and no recordings, because the run is not narrowed
  // until the user chooses.
  EXPECT_EQ(saved_steps(run), (std::vector<ScopeStepRow>{{1, "clarify", "Which review meeting do you mean?", "[]"}}));

  // The choices are stored on the run row as text and must parse back to the same labels, titles
  // and recording IDs.
  ASSERT_TRUE(save_clarification(run, **outcome));
  auto db = run.store->connection();
  auto row = (*db)->prepare("SELECT controller_action, clarification_choices FROM research_runs WHERE id = ?1");
  ASSERT_TRUE(row && row->bind(1, run.run_id) && row->step().value_or(false));
  EXPECT_EQ(row->column_text(0), "clarify");
  EXPECT_EQ(read_clarification_choices(row->column_text(1)), (*outcome)->choices);
}

TEST_F(ChatScope, NamedRecordingNarrowsTheRunToIt) {
  RunContext run = start("What was decided in the quarter finance review?");
  // The fixture registers "decide" but not "decided". Adding it leaves "finance" and "review" as
  // the question's words that no transcript holds.
  spoken({"decided"});
  model->reply("controller-reference", R"({"scope":"searchable","prompt":""})");
  model->reply("controller-reference-intent", R"({"intent":"recording"})");
  model->reply("controller-scope", R"({"scope":"searchable","prompt":"","recordings":["R1"],"intent":"fact"})");

  auto outcome = resolve_chat_scope(run);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_FALSE(*outcome);
  // A recording the question refers to gives the kind "about", which differs from the "selected"
  // kind of a scope chosen beforehand.
  EXPECT_EQ(run.scope.kind, RecordingScope::Kind::about);
  EXPECT_EQ(run.scope.recording_ids, (std::vector<std::int64_t>{id("finance")}));
  EXPECT_TRUE(run.scope_searchable);
  // The reply's intent was "fact", so the run is narrowed to the recording but not turned into an
  // overview of it.
  EXPECT_FALSE(run.scope_overview);
  EXPECT_EQ(saved_steps(run), (std::vector<ScopeStepRow>{{1, "scope-targeted", "recording metadata resolved a fact reference",
                                                     "[" + std::to_string(id("finance")) + "]"}}));
}

TEST_F(ChatScope, InvitedAttendeeWhoNeverSpokeIsTargeted) {
  // The person asked about is only in the invitation, and there only as an address, so the match
  // has to come from the part before the at sign.
  set_participants("supplier", R"(["Dana Whitfield", "omar.haddad@greenvalley.example"])");
  RunContext run = start("What did Omar ask for?");
  model->reply("controller-reference", R"({"scope":"searchable"})");
  model->reply("controller-reference-intent", R"({"intent":"recording"})");
  model->reply("controller-scope", R"({"scope":"searchable","recordings":["R1"],"intent":"overview"})");

  auto outcome = resolve_chat_scope(run);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(run.scope.recording_ids, (std::vector<std::int64_t>{id("supplier")}));
  // No branch asks for one fact, so the overview is granted.
  EXPECT_TRUE(run.scope_overview);
  // The scope request is the third call here, after the reference and its intent. It must list the
  // invited people, or the model would have no ground for choosing this card.
  EXPECT_NE(model->requests()[2].request.user.find("  Invited: Dana Whitfield, omar.haddad@greenvalley.example\n"),
            std::string::npos);
}

TEST_F(ChatScope, OutcomesWithoutAClarification) {
  // None of these cases asks the user or narrows the run, so the saved step's action and need are
  // what tells them apart.
  struct Case {
    std::string_view name;
    std::string_view question;
    std::vector<std::pair<std::string, std::string>> replies;
    bool with_route;
    ScopeStepRow step;
  };
  // The reference stage knows the intents "corpus" and "recording", the scope stage "fact" and
  // "overview", so a word from the wrong stage is refused. Upper-case "RECORDING" is accepted, but
  // with no matching metadata the scope stage is not asked. Unresolved steps keep the reading
  // error as their need.
  const std::vector<Case> cases{
      {"corpus subject", "Why did the budget change?",
       {{"controller-reference", R"({"scope":"searchable"})"}, {"controller-reference-intent", R"({"intent":"corpus"})"}},
       false,
       {1, "scope-searchable", "the evidence-blind reference controller identified a corpus subject", "[]"}},
      {"a route outranks twice ambiguous", "How did it go?",
       {{"controller-reference", R"({"scope":"ambiguous"})"}},
       true,
       {1, "scope-searchable",
        "an executable transcript route outranked model-only ambiguity with no canonical alternatives", "[]"}},
      {"two unreadable replies", "How did it go?",
       {{"controller-reference", "I think it is searchable"}},
       false,
       {1, "scope-unresolved", "no JSON object in reply", "[]"}},
      {"a recording reference without a metadata match", "Why did the budget change?",
       {{"controller-reference", R"({"scope":"searchable"})"},
        {"controller-reference-intent", R"({"intent":"RECORDING"})"}},
       false,
       {1, "scope-searchable", "a particular recording reference had no canonical metadata match", "[]"}},
      // Words outside each stage's own: twice, and the scope is left unresolved with the last one named.
      {"a scope word outside the two", "How did it go?",
       {{"controller-reference", R"({"scope":"searchable_maybe"})"}},
       false,
       {1, "scope-unresolved", "scope must be searchable or ambiguous, got searchable_maybe", "[]"}},
      {"the scope stage's intent asked of the reference", "Why did the budget change?",
       {{"controller-reference", R"({"scope":"searchable"})"},
        {"controller-reference-intent", R"({"intent":"overview"})"}},
       false,
       {1, "scope-unresolved", "reference intent must be corpus or recording, got overview", "[]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The model is replaced before start attaches it, so replies and requests of one case do not
    // reach the next.
    model = std::make_shared<ScriptedStageModel>();
    RunContext run = start(c.question);
    spoken({"how", "it", "go"});
    // The branch gives the run a query on a word that transcripts hold, and that lets it search
    // despite the ambiguous reply.
    if (c.with_route) run.branches.push_back(fixture::make_branch("Outcome", {"budget"}));
    for (const auto& [label, text] : c.replies) model->reply(label, text);
    auto outcome = resolve_chat_scope(run);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_FALSE(*outcome);
    // A run whose scope stays unresolved still covers all recordings; it is not stopped.
    EXPECT_EQ(run.scope.kind, RecordingScope::Kind::all);
    EXPECT_EQ(saved_steps(run), std::vector<ScopeStepRow>{c.step});
  }
}

TEST_F(ChatScope, AmbiguousWithoutRouteOrMatchAsksAtOnceWithTheDefaultPrompt) {
  RunContext run = start("How did it go?");
  spoken({"how", "it", "go"});
  // A prompt of spaces counts as none, so the default question is used. There are no cards to
  // offer, so the choices stay empty and one model call is enough.
  model->reply("controller-reference", R"({"scope":"ambiguous","prompt":"  "})");
  auto outcome = resolve_chat_scope(run);
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ(**outcome, (Clarification{"Which recording did you mean?", {}}));
  EXPECT_EQ(model->labels(), std::vector<std::string>{"controller-reference"});
}

TEST_F(ChatScope, ChosenScopeIsNotResolvedAgain) {
  RunContext run = start("What did we decide in the review meeting?");
  // The scope is already chosen, so the ambiguous wording of the question must not widen or
  // replace it. Neither a request nor a step row may result.
  run.scope = RecordingScope{RecordingScope::Kind::selected, {id("budget")}};
  auto outcome = resolve_chat_scope(run);
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(*outcome);
  EXPECT_TRUE(model->requests().empty());
  EXPECT_TRUE(saved_steps(run).empty());
}

TEST_F(ChatScope, ScopeStepAndControllerDecisionsKeepDistinctNumbers) {
  RunContext run = start("Why did the budget change?");
  model->reply("controller-reference", R"({"scope":"searchable"})");
  model->reply("controller-reference-intent", R"({"intent":"corpus"})");
  // Resolving the scope saves the first step row, which takes number 1 before the controller has
  // decided anything.
  ASSERT_TRUE(resolve_chat_scope(run));
  // The controller then saves its decisions 1 and 2.
  const std::vector<std::string> keys{"E1"};
  // The controller counts its own decisions from 1. Its first is stored as step 2, behind the
  // scope step, so the two do not share a number.
  ASSERT_TRUE(save_controller_step(run, 1, "retrieve", 0, "budget", "the new budget", {}, keys));
  ASSERT_TRUE(save_controller_step(run, 2, "answer", std::nullopt, std::nullopt, std::nullopt, {}, keys));
  const auto steps = saved_steps(run);
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].action, "scope-searchable");
  EXPECT_EQ(steps[1].step, 2);
  EXPECT_EQ(steps[1].action, "retrieve");
  EXPECT_EQ(steps[2].action, "answer");
}

TEST(ScopeCards, ChecksOfTheModelsChoices) {
  std::vector<RecordingCard> cards(4);
  // Card R1 stands for session 10, R2 for 11, and so on to R4 for 13. Keeping the two numberings
  // apart makes a mix-up of card and session IDs visible.
  for (std::size_t i = 0; i < cards.size(); ++i) {
    cards[i].id = "R" + std::to_string(i + 1);
    cards[i].session_id = static_cast<std::int64_t>(10 + i);
    cards[i].title = "Meeting " + std::to_string(i + 1);
    cards[i].started_at = 1741262400;
  }
  const MatchedRecordings matched{10, 11, 12, 13};
  struct Case {
    std::vector<std::string> named;
    MatchedRecordings matched;
    Result<std::vector<std::int64_t>> expected;
  };
  // The first case folds " r2" and "R2" into one and keeps the order of the reply, not of the
  // cards, giving 11 and then 10. Four cards exceed the limit of three even though all are
  // matched. R1 with only session 11 matched is refused, because a card on the list is not enough
  // without a metadata match. Naming no card is allowed.
  const std::vector<Case> cases{
      {{" r2", "R2", "R1"}, matched, std::vector<std::int64_t>{11, 10}},
      {{"R1", "R2", "R3", "R4"}, matched, fail(uncoded, "scope may target at most 3 metadata-matched recordings")},
      {{"R9"}, matched, fail(uncoded, "scope named a recording ID absent from the current cards")},
      {{"R1"}, {11}, fail(uncoded, "scope may select only cards nominated by canonical recording metadata")},
      {{}, {}, std::vector<std::int64_t>{}},
  };
  for (const auto& c : cases) EXPECT_EQ(check_scope_cards(c.named, cards, c.matched), c.expected);

  // "R1" and "r1" are the same card, so this reply names one recording while calling itself
  // ambiguous, and that contradiction is an error.
  ScopeReply single{"ambiguous", "", {"R1", "r1"}, ""};
  EXPECT_EQ(validate_scope_reply(single, cards, matched, 0),
            Result<Clarification>(fail(uncoded, "AMBIGUOUS must not nominate exactly one recording")));
  // The prompt is cut to 180 characters with an ellipsis added. The choices are numbered in the
  // order of the reply, so C1 is R2, session 11.
  ScopeReply long_prompt{"ambiguous", std::string(500, 'x'), {"R2", "R1"}, ""};
  auto clarification = validate_scope_reply(long_prompt, cards, matched, 0);
  ASSERT_TRUE(clarification);
  EXPECT_EQ(clarification->prompt, std::string(180, 'x') + "…");
  EXPECT_EQ(clarification->choices[0], (ClarificationChoice{"C1", "2025-03-06 · Meeting 2", {11}}));
}

TEST(ScopeReplyReading, TolerantAndStrictCases) {
  // Text around the object and fields it does not know are passed over, and absent fields come
  // back empty.
  EXPECT_EQ(parse_scope_reply(R"(Sure. {"scope":"searchable","recordings":["R1"],"extra":1} done)"),
            (Result<ScopeReply>(ScopeReply{"searchable", "", {"R1"}, ""})));
  // The object ends in the middle of the prompt, but the scope before the cut is complete and is
  // kept.
  auto cut_off = parse_scope_reply(R"({"scope":"ambiguous","prompt":"Which one)");
  ASSERT_TRUE(cut_off) << cut_off.error();
  EXPECT_EQ(cut_off->scope.text(), "ambiguous");
  EXPECT_EQ(parse_scope_reply("searchable"), (Result<ScopeReply>(fail(uncoded, "no JSON object in reply"))));
  // Two scopes in one object leave no way to tell which is meant, so the reply is refused instead
  // of one of them winning.
  EXPECT_FALSE(parse_scope_reply(R"({"scope":"searchable","scope":"ambiguous"})"));
}

}  // namespace
}  // namespace corvalune::discover
