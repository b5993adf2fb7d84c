// The scoped transcript search: lexical hits in the requested recordings, and the semantic fallback that
// follows a thin lexical result with close chunks of the same recordings.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "transcript_search/search_fixture.h"

namespace corvalune::testing {
namespace {

using Strings = std::vector<std::string>;

// Every test starts from the same stored chunks and the same scripted similarity reply. It then
// scripts its own lexical reply, and may replace the similarity one, before it searches.
class ScopedSearch : public SearchTest {
 protected:
  void SetUp() override {
    inside_ = add_recording();
    outside_ = add_recording();
    for (int i = 1; i <= 5; ++i)
      add_chunk_utterance(inside_, "lex" + std::to_string(i), "budget lex" + std::to_string(i));
    // Twelve is two more than the fallback appends, so the cut at ten is visible in the result.
    for (int i = 1; i <= 12; ++i)
      add_chunk_utterance(inside_, "sem" + std::to_string(i), "sem" + std::to_string(i));
    add_chunk_utterance(outside_, "elsewhere", "elsewhere");
    // Close chunks of the whole index: one of another recording, one the lexical search found already.
    std::vector<SearchHit> similar = {semantic_hit("elsewhere"), semantic_hit("lex2")};
    // These follow the two chunks that must be dropped. Because the expected passages still run
    // from sem1 to sem10, a dropped chunk does not use up one of the ten places.
    for (int i = 1; i <= 12; ++i) similar.push_back(semantic_hit("sem" + std::to_string(i)));
    worker().on_similar("budget", similar);
  }

  // Scripts the lexical reply for "budget" limited to the inside recording. A count of 0 is a
  // successful reply without hits, and 5 is the highest useful count because SetUp stores only
  // lex1 to lex5.
  void lexical_hits(int count) {
    std::vector<SearchHit> hits;
    for (int i = 1; i <= count; ++i) hits.push_back(hit("lex" + std::to_string(i)));
    worker().on_search("budget", {std::to_string(inside_)}, hits);
  }

  std::int64_t inside_ = 0;
  std::int64_t outside_ = 0;
};

TEST_F(ScopedSearch, FewLexicalHitsAreFollowedByTenCloseChunksOfTheSameRecordings) {
  lexical_hits(3);
  auto found = search::transcripts::scoped_transcript_search(store(), "budget", {inside_}, true);
  ASSERT_TRUE(found) << found.error();
  Strings expected = {"budget lex1", "budget lex2", "budget lex3"};
  for (int i = 1; i <= 10; ++i) expected.push_back("sem" + std::to_string(i));
  EXPECT_EQ(texts_of(*found), expected);
  EXPECT_EQ((*found)[3].match_kind, "semantic");
  // Ranks run on across both sources. The first semantic passage follows lexical passages 0 to 2
  // and gets 3, although sem1 stands at position 2 in the similarity reply.
  EXPECT_EQ((*found)[3].search_passage_rank, 3u);

  // The lexical request carries the recording as a filter. The similarity reply can hold chunks of
  // other recordings, so its limit has to be far above ten for enough of them to remain after the
  // scope is applied.
  const auto lexical = worker().requests_of(Kind::search);
  ASSERT_EQ(lexical.size(), 1u);
  EXPECT_EQ(lexical[0].values, Strings{std::to_string(inside_)});
  EXPECT_EQ(lexical[0].limit, 500u);
  ASSERT_EQ(worker().requests_of(Kind::similar).size(), 1u);
  EXPECT_EQ(worker().requests_of(Kind::similar)[0].limit, 1000u);
}

TEST_F(ScopedSearch, NoFallbackAfterFiveLexicalHitsOrWhenItIsOff) {
  lexical_hits(5);
  auto found = search::transcripts::scoped_transcript_search(store(), "budget", {inside_}, true);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->size(), 5u);

  // One hit would be few enough for the fallback, so here only the false flag holds it back. The
  // final check covers both searches, since the worker's request log is not reset between them.
  lexical_hits(1);
  found = search::transcripts::scoped_transcript_search(store(), "budget", {inside_}, false);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(texts_of(*found), Strings{"budget lex1"});
  EXPECT_TRUE(worker().requests_of(Kind::similar).empty());
}

TEST_F(ScopedSearch, AnUnknownCloseChunkFailsTheSearchEvenBeyondTheTenAppended) {
  lexical_hits(0);
  std::vector<SearchHit> similar;
  for (int i = 1; i <= 12; ++i) similar.push_back(semantic_hit("sem" + std::to_string(i)));
  // The ghost is the thirteenth chunk, after sem1 to sem10 have already filled the ten places. The
  // search still fails, so chunks are resolved for the whole reply and not just for the part that
  // is appended.
  similar.push_back(semantic_hit("ghost"));
  worker().on_similar("budget", similar);
  EXPECT_EQ(
      search::transcripts::scoped_transcript_search(store(), "budget", {inside_}, true).error().text(),
      "Transcript search index returned an unmapped chunk: ghost");

  // The lexical reply is still the empty one, so the fallback runs and its error is passed on
  // unchanged.
  worker().on_similar("budget", search::index::HitsReply(fail(uncoded, "similarity failed")));
  EXPECT_EQ(
      search::transcripts::scoped_transcript_search(store(), "budget", {inside_}, true).error().text(),
      "similarity failed");
  // Both searches are now scripted to fail. Getting the lexical text shows that the lexical error
  // ends the search before the similarity error can replace it.
  worker().fail_search("budget", "lexical failed");
  EXPECT_EQ(
      search::transcripts::scoped_transcript_search(store(), "budget", {outside_}, true).error().text(),
      "lexical failed");
}

}  // namespace
}  // namespace corvalune::testing
