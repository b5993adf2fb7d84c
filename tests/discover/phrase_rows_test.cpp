// Whether transcript search, asked for a phrase in one recording, reaches a passage's own utterances:
// cached per run by recording and normalised phrase, only definite answers kept (a failed search is
// asked once more and, failing again, asked anew by a later call), stop-word phrases searched whole.

#include "discover/retrieval/phrase_rows.h"

#include <gtest/gtest.h>

#include "discover/retrieval_fixture.h"

namespace corvalune::discover {
namespace {

using testing::hit;
using testing::ScriptedWorker;

class PhraseRows : public ::testing::Test, public fixture::RetrievalHistory {
 protected:
  std::size_t searches() { return worker().requests_of(ScriptedWorker::Kind::search).size(); }
  RunContext run = history().new_run();
};

TEST_F(PhraseRows, CachedByRecordingAndNormalisedPhrase) {
  worker().on_search("Budget Review", {hit("chunk-b1")});
  const auto passage = history().passage("budget");
  EXPECT_TRUE(resolve_passage_utterances(run, passage, "  Budget Review "));
  EXPECT_TRUE(resolve_passage_utterances(run, passage, "budget review"));
  EXPECT_EQ(searches(), 1u);
  const auto request = worker().requests_of(ScriptedWorker::Kind::search).front();
  EXPECT_EQ(request.values, std::vector<std::string>{std::to_string(id("budget"))});
  EXPECT_EQ(request.limit, kPhraseSearchLimit);
}

TEST_F(PhraseRows, HitsElsewhereInTheRecordingAnswerNo) {
  worker().on_search("saffron", {hit("chunk-b2")});
  const auto passage = history().passage("budget", {"b1"});
  EXPECT_FALSE(resolve_passage_utterances(run, passage, "saffron"));
  EXPECT_FALSE(resolve_passage_utterances(run, passage, "Saffron"));
  EXPECT_EQ(searches(), 1u);  // a definite no is kept
}

TEST_F(PhraseRows, FailedSearchIsRetriedAndNotCached) {
  const auto passage = history().passage("finance", {"f1"});
  worker().set_behaviour(ScriptedWorker::Kind::search, ScriptedWorker::Behaviour::refuse);
  EXPECT_FALSE(resolve_passage_utterances(run, passage, "quarter"));
  EXPECT_EQ(searches(), 2u);  // asked once more

  // The worker answers again: the earlier failure did not become the run's answer.
  worker().set_behaviour(ScriptedWorker::Kind::search, ScriptedWorker::Behaviour::answer);
  worker().on_search("quarter", {hit("chunk-f1")});
  EXPECT_TRUE(resolve_passage_utterances(run, passage, "quarter"));
  EXPECT_EQ(searches(), 3u);
}

TEST_F(PhraseRows, StopWordPhraseAndUnavailableSearch) {
  const auto passage = history().passage("finance");
  EXPECT_FALSE(resolve_passage_utterances(run, passage, "the and"));
  EXPECT_EQ(worker().searched_texts(), std::vector<std::string>{"the and"});
  EXPECT_FALSE(resolve_passage_utterances(run, passage, "   "));
  history().store().search_status().unavailable.store(true);
  EXPECT_FALSE(resolve_passage_utterances(run, passage, "quarter"));
  EXPECT_EQ(searches(), 1u);
}

TEST(TurnPackets, NumberedFromZeroUnlessTheTextIsBlank) {
  const std::vector<std::string> turns{"We agreed.", "Yes."};
  EXPECT_EQ(numbered_turn_packet(turns, "  the quote "),
            (TurnPacket{"the quote", {{"We agreed.", 0}, {"Yes.", 1}}}));
  EXPECT_EQ(numbered_turn_packet(turns, " \n"), (TurnPacket{"", {}}));
}

}  // namespace
}  // namespace corvalune::discover
