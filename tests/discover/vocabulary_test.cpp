// The word tables of the model's closed vocabularies: each word reads back as its own value.

#include "discover/words/vocabulary.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "discover/dialogue_graph/fact_fields.h"
#include "discover/dialogue_graph/replies.h"
#include "discover/dialogue_graph/source_status.h"
#include "discover/dialogue_graph/state_contract.h"
#include "discover/dialogue_graph/timeline.h"
#include "discover/exhaustive/exhaustive_set.h"
#include "discover/planning/timeframe.h"
#include "discover/run/branch_record.h"
#include "discover/run/span_replies.h"
#include "discover/words/claim_vocabulary.h"
#include "discover/words/dialogue_words.h"
#include "discover/words/verification_words.h"

namespace corvalune::discover {
namespace {

std::string upper_ascii_word(std::string_view word) {
  std::string out(word);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}
std::string lower_ascii_word(std::string_view word) {
  std::string out(word);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Every word reads back as its own value and every value writes its own word, no two values share a
// word, and the exact reader refuses another spelling that the folding reader accepts; an unknown word,
// a longer word and nothing are refused.
template <class Value, std::size_t N>
void expect_vocabulary_round_trip(const Vocabulary<Value, N>& table) {
  std::set<std::string_view> seen;
  std::set<Value> values;
  for (const auto& [value, word] : table.words) {
    SCOPED_TRACE(std::string(word));
    EXPECT_FALSE(word.empty());
    EXPECT_TRUE(seen.insert(word).second) << "the word is listed twice";
    EXPECT_TRUE(values.insert(value).second) << "the value is listed twice";
    EXPECT_EQ(table.parse(word), value);
    EXPECT_EQ(table.word(value), word);
    EXPECT_EQ(table.parse_folded(" " + upper_ascii_word(word) + "\n"), value);
    EXPECT_EQ(table.parse(upper_ascii_word(word)), std::nullopt);
    EXPECT_EQ(table.parse(" " + std::string(word)), std::nullopt);
    EXPECT_EQ(table.parse(std::string(word) + "s"), std::nullopt);
  }
  EXPECT_EQ(table.parse("unknown_word"), std::nullopt);
  EXPECT_EQ(table.parse_folded("unknown_word"), std::nullopt);
  EXPECT_EQ(table.parse(""), std::nullopt);
  EXPECT_EQ(table.parse_folded("  "), std::nullopt);
}

TEST(Vocabulary, EveryWordRoundTrips) {
  {
    SCOPED_TRACE("answer kinds");
    expect_vocabulary_round_trip(kAnswerKindWords);
  }
  {
    SCOPED_TRACE("claim acts");
    expect_vocabulary_round_trip(kClaimActWords);
  }
  {
    SCOPED_TRACE("correspondence relations");
    expect_vocabulary_round_trip(dialogue_graph::kCorrespondenceRelationWords);
  }
  {
    SCOPED_TRACE("answer bases");
    expect_vocabulary_round_trip(dialogue_graph::kAnswerBasisWords);
  }
  {
    SCOPED_TRACE("context relations");
    expect_vocabulary_round_trip(kContextRelationWords);
  }
  {
    SCOPED_TRACE("check verdicts");
    expect_vocabulary_round_trip(dialogue_graph::kCheckVerdictWords);
  }
  {
    SCOPED_TRACE("requested states");
    expect_vocabulary_round_trip(dialogue_graph::kRequestedStateWords);
  }
  {
    SCOPED_TRACE("requested times");
    expect_vocabulary_round_trip(dialogue_graph::kRequestedTimeWords);
  }
  {
    SCOPED_TRACE("time scopes");
    expect_vocabulary_round_trip(dialogue_graph::kTimeScopeWords);
  }
  {
    SCOPED_TRACE("statement states");
    expect_vocabulary_round_trip(dialogue_graph::source_status::kStatementStateWords);
  }
  {
    SCOPED_TRACE("link kinds");
    expect_vocabulary_round_trip(dialogue_graph::source_status::kLinkKindWords);
  }
  {
    SCOPED_TRACE("timeframe kinds");
    expect_vocabulary_round_trip(kTimeframeKindWords);
  }
  {
    SCOPED_TRACE("relative periods");
    expect_vocabulary_round_trip(kRelativePeriodWords);
  }
}

TEST(Vocabulary, EveryPlanningControllerAndMeetingWordRoundTrips) {
  const auto round_trip = [](std::string_view name, const auto& table) {
    SCOPED_TRACE(std::string(name));
    expect_vocabulary_round_trip(table);
  };
  round_trip("kAnswerSourceWords", kAnswerSourceWords);
  round_trip("kCoverageWords", kCoverageWords);
  round_trip("kAnswerFieldWords", kAnswerFieldWords);
  round_trip("kPersonRelationWords", kPersonRelationWords);
  round_trip("kStatusBreadthWords", kStatusBreadthWords);
  round_trip("kSpeakerBindingWords", kSpeakerBindingWords);
  round_trip("kPlanActionWords", kPlanActionWords);
  round_trip("kReferenceScopeWords", kReferenceScopeWords);
  round_trip("kReferenceIntentWords", kReferenceIntentWords);
  round_trip("kTargetActionWords", kTargetActionWords);
  round_trip("kTargetRelationshipWords", kTargetRelationshipWords);
  round_trip("kStepActionWords", kStepActionWords);
  round_trip("kPassageDecisionWords", kPassageDecisionWords);
  round_trip("kMembershipWords", kMembershipWords);
  round_trip("kSufficiencyWords", kSufficiencyWords);
  round_trip("kMeetingActionWords", kMeetingActionWords);
  round_trip("kChatTurnStateWords", kChatTurnStateWords);
  round_trip("kFollowupStatusWords", kFollowupStatusWords);
  round_trip("kEditContextWords", kEditContextWords);
  round_trip("kRequestedScopeWords", kRequestedScopeWords);
  round_trip("kFactFieldWords", dialogue_graph::kFactFieldWords);
  round_trip("kExchangeKindWords", dialogue_graph::kExchangeKindWords);
  round_trip("kReplyActWords", dialogue_graph::kReplyActWords);
  round_trip("kConfirmationRelationWords", dialogue_graph::kConfirmationRelationWords);
  round_trip("kLaterEffectWords", dialogue_graph::source_status::kLaterEffectWords);
  round_trip("kRelationKindWords", dialogue_graph::timeline::kRelationKindWords);
}

// A reply word read with white space and case ignored keeps the text as written, for the lines that
// show it; a word outside the table keeps its text, has no value and equals no value.
TEST(Vocabulary, AFoldedWordKeepsItsTextAndIgnoresCase) {
  ReplyWord<kPlanActionWords> action(" Drop_Redundant\n");
  EXPECT_EQ(action.value(), PlanAction::drop_redundant);
  EXPECT_TRUE(action == PlanAction::drop_redundant);
  EXPECT_EQ(action.text(), " Drop_Redundant\n");
  action = "MERGE";
  EXPECT_EQ(action.text(), "MERGE");
  EXPECT_EQ(action.value(), std::nullopt);
  for (const auto& [value, text] : kPlanActionWords.words) EXPECT_FALSE(action == value) << text;
  EXPECT_EQ(ReplyWord<kPlanActionWords>().value(), std::nullopt);
  // Two spellings of one word are the same value but not the same reply.
  EXPECT_FALSE(ReplyWord<kCoverageWords>("ALL") == ReplyWord<kCoverageWords>("all"));
  EXPECT_TRUE(ReplyWord<kCoverageWords>("ALL") == Coverage::all);
}

// A reply's word: every word of the table reads as its value and keeps its text; a value writes its
// word; the folding readers take the word padded and in the other letter case (keeping that text), the
// exact one refuses it; a word outside the table and nothing have no value and keep their text.
template <const auto& Table, WordFold Fold>
void expect_reply_words() {
  using Word = ReplyWord<Table, Fold>;
  std::set<std::string_view> seen;
  for (const auto& [value, word] : Table.words) {
    SCOPED_TRACE(std::string(word));
    EXPECT_TRUE(seen.insert(word).second) << "the word is listed twice";
    const Word read{std::string(word)};
    EXPECT_EQ(read.value(), value);
    EXPECT_EQ(read.text(), word);
    EXPECT_TRUE(read == value);
    EXPECT_EQ(Word(value).text(), Table.word(value));
    const std::string other_case = Fold == WordFold::upper ? lower_ascii_word(word) : upper_ascii_word(word);
    const Word padded{" " + other_case + "\n"};
    EXPECT_EQ(padded.text(), " " + other_case + "\n");
    EXPECT_EQ(padded.value(), Fold == WordFold::exact ? std::nullopt : std::optional(value));
    EXPECT_EQ(Word(std::string(word) + "s").value(), std::nullopt);
  }
  const Word unknown{"unknown_word"};
  EXPECT_EQ(unknown.text(), "unknown_word");
  EXPECT_EQ(unknown.value(), std::nullopt);
  for (const auto& [value, word] : Table.words) EXPECT_FALSE(unknown == value) << word;
  EXPECT_EQ(Word("").value(), std::nullopt);
  EXPECT_EQ(Word(" \t").value(), std::nullopt);
}

TEST(Vocabulary, EveryReplyWordRoundTrips) {
  // The lower-case tables are also exact tables of distinct values.
  expect_vocabulary_round_trip(kRelationshipWords);
  expect_vocabulary_round_trip(kCounterfactualWords);
  expect_vocabulary_round_trip(kSubjectAlignmentWords);
  expect_vocabulary_round_trip(kPredicateAlignmentWords);
  expect_vocabulary_round_trip(kValueRoleWords);
  expect_vocabulary_round_trip(kTemporalFitWords);
  expect_vocabulary_round_trip(kClaimPrecisionWords);
  expect_vocabulary_round_trip(kStateIntentWords);
  expect_vocabulary_round_trip(kRevisionWords);
  expect_vocabulary_round_trip(kDimensionWords);
  expect_vocabulary_round_trip(kSubjectBindingModeWords);
  expect_vocabulary_round_trip(kAnswerSourceWords);
  expect_vocabulary_round_trip(kSpeakerBindingWords);

  expect_reply_words<kRelationshipWords, WordFold::lower>();
  expect_reply_words<kCounterfactualWords, WordFold::lower>();
  expect_reply_words<kSubjectAlignmentWords, WordFold::lower>();
  expect_reply_words<kPredicateAlignmentWords, WordFold::lower>();
  expect_reply_words<kValueRoleWords, WordFold::lower>();
  expect_reply_words<kTemporalFitWords, WordFold::lower>();
  expect_reply_words<kClaimPrecisionWords, WordFold::lower>();
  expect_reply_words<kStateIntentWords, WordFold::lower>();
  expect_reply_words<kDimensionWords, WordFold::lower>();
  expect_reply_words<kRevisionWords, WordFold::exact>();
  expect_reply_words<kIdentityWords, WordFold::upper>();
  expect_reply_words<kSubjectAuditWords, WordFold::upper>();
  expect_reply_words<kExtractionVerdictWords, WordFold::upper>();
  expect_reply_words<kSelectionWords, WordFold::upper>();
  expect_reply_words<kCoverageReviewWords, WordFold::upper>();
  expect_reply_words<kScreenWords, WordFold::upper>();
  expect_reply_words<kReconcileWords, WordFold::upper>();
  expect_reply_words<kFocusVerdictWords, WordFold::upper>();
  expect_reply_words<kDecompositionWords, WordFold::upper>();
  expect_reply_words<kAtomVerdictWords, WordFold::upper>();
  expect_reply_words<kRewriteReviewWords, WordFold::upper>();
}

// A reviewer's decision is its first word, punctuation off its ends, in any letter case, or its past
// tense; a value writes its present-tense word.
TEST(Vocabulary, SpanDecisionWords) {
  const std::pair<std::string_view, SpanDecision> cases[] = {
      {"KEEP", SpanDecision::keep},         {"kept.", SpanDecision::keep},
      {" Replace because", SpanDecision::replace}, {"REPLACED", SpanDecision::replace},
      {"\"reject\"", SpanDecision::reject}, {"Rejected!", SpanDecision::reject},
      {"KEEPS", SpanDecision::unknown},     {"hold", SpanDecision::unknown},
      {"", SpanDecision::unknown},
  };
  for (const auto& [text, decision] : cases) EXPECT_EQ(parse_span_decision(text), decision) << text;
  EXPECT_EQ(kSpanDecisionWords.word(SpanDecision::keep), "KEEP");
  EXPECT_EQ(kSpanDecisionWords.word(SpanDecision::replace), "REPLACE");
  EXPECT_EQ(kSpanDecisionWords.word(SpanDecision::reject), "REJECT");
}

// A stored word keeps its text as written and its value read from it; a word outside the table keeps
// its text and has no value, so it equals no value; setting a value writes its word.
TEST(Vocabulary, AStoredWordKeepsItsText) {
  using dialogue_graph::TimeScope;
  VocabularyWord<dialogue_graph::kTimeScopeWords> word("recording");
  EXPECT_EQ(word.value(), TimeScope::recording);
  EXPECT_TRUE(word == TimeScope::recording);
  word = std::string("Fact");
  EXPECT_EQ(word.text(), "Fact");
  EXPECT_EQ(word.value(), std::nullopt);
  for (const auto& [value, text] : dialogue_graph::kTimeScopeWords.words) EXPECT_FALSE(word == value) << text;
  EXPECT_TRUE(word != TimeScope::fact);
  word = TimeScope::unresolved;
  EXPECT_EQ(word.text(), "unresolved");
  EXPECT_EQ(word.value(), TimeScope::unresolved);
  EXPECT_EQ(VocabularyWord<dialogue_graph::kTimeScopeWords>().value(), std::nullopt);
}

// A reply whose enumerated word is outside its table reads, with that field none, as the stages
// refuse it.
TEST(Vocabulary, AReplyWordOutsideItsTableReadsAsNone) {
  const std::string checks =
      R"("subject":{"verdict":"support","turn_ids":[],"reason":""},)"
      R"("predicate":{"verdict":"support","turn_ids":[],"reason":""},)"
      R"("value":{"verdict":"Refute","turn_ids":[],"reason":""})";
  const auto read = dialogue_graph::parse_relation_selection(
      "{" + checks +
      R"(,"answer_basis":"Report_Utterance","utterance_request_span":"",)"
      R"("correspondence":{"relation":"close","source_property":"a","requested_property":"b",)"
      R"("population":"c","turn_ids":[]}})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->answer_basis, std::nullopt);
  ASSERT_TRUE(read->correspondence);
  EXPECT_EQ(read->correspondence->relation, std::nullopt);
  // A check keeps the word as written beside its value, for the records that store the reply.
  EXPECT_EQ(read->subject.verdict, dialogue_graph::CheckVerdict::support);
  EXPECT_EQ(read->value.verdict, std::nullopt);
  EXPECT_EQ(read->value.verdict_word, "Refute");
}

}  // namespace
}  // namespace corvalune::discover
