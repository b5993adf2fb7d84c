// The word tables of the model's closed vocabularies: each word reads back as its own value.

#include "discover/words/vocabulary.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "discover/dialogue_graph/replies.h"
#include "discover/run/span_replies.h"
#include "discover/words/claim_vocabulary.h"

namespace corvalune::discover {
namespace {

std::string upper_ascii_word(std::string_view word) {
  std::string out(word);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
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
}

// A reply whose enumerated word is outside its table reads, with that field none, as the stages
// refuse it.
TEST(Vocabulary, AReplyWordOutsideItsTableReadsAsNone) {
  const std::string checks =
      R"("subject":{"verdict":"support","turn_ids":[],"reason":""},)"
      R"("predicate":{"verdict":"support","turn_ids":[],"reason":""},)"
      R"("value":{"verdict":"support","turn_ids":[],"reason":""})";
  const auto read = dialogue_graph::parse_relation_selection(
      "{" + checks +
      R"(,"answer_basis":"Report_Utterance","utterance_request_span":"",)"
      R"("correspondence":{"relation":"close","source_property":"a","requested_property":"b",)"
      R"("population":"c","turn_ids":[]}})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->answer_basis, std::nullopt);
  ASSERT_TRUE(read->correspondence);
  EXPECT_EQ(read->correspondence->relation, std::nullopt);
}

}  // namespace
}  // namespace corvalune::discover
