// The passage search of Discover against a real store and a scripted worker: its stages, the order of
// the hits and the assembly of passages.

#include <algorithm>

#include <gtest/gtest.h>

#include "discover/run/passages.h"
#include "passages/passage_fixture.h"
#include "search/index/search_query.h"

namespace corvalune::testing {
namespace {

using discover::MatchKind;
using discover::RecordingScope;
using discover::RetrievalArm;
using Kind = ScriptedWorker::Kind;
using Behaviour = ScriptedWorker::Behaviour;
using Ids = std::vector<std::string>;

RecordingScope all() {
  return {RecordingScope::Kind::all, {}};
}
RecordingScope sessions(std::vector<std::int64_t> ids) {
  return {RecordingScope::Kind::sessions, std::move(ids)};
}

std::vector<MatchKind> kinds(const std::vector<discover::TranscriptPassage>& passages) {
  std::vector<MatchKind> found;
  for (const auto& passage : passages) found.push_back(passage.match_kind);
  return found;
}

class DiscoverPassagesTest : public PassageTest {
 protected:
  Result<std::vector<discover::TranscriptPassage>> find(std::string_view query,
                                                        std::optional<std::string_view> similar,
                                                        const RecordingScope& scope, std::size_t limit,
                                                        RetrievalArm arm = RetrievalArm::none) {
    return discover::discover_passages(store(), query, similar, scope, limit, arm);
  }
  // `count` chunks named prefix1, prefix2 ... in `recording`, scripted as hits of `text` in that order.
  std::vector<SearchHit> chunk_hits(std::int64_t recording, const std::string& prefix, int count) {
    // Only store rows are written here; the hits reach the worker when the caller passes the
    // returned list to on_search(). Scores fall from 9.9 for i = 1 to 9.0 for i = 10, so list
    // order and score order agree.
    std::vector<SearchHit> hits;
    for (int i = 1; i <= count; ++i) {
      add_chunk_utterance(recording, prefix + std::to_string(i));
      hits.push_back(hit(prefix + std::to_string(i), 10.0f - static_cast<float>(i) / 10));
    }
    return hits;
  }
};

TEST_F(DiscoverPassagesTest, NothingToSearchFindsNothingWithoutAsking) {
  struct Case {
    std::string query;
    std::optional<std::string> similar;
    RecordingScope scope;
  };
  // The first two cases have words to search but a scope that lists no recording. The last two
  // cover every recording but hold only blank text, and the ideographic space U+3000 counts as
  // blank just as the tab does.
  for (const Case& c : {Case{"budget", "budget talk", {RecordingScope::Kind::sessions, {}}},
                        Case{"budget", std::nullopt, {RecordingScope::Kind::selected, {}}},
                        Case{" \u3000\t", std::nullopt, all()}, Case{"", "  \n", all()}}) {
    auto found =
        discover::discover_passages(store(), c.query, c.similar, c.scope, 8, discover::RetrievalArm::none);
    // Having nothing to search is a success with an empty list, not an error.
    ASSERT_TRUE(found) << found.error();
    EXPECT_TRUE(found->empty());
  }
  // All four cases share this worker, so one check at the end covers them all.
  EXPECT_TRUE(worker().requests().empty());
}

TEST_F(DiscoverPassagesTest, UnavailableSearchFailsWithTheStoredReason) {
  // The flag alone is enough to fail the call, with the general text as the error. Once a reason
  // is stored below, that text is returned in its place.
  store().search_status().unavailable = true;
  EXPECT_EQ(
      (discover::discover_passages(store(), "budget", std::nullopt, all(), 8, discover::RetrievalArm::none)
           .error())
          .text(),
      search::index::kNativeSearchUnavailable);
  store().search_status().reason.with_locked([](auto& reason) { reason = "index quarantined"; });
  EXPECT_EQ(
      (discover::discover_passages(store(), "budget", std::nullopt, all(), 8, discover::RetrievalArm::none)
           .error())
          .text(),
      "index quarantined");
  EXPECT_TRUE(worker().requests().empty());
}

TEST_F(DiscoverPassagesTest, QueryWordsChooseTheDirectSearch) {
  struct Case {
    std::string query;
    Ids searched;
  };
  // Function words are dropped beside a content word ("the budget" searches "budget"), yet a query
  // that is a single function word is still searched, trimmed of its spaces. Several function
  // words without a content word lead to no search at all.
  for (const Case& c : {Case{"  the ", {"the"}}, Case{"budget", {"budget"}}, Case{"the and of", {}},
                        Case{"the budget", {"budget"}}}) {
    SCOPED_TRACE(c.query);
    // The worker's record is never cleared, so with a shared store searched_texts() would also
    // return the searches of earlier cases.
    PassageStore t;
    t.worker().set_documents(100);
    t.worker().set_count("budget", 40);
    auto found =
        discover::discover_passages(t.store(), c.query, std::nullopt, all(), 8, discover::RetrievalArm::none);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(t.worker().searched_texts(), c.searched);
  }
}

TEST_F(DiscoverPassagesTest, DirectHitsAreRestrictedToTheNarrowedRecordingsOrTheScope) {
  const auto first = add_recording();
  const auto second = add_recording();
  add_chunk_utterance(first, "f1");
  add_chunk_utterance(second, "s1");
  worker().set_documents(100);
  worker().set_count("zebra", 2);
  worker().set_count("quokka", 1);
  // The rare words meet only in the second recording.
  worker().on_search("zebra", {std::to_string(second)}, {hit("s1")});
  worker().on_search("quokka", {std::to_string(second)}, {hit("s1")});
  // This rule has no recording list and so answers under any restriction. That is why the
  // restriction itself has to be read from the recorded request below.
  worker().on_search("zebra quokka", {hit("s1")});

  auto found = discover::discover_passages(store(), "zebra quokka", std::nullopt, all(), 8,
                                           discover::RetrievalArm::none);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(chunk_ids(*found), Ids{"s1"});
  // The last search is the one for the full text; it must carry the second recording alone
  // although the scope was everything.
  EXPECT_EQ(worker().requests_of(Kind::search).back().values, Ids{std::to_string(second)});

  // A restricted scope is searched as listed, without narrowing probes.
  PassageStore t;
  // This new store holds no recordings, so neither listed id exists in it, yet both are passed to
  // the worker. The counts decide the retry: "zebra" with 2 is commoner than "quokka" with 1, so
  // "quokka" is the word kept.
  t.worker().set_documents(100);
  t.worker().set_count("zebra", 2);
  t.worker().set_count("quokka", 1);
  ASSERT_TRUE(discover::discover_passages(t.store(), "zebra quokka", std::nullopt, sessions({first, 42}), 8,
                                          discover::RetrievalArm::none));
  EXPECT_EQ(t.worker().searched_texts(),
            (Ids{"zebra quokka", "quokka"}));  // no hits: the commoner word dropped
  EXPECT_EQ(t.worker().requests_of(Kind::search)[0].values, (Ids{std::to_string(first), "42"}));
}

TEST_F(DiscoverPassagesTest, OtherFormsOfLongWordsAddAtMostThreeVariantSearches) {
  const auto recording = add_recording();
  // This utterance belongs to no chunk and is not a hit. It puts five other forms of the two query
  // words into the transcripts, more than the three variant searches allowed, so "budgeted" and
  // "planner" are left unsearched.
  add_utterance(recording, "vocabulary", "plannings plann budgets budgeted planner");
  std::vector<std::int64_t> scope_ids{recording};
  for (const char* id : {"w1", "w2", "w3"}) {
    scope_ids.push_back(add_recording());
    add_chunk_utterance(scope_ids.back(), id);
  }
  worker().set_documents(100);
  worker().set_count("planning", 3);
  worker().set_count("budget", 4);
  // The single direct hit is d1 with score 9.9. It leaves seven of the eight places open, so the
  // variant searches are worth making.
  worker().on_search("planning budget", chunk_hits(recording, "d", 1));
  // d1 comes back here as well, and must stay one passage marked direct. Each variant replaces one
  // word and keeps the other as typed.
  worker().on_search("plannings budget", {hit("d1", 9.0f), hit("w1", 1.0f)});
  worker().on_search("plann budget", {hit("w2", 3.0f), hit("w1", 1.0f)});
  worker().on_search("planning budgets", {hit("w3", 2.0f)});

  auto found = discover::discover_passages(store(), "planning budget", std::nullopt, sessions(scope_ids), 8,
                                           discover::RetrievalArm::none);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(worker().searched_texts(),
            (Ids{"planning budget", "plannings budget", "plann budget", "planning budgets"}));
  // The direct search and its variants all go out with the whole scope of four recordings and the
  // full limit; neither is divided among them.
  for (const auto& request : worker().requests_of(Kind::search)) {
    EXPECT_EQ(request.values.size(), scope_ids.size());
    EXPECT_EQ(request.limit, 8u);
  }
  // Word-form hits follow the direct ones, best score first.
  EXPECT_EQ(chunk_ids(*found), (Ids{"d1", "w2", "w3", "w1"}));
  // Among the word forms w2 scores 3, w3 scores 2 and w1 scores 1, which is the order expected
  // above even though w1 was found first.
  EXPECT_EQ(kinds(*found), (std::vector<MatchKind>{MatchKind::direct, MatchKind::word_form,
                                                   MatchKind::word_form, MatchKind::word_form}));
}

TEST_F(DiscoverPassagesTest, DirectHitsFillingTheLimitInSeparateRecordingsSkipTheVariantSearches) {
  // Another form of the word is in the transcripts and its search would find a better-scored chunk, but
  // word-form hits rank behind direct ones, so with the limit filled they could not enter the answer.
  for (const RetrievalArm arm : {RetrievalArm::none, RetrievalArm::rrf}) {
    // Each arm needs its own worker record, because the check on searched_texts() expects a single
    // entry.
    PassageStore t;
    const auto a = t.add_recording();
    const auto b = t.add_recording();
    const auto c = t.add_recording();
    t.add_utterance(a, "vocabulary", "planning plannings");
    t.add_chunk_utterance(a, "a1");
    t.add_chunk_utterance(b, "b1");
    t.add_chunk_utterance(c, "c1");
    t.worker().on_search("planning", {hit("a1", 2.0f), hit("b1", 1.0f)});
    // A score of 9 beats both direct hits, so c1 would lead the answer if scores were compared
    // across the two kinds of match.
    t.worker().on_search("plannings", {hit("c1", 9.0f)});

    auto filled = discover::discover_passages(t.store(), "planning", std::nullopt, all(), 2, arm);
    ASSERT_TRUE(filled) << filled.error();
    EXPECT_EQ(chunk_ids(*filled), (Ids{"a1", "b1"}));
    // This has to be checked before the second call, which adds its own searches to the same
    // record.
    EXPECT_EQ(t.worker().searched_texts(), Ids{"planning"});

    // One more place than the direct hits fill: the variant is searched and its hit comes last.
    auto open = discover::discover_passages(t.store(), "planning", std::nullopt, all(), 3, arm);
    ASSERT_TRUE(open) << open.error();
    EXPECT_EQ(chunk_ids(*open), (Ids{"a1", "b1", "c1"}));
    EXPECT_EQ(kinds(*open), (std::vector<MatchKind>{MatchKind::direct, MatchKind::direct, MatchKind::word_form}));
  }
}

TEST_F(DiscoverPassagesTest, BlankQueryWithSimilarityTextBridgesAndAddsTheSimilarHits) {
  const auto a = add_recording();
  const auto b = add_recording();
  // The scripted counts cover the first three words. "status" has none, so the worker answers 0
  // for it, and the bridge text leaves it out.
  add_chunk_utterance(a, "s1", "walrus narwhal tapir status");
  add_chunk_utterance(b, "s2", "gecko");  // one word: nothing to bridge with
  add_chunk_utterance(a, "s3");
  add_chunk_utterance(a, "b1");
  worker().set_documents(100);
  worker().set_count("walrus", 1);
  worker().set_count("narwhal", 2);
  worker().set_count("tapir", 3);
  worker().set_count("gecko", 1);
  // Replies are looked up by exact text, so this one is found only if the spaces around the
  // similarity text passed below are trimmed first.
  worker().on_similar("how did the launch go",
                      std::vector<SearchHit>{hit("s1", 0.9f), hit("s2", 0.8f), hit("s3", 0.7f)});
  // This answers only a search for exactly these three words restricted to recording a. Seeing b1
  // in the result therefore confirms both the bridge text and its restriction.
  worker().on_search("walrus narwhal tapir", {std::to_string(a)}, {hit("s1"), hit("b1")});

  auto found = discover::discover_passages(store(), "", "  how did the launch go ", all(), 8,
                                           discover::RetrievalArm::none);
  ASSERT_TRUE(found) << found.error();
  // One passage per recording first, then the second ones.
  EXPECT_EQ(chunk_ids(*found), (Ids{"b1", "s2", "s1", "s3"}));
  EXPECT_EQ(kinds(*found), (std::vector<MatchKind>{MatchKind::bridge, MatchKind::similar, MatchKind::similar,
                                                   MatchKind::similar}));
  ASSERT_EQ(worker().requests_of(Kind::similar).size(), 1u);
  EXPECT_EQ(worker().requests_of(Kind::similar)[0].limit, 3u);
  const auto bridge = worker().requests_of(Kind::search);
  // Three similar hits lead to one bridge search: s2 and s3 each have a single word, which is too
  // little to bridge with.
  ASSERT_EQ(bridge.size(), 1u);
  EXPECT_EQ(bridge[0].limit, 3u);
}

TEST_F(DiscoverPassagesTest, ManyDirectHitsTakeSimilarHitsOnlyAsBridgesIntoNewRecordings) {
  struct Case {
    std::string name;
    bool similar_in_new_recording;
    std::vector<MatchKind> added;
  };
  // Seven direct hits against a limit of 10 leave three places free, so lack of room is not what
  // keeps the similar hit out. In the second case s1 only points the way: what is added is a
  // bridge hit, never s1 as a similar one.
  for (const Case& c : {Case{"similar hits where the direct ones are", false, {}},
                        Case{"a similar hit in another recording", true, {MatchKind::bridge}}}) {
    SCOPED_TRACE(c.name);
    PassageStore t;
    const auto a = t.add_recording();
    const auto b = t.add_recording();
    std::vector<SearchHit> direct;
    for (int i = 1; i <= 7; ++i) {
      t.add_chunk_utterance(a, "d" + std::to_string(i));
      direct.push_back(hit("d" + std::to_string(i)));
    }
    t.worker().on_search("launch", direct);
    // The recording of s1 is the only difference between the cases. b1 and the reply that finds it
    // are present in both, so its absence in the first case means that no bridge was made.
    t.add_chunk_utterance(c.similar_in_new_recording ? b : a, "s1", "walrus narwhal");
    t.add_chunk_utterance(b, "b1");
    t.worker().set_documents(100);
    t.worker().set_count("walrus", 1);
    t.worker().set_count("narwhal", 2);
    t.worker().on_similar("launch plans", std::vector<SearchHit>{hit("s1")});
    t.worker().on_search("walrus narwhal", {hit("b1")});

    auto found = discover::discover_passages(t.store(), "launch", "launch plans", all(), 10,
                                             discover::RetrievalArm::none);
    ASSERT_TRUE(found) << found.error();
    // The direct hits are filtered out so that the comparison shows just what the similarity stage
    // contributed.
    std::vector<MatchKind> added;
    for (MatchKind kind : kinds(*found)) {
      if (kind != MatchKind::direct) added.push_back(kind);
    }
    EXPECT_EQ(added, c.added);
    // The similarity request goes out in both cases; whether its hits are of use is decided from
    // the reply.
    EXPECT_EQ(t.worker().requests_of(Kind::similar).size(), 1u);
  }
}

TEST_F(DiscoverPassagesTest, UnknownWordReservesPlacesForSimilarHits) {
  std::vector<SearchHit> direct;
  for (int i = 1; i <= 10; ++i) {
    const std::string id = "d" + std::to_string(i);
    // A recording for each chunk keeps the rule of one passage per recording first from changing
    // the order, so the expected list shows the reserved places alone.
    add_chunk_utterance(add_recording(), id);
    // Scores run from 19 down to 10, in list order.
    direct.push_back(hit(id, 20.0f - static_cast<float>(i)));
  }
  for (const char* id : {"s1", "s2", "s3"}) add_chunk_utterance(add_recording(), id);
  worker().set_documents(100);
  worker().set_count("budget", 3);  // "zebra" occurs nowhere
  // Only the text "budget" is scripted, so these hits arrive through a search that leaves out the
  // unknown "zebra".
  worker().on_search("budget", direct);
  worker().on_similar("budget talk", std::vector<SearchHit>{hit("s1"), hit("s2"), hit("s3")});

  auto found = discover::discover_passages(store(), "zebra budget", "budget talk", all(), 8,
                                           discover::RetrievalArm::none);
  ASSERT_TRUE(found) << found.error();
  // Ten direct hits could fill all eight places, but two are kept for similar hits: d1 to d6 take
  // six, s1 and s2 the rest, and d7 to d10 and s3 fall away.
  EXPECT_EQ(chunk_ids(*found), (Ids{"d1", "d2", "d3", "d4", "d5", "d6", "s1", "s2"}));
}

TEST_F(DiscoverPassagesTest, RestrictedScopeAsksForMoreSimilarHitsAndSkipsThoseOutsideIt) {
  const auto inside = add_recording();
  const auto outside = add_recording();
  add_chunk_utterance(outside, "out", "walrus narwhal");
  add_chunk_utterance(inside, "in", "and so on");  // function words only: nothing to bridge from
  // The hit outside the scope comes first in the reply, so it has to be passed over after the
  // answer arrives rather than ending the search for usable ones.
  worker().on_similar("pricing", std::vector<SearchHit>{hit("out"), hit("in")});
  worker().set_documents(100);
  // These counts would make "out" a good source for a bridge, so the absence of word counts below
  // is due to the scope and not to the words.
  worker().set_count("walrus", 1);
  worker().set_count("narwhal", 1);

  auto found = discover::discover_passages(store(), "", "pricing", sessions({inside}), 8,
                                           discover::RetrievalArm::none);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(chunk_ids(*found), Ids{"in"});
  // A similarity reply can be used up by hits outside the scope, so 18 are requested here, against
  // 3 for the same limit of 8 when every recording is in scope.
  EXPECT_EQ(worker().requests_of(Kind::similar)[0].limit, 18u);
  EXPECT_TRUE(worker().requests_of(Kind::count_words).empty());  // no bridge out of the scope
}

TEST_F(DiscoverPassagesTest, ReciprocalRankArmInterleavesSimilarAndOtherHits) {
  struct Case {
    RetrievalArm arm;
    Ids order;
  };
  // Reciprocal rank fusion looks at positions, not scores: d1 and s1 are both first in their lists
  // and d2 and s2 both second, with the direct hit ahead on a tie. d3 has no partner and comes
  // last. For these hits the coverage arm gives the same order as no arm.
  for (const Case& c : {Case{RetrievalArm::rrf, {"d1", "s1", "d2", "s2", "d3"}},
                        Case{RetrievalArm::none, {"d1", "d2", "d3", "s1", "s2"}},
                        Case{RetrievalArm::coverage, {"d1", "d2", "d3", "s1", "s2"}}}) {
    PassageStore t;
    // Separate recordings keep the grouping by recording from hiding the order that the arm
    // produced.
    for (const char* id : {"d1", "d2", "d3", "s1", "s2"}) t.add_chunk_utterance(t.add_recording(), id);
    t.worker().on_search("launch", {hit("d1", 3.0f), hit("d2", 2.0f), hit("d3", 1.0f)});
    t.worker().on_similar("launch plans", std::vector<SearchHit>{hit("s1"), hit("s2")});
    auto found = discover::discover_passages(t.store(), "launch", "launch plans", all(), 8, c.arm);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(chunk_ids(*found), c.order);
  }
}

TEST_F(DiscoverPassagesTest, RowsOfASpanAlreadyTakenAreLeftOut) {
  const auto recording = add_recording();
  // Nine words are enough for the two spans used below, 0 to 5 and 5 to 9, where the end is
  // excluded.
  for (const char* id : {"u1", "u2", "u3"})
    add_utterance(recording, id, "one two three four five six seven eight nine");
  add_chunk("c1", recording, {{"u1", 0, 5}, {"u2", 0, 5}});
  add_chunk("c2", recording, {{"u2", 0, 5}, {"u3", 0, 5}});
  add_chunk("c3", recording, {{"u2", 0, 5}});  // nothing left: skipped
  add_chunk("c4", recording, {{"u1", 5, 9}});  // another span of u1
  // Equal scores leave the order of the list as the order in which spans are taken: c1 claims the
  // first five words of u1 and u2 before c2 and c3 are looked at.
  worker().on_search("budget", {hit("c1"), hit("c2"), hit("c3"), hit("c4")});

  auto found =
      discover::discover_passages(store(), "budget", std::nullopt, all(), 8, discover::RetrievalArm::none);
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(chunk_ids(*found), (Ids{"c1", "c2", "c4"}));
  const auto stable_ids = [](const discover::TranscriptPassage& passage) {
    Ids ids;
    for (const auto& row : passage.rows) ids.push_back(row.stable_id);
    return ids;
  };
  EXPECT_EQ(stable_ids((*found)[0]), (Ids{"u1", "u2"}));
  // c2 also covered u2, whose span c1 had taken, so the passage survives with the one row that is
  // new.
  EXPECT_EQ(stable_ids((*found)[1]), Ids{"u3"});
  // What counts as taken is the span and not the utterance: u1 appears again because c4 starts at
  // its word 5.
  EXPECT_EQ((*found)[2].rows[0].word_start, 5);
}

TEST_F(DiscoverPassagesTest, FirstPassageOfEachRecordingComesFirst) {
  const auto a = add_recording();
  const auto b = add_recording("Pricing review", 1'700'100'000);
  // Ten hits in the first recording (eight direct, two through another form of the word), one in the other.
  auto hits = chunk_hits(a, "a", 10);
  // Eight hits fill the limit, but all in one recording. The word forms are therefore still
  // searched, unlike when the direct hits come from separate recordings.
  worker().on_search("budget", {hits.begin(), hits.begin() + 8});
  // This row has two uses: it puts the form "budgets" into the transcripts, and its four words are
  // covered in full by the span 0 to 4 of the chunk.
  add_utterance(b, "b-row", "The budgets are final.", 1200, "Dana");
  add_chunk("b1", b, {{"b-row", 0, 4}});
  // b1 has by far the lowest score, so score alone would never bring it to second place.
  worker().on_search("budgets", {hits[8], hits[9], hit("b1", 0.5f)});

  auto found =
      discover::discover_passages(store(), "budget", std::nullopt, all(), 8, discover::RetrievalArm::none);
  ASSERT_TRUE(found) << found.error();
  // a1 and b1 open as the first passages of their recordings, then a2 to a7 fill the other six
  // places. a8 gives way to b1 although it is a direct hit with a higher score.
  EXPECT_EQ(chunk_ids(*found), (Ids{"a1", "b1", "a2", "a3", "a4", "a5", "a6", "a7"}));
  const discover::TranscriptPassage& passage = (*found)[1];
  EXPECT_EQ(passage.title, "Pricing review");
  EXPECT_EQ(passage.recording_id, b);
  // The recording's start time differs from the time stored with the row, 1'700'000'000, so a
  // mix-up of the two would show.
  EXPECT_EQ(passage.started_at, 1'700'100'000);
  EXPECT_EQ(passage.score, 0.5f);
  EXPECT_EQ(passage.match_kind, MatchKind::word_form);
  // The end of 1700 comes from add_utterance(), which stores the start of 1200 plus 500 ms; the
  // source and the row's time are fixed there too.
  EXPECT_EQ(passage.rows,
            (std::vector<discover::PassageRow>{
                {"b-row", "system", "Dana", 1200, 1700, 1'700'000'000, "The budgets are final.", 0, 4}}));
}

// A recording deleted after the index answered (its chunks still mapped, or already dropped) is left out.
TEST_F(DiscoverPassagesTest, HitsOfARecordingDeletedMeanwhileAreLeftOut) {
  const auto kept = add_recording();
  add_chunk_utterance(kept, "c1", "budget kept");
  std::vector<SearchHit> hits{hit("c1")};
  // The first round leaves the chunk rows in place after the recording is deleted, and the second
  // removes them as well. Both hits stay in the list, so a single search meets the two states.
  for (const bool mapped : {true, false}) {
    const auto gone = add_recording();
    // The second field of the chunk id is the recording id. It matters once the mapping rows are
    // gone: this hit is then left out, while an unmapped id without that form, such as "ghost" in
    // the next test, fails the call.
    const std::string chunk = "v1:" + std::to_string(gone) + ":00000:0123456789abcdef";
    add_utterance(gone, "g" + std::to_string(gone), "budget gone");
    add_chunk(chunk, gone, {{"g" + std::to_string(gone)}});
    // Deleted hits go in front of c1, so the search has to step over both of them to reach the one
    // that remains.
    hits.insert(hits.begin(), hit(chunk));
    auto db = store().connection();
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->execute_batch("DELETE FROM sessions WHERE id = " + std::to_string(gone)));
    if (!mapped) {
      ASSERT_TRUE((*db)->execute_batch("DELETE FROM index_chunk_rows WHERE session_id = " + std::to_string(gone)));
    }
  }
  worker().on_search("budget", hits);
  auto found = discover::discover_passages(store(), "budget", std::nullopt, all(), 8, discover::RetrievalArm::none);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(chunk_ids(*found), Ids{"c1"});
}

TEST_F(DiscoverPassagesTest, ChunkMissingFromTheIndexTablesFailsTheCall) {
  add_chunk_utterance(add_recording(), "c1");
  // c1 is a good hit and comes first, yet with room for eight passages the unmapped one after it
  // fails the whole call; no partial answer is returned.
  worker().on_search("budget", {hit("c1"), hit("ghost")});
  EXPECT_EQ(
      (discover::discover_passages(store(), "budget", std::nullopt, all(), 8, discover::RetrievalArm::none)
           .error())
          .text(),
      "Transcript search index returned an unmapped chunk: ghost");
  // A full result reads no further.
  auto found =
      discover::discover_passages(store(), "budget", std::nullopt, all(), 1, discover::RetrievalArm::none);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(chunk_ids(*found), Ids{"c1"});
}

TEST_F(DiscoverPassagesTest, WorkerFailuresEndTheCall) {
  struct Case {
    std::string name;
    Kind kind;
    Behaviour behaviour;
    std::string_view error;
  };
  // Each behaviour leads to its own error. A refused message was never sent, a dropped reply
  // destroys its sender unanswered, and a held one keeps the sender alive so that just the reply
  // limit can end the wait. In the similarity cases the direct search is answered with no hits,
  // and the later failure still ends the call.
  for (const Case& c :
       {Case{"direct search", Kind::search, Behaviour::refuse, search::index::kWorkerNotRunning},
        Case{"direct search", Kind::search, Behaviour::drop_reply,
             search::index::kWorkerStoppedBeforeReplying},
        Case{"similarity", Kind::similar, Behaviour::hold_reply, search::index::kStillIndexing},
        Case{"similarity", Kind::similar, Behaviour::refuse, search::index::kWorkerNotRunning}}) {
    SCOPED_TRACE(c.name);
    PassageStore t;
    // The held reply is waited for until this limit passes, so a short one keeps the test quick.
    t.worker().set_reply_limit(std::chrono::milliseconds(20));
    t.worker().set_behaviour(c.kind, c.behaviour);
    EXPECT_EQ((discover::discover_passages(t.store(), "budget", "budget talk", all(), 8,
                                           discover::RetrievalArm::none)
                   .error())
                  .text(),
              c.error);
  }
  PassageStore t;
  // Here the worker does answer, but with an error, and its text is passed on unchanged. The blank
  // query leaves similarity as the only stage that could fail.
  t.worker().on_similar("budget talk", search::index::HitsReply(std::unexpected("similarity search failed")));
  EXPECT_EQ((discover::discover_passages(t.store(), "", "budget talk", all(), 8, discover::RetrievalArm::none)
                 .error())
                .text(),
            "similarity search failed");
}

TEST(RetrievalArm, OnlyExactValuesSelectAnArm) {
  struct Case {
    const char* value;
    RetrievalArm arm;
  };
  // Matching is exact: upper case, a leading space or an extra byte at the end each give no arm,
  // with no error raised. An empty value and an unset one are separate cases with the same result.
  for (const Case& c :
       {Case{"rrf", RetrievalArm::rrf}, Case{"coverage", RetrievalArm::coverage},
        Case{"RRF", RetrievalArm::none}, Case{" rrf", RetrievalArm::none}, Case{"", RetrievalArm::none},
        Case{nullptr, RetrievalArm::none}, Case{"rrf\xff", RetrievalArm::none}}) {
    // A null pointer marks the unset variable and must become nullopt, not a text value.
    const base::Variable value = c.value ? base::Variable(c.value) : std::nullopt;
    EXPECT_EQ(discover::parse_retrieval_arm(value), c.arm) << (c.value ? c.value : "(unset)");
  }
}

}  // namespace
}  // namespace corvalune::testing
