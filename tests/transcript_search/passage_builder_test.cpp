// The passage builder and the whole-history search over a real store: which utterances of a chunk become
// passages, repeats, the limit, excerpts, semantic narrowing by stored vectors, highlights, and failures.

#include <atomic>
#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/recording_edits.h"
#include "transcript_search/search_fixture.h"

namespace corvalune::testing {
namespace {

using Strings = std::vector<std::string>;

TEST_F(SearchTest, BlankQueriesZeroLimitsAndEmptyScopesAskNothing) {
  const auto recording = add_recording();
  add_chunk_utterance(recording, "c1", "budget");
  const Passages none(std::vector<TranscriptPassage>{});
  EXPECT_EQ(search::transcripts::search_worker_request(store(), " \t\u3000", 10), none);
  EXPECT_EQ(search::transcripts::search_worker_request(store(), "budget", 0), none);
  EXPECT_EQ(search::transcripts::scoped_transcript_search(store(), "budget", {}, true), none);
  EXPECT_EQ(search::transcripts::scoped_transcript_search(store(), "\n", {recording}, true), none);
  EXPECT_EQ(build("budget", 10, {}), none);
  EXPECT_EQ(build("budget", 0, {hit("c1")}), none);
  EXPECT_TRUE(worker().requests().empty());
}

TEST_F(SearchTest, UnavailableNativeSearchIsReportedWithoutAskingTheWorker) {
  const auto recording = add_recording();
  store().search_status().unavailable.store(true);
  EXPECT_EQ(search::transcripts::search_worker_request(store(), "budget", 10).error().text(),
            "Native transcript search is unavailable.");
  store().search_status().reason.with_locked([](auto& reason) { reason = "Search core failed."; });
  EXPECT_EQ(
      search::transcripts::scoped_transcript_search(store(), "budget", {recording}, true).error().text(),
      "Search core failed.");
  EXPECT_TRUE(worker().requests().empty());
}

TEST_F(SearchTest, WholeHistoryPassagesCarryTheUtterancesThatHoldTheQuery) {
  const auto recording = add_recording();
  add_utterance(recording, "u1", "Opening remarks", 0, "Ann");
  add_utterance(recording, "u2", "The budget is final", 1000, "Bo");
  add_chunk("c1", recording, {{"u1"}, {"u2"}});
  worker().on_hybrid(" The Budget ", std::vector<SearchHit>{hit("c1")});

  auto found = search::transcripts::search_worker_request(store(), " The Budget ", 50);
  ASSERT_TRUE(found) << found.error();
  TranscriptPassage expected;
  expected.session_id = recording;
  expected.ts = 1'700'000'000;
  expected.source = "system";
  expected.start_ms = 1000;
  expected.end_ms = 1500;
  expected.speaker = "Bo";
  expected.text = "The budget is final";
  expected.search_passage_rank = 0;
  expected.match_kind = "lexical";
  expected.query_terms_said = 1;  // "budget", of the one meaningful term
  expected.query_terms_asked = 1;
  EXPECT_EQ(*found, std::vector<TranscriptPassage>{expected});

  // The untrimmed query with the limit; the query and the chunk's rows analysed in one request; one
  // highlight request with the query's index terms, its stop words left out, joined by U+001F.
  const auto& requests = worker().requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].kind, Kind::hybrid);
  EXPECT_EQ(requests[0].text, " The Budget ");
  EXPECT_EQ(requests[0].limit, 50u);
  EXPECT_EQ(requests[1].kind, Kind::analyze);
  EXPECT_EQ(requests[1].values, (Strings{" The Budget ", "Opening remarks", "The budget is final"}));
  EXPECT_EQ(requests[2].kind, Kind::highlight);
  EXPECT_EQ(requests[2].text, "budget");
  EXPECT_EQ(requests[2].values, Strings{"The budget is final"});
}

TEST_F(SearchTest, OnlyTheRowsThatDecideShownPassagesAreAnalysedEachOnce) {
  const auto recording = add_recording();
  add_utterance(recording, "u1", "budget one", 0);
  add_utterance(recording, "u2", "shared words", 1000);
  add_utterance(recording, "u3", "budget three", 2000);
  add_utterance(recording, "u4", "lonely budget", 3000);
  add_utterance(recording, "u5", "budget five", 4000);
  add_utterance(recording, "u6", "budget six", 5000);
  add_chunk("c1", recording, {{"u1"}, {"u2"}});
  add_chunk("c3", recording, {{"u4"}});          // one row: the passage either way, analysed for its match
  add_chunk("c4", recording, {{"u4"}, {"u1"}});  // every row shown already
  add_chunk("c2", recording, {{"u2"}, {"u3"}});  // overlaps c1
  add_chunk("c5", recording, {{"u5"}, {"u6"}});  // past the limit
  auto found = build("budget", 3, {hit("c1"), hit("c3"), hit("c4"), hit("c2"), hit("c5")});
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(texts_of(*found), (Strings{"budget one", "lonely budget", "budget three"}));
  EXPECT_EQ((*found)[2].search_passage_rank, 3u);

  Strings analysed;
  for (const auto& request : worker().requests_of(Kind::analyze)) {
    analysed.insert(analysed.end(), request.values.begin(), request.values.end());
  }
  EXPECT_EQ(analysed, (Strings{"budget", "budget one", "shared words", "lonely budget", "budget three"}));
}

TEST_F(SearchTest, LinesThatSayMoreOfTheQueryLeadTheLexicalPassages) {
  // Every chunk matched (through a title that holds both words, say); within and across chunks the line
  // that says both words comes before those that say one, and chunk order stays among equals.
  const auto recording = add_recording();
  add_utterance(recording, "u1", "the launch demo is on Tuesday", 0);
  add_utterance(recording, "u2", "the launch budget is 40,000", 1000);
  add_utterance(recording, "u3", "welcome to the launch", 2000);
  add_utterance(recording, "u4", "we raised the launch budget", 3000);
  add_utterance(recording, "u5", "nothing of the words", 4000);
  add_chunk("c1", recording, {{"u1"}, {"u2"}});
  add_chunk("c2", recording, {{"u3"}, {"u4"}, {"u5"}});
  add_chunk("c3", recording, {{"u5"}});
  auto found = build("launch budget", 10, {hit("c1"), hit("c2"), hit("c3")});
  ASSERT_TRUE(found) << found.error();
  // c3's one row says neither word (its chunk matched by something else) and comes last.
  EXPECT_EQ(texts_of(*found), (Strings{"the launch budget is 40,000", "we raised the launch budget",
                                       "the launch demo is on Tuesday", "welcome to the launch", "nothing of the words"}));
  std::vector<std::uint32_t> said;
  for (const auto& passage : *found) said.push_back(passage.query_terms_said);
  EXPECT_EQ(said, (std::vector<std::uint32_t>{2, 2, 1, 1, 0}));
  EXPECT_EQ((*found)[0].query_terms_asked, 2u);
}

TEST_F(SearchTest, AChunkWithoutTheQueryTermsGivesAllItsUtterancesAndNoHighlights) {
  const auto recording = add_recording();
  add_utterance(recording, "u1", "one thing", 0);
  add_utterance(recording, "u2", "another thing", 1000);
  add_chunk("c1", recording, {{"u1"}, {"u2"}});
  // An analyser that drops stop words: a query of stop words has no index terms.
  worker().set_analyzer([](const std::string& text) {
    Strings terms;
    for (const auto& word : store::lower_case_word_runs(text)) {
      if (word != "the" && word != "of") terms.push_back(word);
    }
    return terms;
  });
  auto found = build("the of", 10, {hit("c1")});
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(texts_of(*found), (Strings{"one thing", "another thing"}));
  EXPECT_TRUE(worker().requests_of(Kind::highlight).empty());
  EXPECT_TRUE((*found)[0].highlights.empty());
}

// The rows of a lexical chunk and the words marked in them follow the query's meaningful words; a
// query of stop words alone keeps them all.
TEST_F(SearchTest, StopWordsOfALongerQueryChooseNoRowAndMarkNothing) {
  const auto recording = add_recording();
  add_utterance(recording, "u1", "the team meets for lunch", 0);
  add_utterance(recording, "u2", "the budget review", 1000);
  add_chunk("c1", recording, {{"u1"}, {"u2"}});
  struct Case {
    std::string query;
    Strings passages;
    std::string marked;  // the term string of the highlight request
  };
  for (const Case& c : std::vector<Case>{
           {"the budget for", {"the budget review"}, "budget"},
           {"the for", {"the team meets for lunch", "the budget review"}, "for\x1fthe"},
       }) {
    auto found = build(c.query, 10, {hit("c1")});
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(texts_of(*found), c.passages) << c.query;
    EXPECT_EQ(worker().requests_of(Kind::highlight).back().text, c.marked) << c.query;
  }
}

TEST_F(SearchTest, AnUtteranceReachedTwiceKeepsItsFirstChunk) {
  const auto recording = add_recording();
  add_utterance(recording, "u1", "budget one", 0);
  add_utterance(recording, "u2", "budget two", 1000);
  add_utterance(recording, "u3", "budget three", 2000);
  add_chunk("c1", recording, {{"u1"}, {"u2"}});
  add_chunk("c2", recording, {{"u2"}, {"u3"}});
  auto found = build("budget", 10, {hit("c1"), semantic_hit("c2")});
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(texts_of(*found), (Strings{"budget one", "budget two", "budget three"}));
  EXPECT_EQ((*found)[1].search_passage_rank, 0u);
  EXPECT_EQ((*found)[1].match_kind, "lexical");
  EXPECT_EQ((*found)[2].search_passage_rank, 1u);
  EXPECT_EQ((*found)[2].match_kind, "semantic");
}

TEST_F(SearchTest, TheLimitStopsReadingRowsAndHits) {
  const auto recording = add_recording();
  add_utterance(recording, "u1", "budget one", 0);
  add_utterance(recording, "u2", "budget two", 1000);
  add_utterance(recording, "u3", "budget three", 2000);
  add_chunk("c1", recording, {{"u1"}, {"u2"}, {"u3"}});
  // The chunk after the limit is never read, so its missing rows do not matter.
  auto found = build("budget", 2, {hit("c1"), hit("nowhere")});
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(texts_of(*found), (Strings{"budget one", "budget two"}));

  EXPECT_EQ(build("budget", 10, {hit("c1"), hit("nowhere")}).error().text(),
            "Transcript search index returned an unmapped chunk: nowhere");
}

TEST_F(SearchTest, WorkerFailuresAtAnyStepFailTheSearch) {
  struct Case {
    Kind kind;
    Behaviour behaviour;
    std::string_view error;
  };
  for (const Case& c :
       {Case{Kind::hybrid, Behaviour::refuse, search::index::kWorkerNotRunning},
        Case{Kind::hybrid, Behaviour::drop_reply, search::index::kWorkerStoppedBeforeReplying},
        Case{Kind::hybrid, Behaviour::hold_reply, search::index::kStillIndexing},
        Case{Kind::analyze, Behaviour::drop_reply, search::index::kWorkerStoppedBeforeReplying},
        Case{Kind::embed, Behaviour::hold_reply, search::index::kStillIndexing},
        Case{Kind::highlight, Behaviour::refuse, search::index::kWorkerNotRunning}}) {
    SearchStore fresh;
    const auto recording = fresh.add_recording();
    fresh.add_chunk_utterance(recording, "c1", "budget");
    fresh.worker().on_hybrid("budget", std::vector<SearchHit>{semantic_hit("c1")});
    fresh.worker().set_reply_limit(std::chrono::milliseconds(20));
    fresh.worker().set_behaviour(c.kind, c.behaviour);
    auto found = search::transcripts::search_worker_request(fresh.store(), "budget", 10);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().text(), c.error);
  }

  const auto recording = add_recording();
  add_chunk_utterance(recording, "c1", "budget");
  worker().on_hybrid("budget", search::index::HitsReply(fail("the index is damaged")));
  EXPECT_EQ(search::transcripts::search_worker_request(store(), "budget", 10).error().text(),
            "the index is damaged");
  worker().fail_analysis("analysis failed");
  EXPECT_EQ(build("budget", 10, {hit("c1")}).error().text(), "analysis failed");
}

// The index answers a search before its rows are read: a recording deleted in between (by another
// thread, as the store lets it) is left out of the passages, never the search's failure. Its chunks are
// still mapped while the worker has not caught up, or already gone when it has.
TEST_F(SearchTest, HitsOfRecordingsDeletedMeanwhileAreLeftOut) {
  constexpr int kRecordings = 16;
  std::vector<std::int64_t> recordings;
  std::vector<SearchHit> hits;
  for (int i = 0; i < kRecordings; ++i) {
    const auto recording = add_recording();
    const std::string chunk = "v1:" + std::to_string(recording) + ":00000:0123456789abcdef";
    add_utterance(recording, "u" + std::to_string(i), "budget line " + std::to_string(i));
    add_chunk(chunk, recording, {{"u" + std::to_string(i)}});
    recordings.push_back(recording);
    hits.push_back(i % 2 == 0 ? hit(chunk) : semantic_hit(chunk));
  }
  const auto keep = [](std::string_view stored, std::int64_t) -> Result<std::string> {
    return std::string(stored);
  };
  std::atomic<bool> deleting = true;
  std::thread deleter([&] {
    for (std::size_t i = 1; i < recordings.size(); ++i) {
      EXPECT_TRUE(store::delete_saved_recording(store(), recordings[i], keep));
      // Every other one as the worker leaves it once it has dropped the recording's chunks.
      if (i % 2 == 0)
        exec("DELETE FROM index_chunk_rows WHERE session_id = " + std::to_string(recordings[i]));
    }
    deleting = false;
  });
  std::size_t searches = 0;
  while (deleting.load() || searches == 0) {
    auto found = build("budget", 50, hits);
    ++searches;
    if (!found) {
      ADD_FAILURE() << "search " << searches << ": " << found.error();
      break;
    }
  }
  deleter.join();
  auto found = build("budget", 50, hits);
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().session_id, recordings.front());
  // A chunk the store cannot map while its recording is still there stays the index's fault.
  auto unmapped =
      build("budget", 50, {hit("v1:" + std::to_string(recordings.front()) + ":00001:fedcba9876543210")});
  ASSERT_FALSE(unmapped);
  EXPECT_EQ(unmapped.error().text().rfind("Transcript search index returned an unmapped chunk: ", 0), 0u);
}

TEST_F(SearchTest, LongUtterancesAreCutAroundTheQueryWords) {
  struct Case {
    std::size_t words;
    std::vector<std::size_t> marked;
    std::string expected;  // empty: the whole text
  };
  const std::string e = "\u2026";
  const std::vector<Case> cases = {
      {41, {20}, ""},
      {50, {}, ""},
      {42, {21}, e + " " + word_range(1, 41, {21})},
      {60, {30}, e + " " + word_range(10, 50, {30}) + " " + e},
      {100, {0}, word_range(0, 20, {0}) + " " + e},
      {200, {50, 80}, e + " " + word_range(30, 100, {50, 80}) + " " + e},
      {200, {10, 100}, word_range(0, 30, {10}) + " " + e + " " + word_range(80, 120, {100}) + " " + e},
      {42, {0, 41}, ""},  // two windows that touch cover everything
  };
  const auto recording = add_recording();
  std::vector<SearchHit> hits;
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string text = numbered_words(cases[i].words, cases[i].marked);
    add_chunk_utterance(recording, "c" + std::to_string(i), text);
    hits.push_back(semantic_hit("c" + std::to_string(i)));
    expected.push_back(cases[i].expected.empty() ? text : cases[i].expected);
  }
  auto found = build("budget", 50, hits);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(texts_of(*found), expected);
  // Highlights are asked for the texts as cut.
  EXPECT_EQ(worker().requests_of(Kind::highlight).at(0).values, expected);
}

struct NarrowingCase {
  std::vector<std::optional<std::vector<float>>> vectors;  // per utterance u0, u1, u2; none: not stored
  Strings kept;
  std::vector<bool> most_relevant;
};

std::optional<std::vector<float>> score(float value) {
  return std::vector<float>{value, 0.0f};
}

TEST(SemanticNarrowing, KeepsTheClosestUtterancesOfEachSemanticChunk) {
  const std::optional<std::vector<float>> none;
  const std::vector<NarrowingCase> cases = {
      {{score(0.50f), score(0.46f), score(0.10f)}, {"u0", "u1"}, {true, true}},
      {{score(0.46f), score(0.50f), score(0.10f)}, {"u0", "u1"}, {true, true}},  // kept in chunk order
      {{score(0.30f), score(0.20f), none}, {"u0"}, {true}},
      {{score(0.26f), score(0.24f), score(0.10f)}, {"u0", "u1"}, {false, false}},
      {{score(0.30f), score(0.26f), score(0.10f)}, {"u0", "u1"}, {true, false}},
      {{none, none, none}, {"u0", "u1", "u2"}, {false, false, false}},
      // Another dimension than the query's, or a value that is not finite: no score.
      {{std::vector<float>{0.9f, 0.0f, 0.0f}, score(0.20f), std::vector<float>{NAN, 1.0f}}, {"u1"}, {false}},
  };
  for (const NarrowingCase& c : cases) {
    SearchStore s;
    const auto recording = s.add_recording();
    s.add_chunk_utterance(recording, "lex", "lexical budget");
    for (std::size_t i = 0; i < 3; ++i) {
      const std::string name = "u" + std::to_string(i);
      s.add_utterance(recording, name, name, static_cast<std::int64_t>(1000 * (i + 1)));
      if (c.vectors[i]) s.add_vector(recording, name, *c.vectors[i]);
    }
    s.add_chunk("sem", recording, {{"u0"}, {"u1"}, {"u2"}});
    s.worker().on_embed("budget", std::vector<float>{1.0f, 0.0f});

    auto found = s.build("budget", 10, {hit("lex"), semantic_hit("sem")});
    ASSERT_TRUE(found) << found.error();
    Strings kept(c.kept);
    kept.insert(kept.begin(), "lexical budget");  // lexical passages are never narrowed
    EXPECT_EQ(texts_of(*found), kept);
    std::vector<bool> marks;
    for (std::size_t i = 1; i < found->size(); ++i) marks.push_back((*found)[i].most_relevant);
    EXPECT_EQ(marks, c.most_relevant) << kept[1];
    EXPECT_EQ(s.worker().requests_of(Kind::embed).size(), 1u);
  }
}

// The answer of a question says its words once, or in another form, while a neighbour may repeat its
// small words and be nearer by vector: the closest is the utterance that says the most of the question's
// words, and it comes first; the neighbour stays for the word it says, behind it and not marked.
TEST(SemanticNarrowing, TheUtteranceSayingMostOfTheQuestionsWordsIsTheClosest) {
  SearchStore s;
  const auto recording = s.add_recording();
  const Strings texts = {"the documentation still needs the new screenshots", "I will take the screenshots by Friday",
                         "great, that closes the checklist"};
  const std::vector<float> scores = {0.42f, 0.30f, 0.10f};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string name = "u" + std::to_string(i);
    s.add_utterance(recording, name, texts[i], static_cast<std::int64_t>(1000 * (i + 1)));
    s.add_vector(recording, name, *score(scores[i]));
  }
  s.add_chunk("sem", recording, {{"u0"}, {"u1"}, {"u2"}});
  s.worker().on_embed("who takes the screenshots", std::vector<float>{1.0f, 0.0f});

  auto found = s.build("who takes the screenshots", 10, {semantic_hit("sem")});
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(texts_of(*found), (Strings{texts[1], texts[0]}));
  EXPECT_TRUE((*found)[0].most_relevant);
  EXPECT_FALSE((*found)[1].most_relevant);
}

TEST_F(SearchTest, SemanticNarrowingFailures) {
  const auto recording = add_recording();
  add_chunk_utterance(recording, "sem", "words");
  worker().on_embed("budget", std::vector<float>{1.0f});
  exec("INSERT INTO utterance_vectors(session_id, stable_id, vector) VALUES(" + std::to_string(recording) +
       ", 'sem', 'not a vector')");
  EXPECT_EQ(build("budget", 10, {semantic_hit("sem")}).error().text(),
            "read utterance vector: Invalid column type Text at index: 0, name: vector");
  worker().on_embed("budget", search::index::VectorReply(fail("the embedding failed")));
  EXPECT_EQ(build("budget", 10, {semantic_hit("sem")}).error().text(), "the embedding failed");
  // Without a query vector every utterance stays.
  worker().on_embed("budget", std::vector<float>{});
  EXPECT_EQ(texts_of(build("budget", 10, {semantic_hit("sem")}).value()), Strings{"words"});
}

TEST_F(SearchTest, HighlightsAreCountedInUtf16CodeUnits) {
  const auto recording = add_recording();
  // Bytes: "Caf" 0-2, "é" 3-4, "budget" 6-11, the emoji 13-16, "plan" 18-21; 22 bytes in all.
  const std::string text = "Café budget \U0001F600 plan";
  add_chunk_utterance(recording, "c1", text);
  worker().set_highlighter([](const std::string&, const std::string&) {
    return ScriptedWorker::Spans{{6, 12}, {13, 17}, {3, 5}, {18, 22}, {3, 4}, {12, 30}, {12, 6}, {14, 17}};
  });
  auto found = build("budget plan", 10, {hit("c1")});
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 1u);
  // Kept: budget, the emoji (two units), é (one unit), plan. Dropped: a span ending inside é, one past the
  // end, one that ends before it starts, and one starting inside the emoji.
  EXPECT_EQ((*found)[0].highlights,
            (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{5, 11}, {12, 14}, {3, 4}, {15, 19}}));
  EXPECT_EQ(worker().requests_of(Kind::highlight).at(0).text, "budget\x1fplan");
}

}  // namespace
}  // namespace corvalune::testing
