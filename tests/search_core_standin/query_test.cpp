// Syncing recordings, counting, and the four kinds of query.

#include <cmath>
#include <map>
#include <set>

#include <fmt/format.h>
#include <sqlite3.h>

#include "search_core_standin/fixture.h"

namespace corvalune::testing {
namespace {

// Two of these vectors have a cosine of 1 for the same component and 0 for different ones, which
// makes semantic scores predictable.
std::vector<float> unit(std::size_t component) {
  std::vector<float> vector(768, 0.0f);
  vector[component] = 1.0f;
  return vector;
}

// Lays the vectors end to end, the form sync_vectors takes; their order must match the order of
// the chunks.
std::vector<float> joined(std::initializer_list<std::vector<float>> vectors) {
  std::vector<float> out;
  for (const auto& vector : vectors) out.insert(out.end(), vector.begin(), vector.end());
  return out;
}

class SearchCoreQueries : public SearchCoreStandIn {
 protected:
  // A null vector of length 0 switches the semantic tier off. The plain query entry would embed
  // the text itself and could add semantic hits to the ones under test.
  std::vector<FoundHit> lexical_only(std::string_view text, std::uint64_t capacity = 100) {
    return SearchCoreLibrary::collect(
        capacity, [&](sc::HitRecord* hits, std::uint64_t cap, std::uint64_t* count) {
          return lib_.query_with_vector(index_, text.data(), text.size(), nullptr, 0, hits, cap, count);
        });
  }
  std::vector<FoundHit> with_vector(std::string_view text, const std::vector<float>& vector,
                                    std::uint64_t capacity = 100) {
    return SearchCoreLibrary::collect(
        capacity, [&](sc::HitRecord* hits, std::uint64_t cap, std::uint64_t* count) {
          return lib_.query_with_vector(index_, text.data(), text.size(), vector.data(), vector.size(), hits,
                                        cap, count);
        });
  }
  std::vector<FoundHit> scoped(std::string_view text, const std::vector<std::string>& keys,
                               std::uint64_t capacity = 100) {
    // The views point into `keys`, which outlives the call. An empty list goes as null with a
    // count of 0 and means every recording, not none.
    std::vector<sc::StringView> scope;
    for (const auto& key : keys) scope.push_back({key.data(), key.size()});
    return SearchCoreLibrary::collect(
        capacity, [&](sc::HitRecord* hits, std::uint64_t cap, std::uint64_t* count) {
          return lib_.lexical_scoped(index_, text.data(), text.size(), scope.empty() ? nullptr : scope.data(),
                                     scope.size(), hits, cap, count);
        });
  }
  std::vector<FoundHit> semantic(const std::vector<float>& vector, std::uint64_t capacity = 100) {
    return SearchCoreLibrary::collect(
        capacity, [&](sc::HitRecord* hits, std::uint64_t cap, std::uint64_t* count) {
          return lib_.semantic_with_vector(index_, vector.data(), vector.size(), hits, cap, count);
        });
  }
  // Here the library embeds the text itself, while semantic() above supplies a finished vector.
  std::vector<FoundHit> semantic_text(std::string_view text) {
    return SearchCoreLibrary::collect(100, [&](sc::HitRecord* hits, std::uint64_t cap, std::uint64_t* count) {
      return lib_.semantic(index_, text.data(), text.size(), hits, cap, count);
    });
  }
  // Picks one of two function pointers of the same type and then calls it; `spoken` limits the
  // count to the chunk's text field.
  std::uint64_t terms(std::string_view term, bool spoken) {
    return (spoken ? lib_.term_count_spoken : lib_.term_count)(index_, term.data(), term.size());
  }

  // The handle from open() is on the fixture's list, so TearDown closes it. A test that reopens
  // the index must go through close() and store the new handle in `index_`.
  void SetUp() override {
    SearchCoreStandIn::SetUp();
    index_ = open();
    ASSERT_NE(index_, nullptr);
  }

  sc::IndexHandle index_ = nullptr;
};

std::vector<std::int32_t> kinds(const std::vector<FoundHit>& hits) {
  std::vector<std::int32_t> out;
  for (const auto& hit : hits) out.push_back(hit.kind);
  return out;
}

TEST_F(SearchCoreQueries, SyncReplacesEverythingOfARecording) {
  ASSERT_EQ(lib_.sync(index_, "1", {chunk("a", "alpha budget"), chunk("b", "beta budget")}), 0)
      << lib_.error();
  ASSERT_EQ(lib_.sync(index_, "2", {chunk("c", "gamma budget")}), 0) << lib_.error();
  EXPECT_EQ(lib_.document_count(index_), 3u);

  // Recording 1 trades a and b for d, so the count goes from 3 to 3 - 2 + 1 = 2.
  ASSERT_EQ(lib_.sync(index_, "1", {chunk("d", "delta budget")}), 0) << lib_.error();
  EXPECT_EQ(lib_.document_count(index_), 2u);
  // A count alone would not show terms left behind by a replaced chunk; this search would.
  EXPECT_TRUE(lexical_only("alpha").empty());
  EXPECT_EQ(ids(lexical_only("delta")), std::vector<std::string>{"d"});

  // A chunk id synced under another recording is held once, by the recording that synced it last.
  ASSERT_EQ(lib_.sync(index_, "2", {chunk("c", "gamma budget"), chunk("d", "delta moved")}), 0)
      << lib_.error();
  // The count stays at 2 although recording 2 grew by a chunk, because d moved there from
  // recording 1 and was not doubled.
  EXPECT_EQ(lib_.document_count(index_), 2u);
  EXPECT_EQ(ids(scoped("delta", {"2"})), std::vector<std::string>{"d"});
  EXPECT_TRUE(scoped("delta", {"1"}).empty());

  // No chunks: the recording is left with nothing.
  ASSERT_EQ(lib_.sync_session(index_, "2", 1, nullptr, 0), 0) << lib_.error();
  // Reaching 0 also confirms that recording 1 had nothing left after d moved away.
  EXPECT_EQ(lib_.document_count(index_), 0u);
  EXPECT_TRUE(lexical_only("budget").empty());
}

TEST_F(SearchCoreQueries, TermCountsUseTheAnalyzer) {
  ASSERT_EQ(lib_.sync(index_, "1",
                      {chunk("a", "Café budget", "Weekly", "Ana"), chunk("b", "cafe plans", "Budget"),
                       chunk("c", "nothing", "", "", "Budget Office")}),
            0)
      << lib_.error();
  // The numbers count chunks. "budget" is in the text of a, the title of b and the participants of
  // c, so it gives 3 overall and 1 spoken. "CAFÉ" folds to the word in the texts of a and b. Terms
  // that analyze to nothing, such as "!!", count 0 and do not fail.
  const struct {
    const char* term;
    std::uint64_t any;
    std::uint64_t spoken;
  } kCases[] = {
      {"budget", 3, 1}, {"BUDGET", 3, 1}, {"CAFÉ", 2, 2}, {"ana", 1, 0},
      {"weekly", 1, 0}, {"absent", 0, 0}, {"", 0, 0},     {"!!", 0, 0},
  };
  for (const auto& item : kCases) {
    EXPECT_EQ(terms(item.term, false), item.any) << item.term;
    EXPECT_EQ(terms(item.term, true), item.spoken) << item.term;
  }
}

TEST_F(SearchCoreQueries, LexicalRankingRequiresEveryTermAndWeighsFields) {
  // The same words in each chunk, "budget" in a different field each time; field lengths are equal.
  ASSERT_EQ(lib_.sync(index_, "1",
                      {chunk("text", "budget review notes", "weekly sync", "ana", "bo"),
                       chunk("speakers", "review notes plans", "weekly sync", "budget", "bo"),
                       chunk("title", "review notes plans", "budget sync", "ana", "bo"),
                       chunk("participants", "review notes plans", "weekly sync", "ana", "budget"),
                       chunk("other", "weather is sunny", "weekly sync", "ana", "bo")}),
            0)
      << lib_.error();
  // The order follows the field weights that the bm25 test below passes: 1.2 for the title, 1.0
  // for the text, 0.15 for speakers and 0.10 for participants.
  const auto hits = lexical_only("Budget");
  EXPECT_EQ(ids(hits), (std::vector<std::string>{"title", "text", "speakers", "participants"}));
  for (std::size_t i = 0; i < hits.size(); ++i) {
    EXPECT_EQ(hits[i].kind, 0);
    EXPECT_TRUE(std::isfinite(hits[i].score));
    if (i > 0) {
      // Strictly falling scores rule out ties, which would be settled by chunk id and give exactly
      // the reverse order here.
      EXPECT_GT(hits[i - 1].score, hits[i].score);
    }
  }
  // All four hold "review" in their text, but three hold "budget" in another field, so the terms
  // of a query may be spread over the fields of a chunk.
  EXPECT_EQ(ids(lexical_only("budget review")),
            (std::vector<std::string>{"title", "text", "speakers", "participants"}));
  // Each word occurs in some chunk but no chunk holds both, so nothing matches.
  EXPECT_EQ(ids(lexical_only("budget weather")), std::vector<std::string>{});
  // "text" occurs only as a chunk id, and ids are not searched.
  EXPECT_EQ(ids(lexical_only("BUDGET text")), std::vector<std::string>{});
  // The limit must apply after ranking: the best two remain, not the first two found.
  EXPECT_EQ(ids(lexical_only("budget", 2)), (std::vector<std::string>{"title", "text"}));
}

// The index keeps chunk lengths in memory for ranking; every score must still be exactly FTS5's bm25()
// over the file: after rewriting a recording (its row ids used again for chunks of other lengths) and
// after opening the index again (lengths not yet known).
TEST_F(SearchCoreQueries, LexicalScoresAreFts5Bm25OfTheIndexFile) {
  // Reads the same file over a second, read-only connection while the index is still open, so the
  // expected scores come from SQLite itself and not from the library.
  const auto fts5_scores = [&](const std::string& match) {
    std::map<std::string, float> scores;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2((folder() / "index.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    sqlite3_stmt* read = nullptr;
    EXPECT_EQ(
        sqlite3_prepare_v2(db,
                           "SELECT c.chunk_id, bm25(chunk_terms, 1.0, 0.15, 1.2, 0.10) FROM chunk_terms "
                           "JOIN chunks c ON c.id = chunk_terms.rowid WHERE chunk_terms MATCH ?1",
                           -1, &read, nullptr),
        SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_bind_text(read, 1, match.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(read) == SQLITE_ROW) {
      // FTS5's bm25() is lower for better matches, while the library's scores are higher, hence
      // the minus. The cast to float comes last so that the scores can be compared for exact
      // equality.
      scores[reinterpret_cast<const char*>(sqlite3_column_text(read, 0))] =
          static_cast<float>(-sqlite3_column_double(read, 1));
    }
    sqlite3_finalize(read);
    sqlite3_close(db);
    return scores;
  };
  const auto expect_fts5_scores = [&](const char* when) {
    // Each pair holds the query text and its FTS5 form. Quoted words side by side must all match,
    // as in the library's lexical search, and plain lowercase words need no folding that the raw
    // MATCH would miss.
    for (const auto& [query, match] : {std::pair{"budget", "\"budget\""},
                                       {"budget review", "\"budget\" \"review\""},
                                       {"ana", "\"ana\""}}) {
      const auto hits = lexical_only(query);
      const auto expected = fts5_scores(match);
      // Checked first because at() below throws for an id that SQLite did not return. ASSERT
      // leaves only this lambda, and the test goes on.
      ASSERT_EQ(hits.size(), expected.size()) << when << ": " << query;
      for (const auto& hit : hits)
        EXPECT_EQ(hit.score, expected.at(hit.chunk_id)) << when << ": " << query << " " << hit.chunk_id;
    }
  };

  // Lengths differ widely and some fields are empty, because bm25 depends on the length of a chunk
  // relative to the average; chunks of equal length would hide a wrong stored length.
  ASSERT_EQ(lib_.sync(index_, "1",
                      {chunk("a", "budget review", "weekly", "ana"),
                       chunk("b", "budget budget review of the long plan for the next quarter", "", "ana bo"),
                       chunk("c", "review", "budget", "", "ana")}),
            0)
      << lib_.error();
  ASSERT_EQ(
      lib_.sync(index_, "2", {chunk("d", "a short budget"), chunk("e", "budget review and more review")}), 0)
      << lib_.error();
  expect_fts5_scores("written");

  // Recording 2 holds the last row ids: written again, its chunks take them, with other lengths.
  ASSERT_EQ(lib_.sync(index_, "2",
                      {chunk("f", "budget"),
                       chunk("g", "the budget review went on and on about every line of it", "", "ana")}),
            0)
      << lib_.error();
  expect_fts5_scores("rewritten");

  // Closing gives up whatever the library held in memory, so the scores after this have to be
  // worked out from the file again.
  close(index_);
  index_ = open();
  ASSERT_NE(index_, nullptr);
  expect_fts5_scores("opened again");
  // Repeats the check on the same handle: the pass before met a newly opened index, this one meets
  // an index that has already answered these queries.
  expect_fts5_scores("measured");
}

// More matches tie at the limit, or rank above it out of scope, than a query first reads: the answer is
// still the best matches with their ties decided by chunk id, whatever order the chunks were written in.
TEST_F(SearchCoreQueries, TiesAndMatchesOutOfScopeBeyondTheFirstReading) {
  std::vector<ChunkTexts> tied;
  // Written from 39 down to 0, so storage order is the reverse of id order and an answer that kept
  // row order would begin with tie-39.
  for (int i = 39; i >= 0; --i) tied.push_back(chunk(fmt::format("tie-{:02}", i), "budget review"));
  for (const char* best : {"best-c", "best-a", "best-b"}) tied.push_back(chunk(best, "budget budget budget"));
  ASSERT_EQ(lib_.sync(index_, "1", tied), 0) << lib_.error();
  EXPECT_EQ(ids(lexical_only("budget", 5)),
            (std::vector<std::string>{"best-a", "best-b", "best-c", "tie-00", "tie-01"}));
  // The limit cuts through the three-way tie at the top: best-c scores the same as the other two
  // and drops out by its id alone.
  EXPECT_EQ(ids(lexical_only("budget", 2)), (std::vector<std::string>{"best-a", "best-b"}));
  const auto all = ids(lexical_only("budget", 100));
  // 40 tied chunks and 3 better ones make 43, so position 3, counted from zero, is the first of
  // the tied ones.
  ASSERT_EQ(all.size(), 43u);
  EXPECT_EQ(all[3], "tie-00");
  EXPECT_EQ(all.back(), "tie-39");

  // Recording 2's chunks lie between those of 1 and 3 and all rank above them.
  ASSERT_EQ(lib_.sync(index_, "1", {chunk("one", "budget review")}), 0) << lib_.error();
  std::vector<ChunkTexts> between;
  for (int i = 0; i < 40; ++i) between.push_back(chunk(fmt::format("two-{:02}", i), "budget budget budget"));
  ASSERT_EQ(lib_.sync(index_, "2", between), 0) << lib_.error();
  ASSERT_EQ(lib_.sync(index_, "3", {chunk("three", "budget review")}), 0) << lib_.error();
  // 40 better matches lie outside the scope. Taking the best 2 first and filtering by recording
  // afterwards would return nothing.
  EXPECT_EQ(ids(scoped("budget", {"1", "3"}, 2)), (std::vector<std::string>{"one", "three"}));
  EXPECT_EQ(ids(scoped("budget", {"3"}, 1)), std::vector<std::string>{"three"});
  EXPECT_EQ(ids(scoped("budget", {"2"}, 3)), (std::vector<std::string>{"two-00", "two-01", "two-02"}));
}

TEST_F(SearchCoreQueries, ScopedQueriesKeepToTheirRecordings) {
  for (const char* key : {"1", "2", "3"}) {
    ASSERT_EQ(lib_.sync(index_, key, {chunk(std::string("chunk-") + key, "roadmap review")}), 0)
        << lib_.error();
  }
  // The three texts are identical, so the scores tie and the chunk ids fix the order expected
  // here.
  EXPECT_EQ(ids(scoped("roadmap", {"1", "3"})), (std::vector<std::string>{"chunk-1", "chunk-3"}));
  EXPECT_EQ(ids(scoped("roadmap", {})), (std::vector<std::string>{"chunk-1", "chunk-2", "chunk-3"}));
  EXPECT_TRUE(scoped("roadmap", {"4"}).empty());
  EXPECT_TRUE(scoped("unrelated", {}).empty());  // lexical only: no semantic fill-in
  EXPECT_EQ(kinds(scoped("roadmap", {"2"})), std::vector<std::int32_t>{0});
}

TEST_F(SearchCoreQueries, SemanticQueriesRankStoredVectorsByCosine) {
  ASSERT_EQ(lib_.sync_vectors(index_, "1", {chunk("x", "first"), chunk("y", "second"), chunk("z", "third")},
                              joined({unit(0), unit(1), unit(2)})),
            0)
      << lib_.error();
  // 0.6² + 0.8² = 1, so the vector has length 1 and its cosine with unit(1) is 0.8 for y, with
  // unit(0) 0.6 for x and with unit(2) 0 for z. A score of 0 is left out, not ranked last.
  std::vector<float> between(768, 0.0f);
  between[0] = 0.6f;
  between[1] = 0.8f;
  const auto hits = semantic(between);
  ASSERT_EQ(ids(hits), (std::vector<std::string>{"y", "x"}));  // z shares nothing with the query
  EXPECT_NEAR(hits[0].score, 0.8, 1e-6);
  EXPECT_NEAR(hits[1].score, 0.6, 1e-6);
  EXPECT_EQ(kinds(hits), (std::vector<std::int32_t>{1, 1}));
  EXPECT_EQ(ids(semantic(between, 1)), std::vector<std::string>{"y"});

  // Vectors computed by the library itself: a text gets its best match from its own embedding.
  ASSERT_EQ(lib_.sync(index_, "2", {chunk("own", "quarterly hiring plan"), chunk("else", "lunch menu")}), 0);
  // The chunk has no title, so its embedding text is the spoken text alone. The query differs from
  // it only in case and must reach a cosine of about 1.
  const auto own = semantic_text("Quarterly hiring plan");
  ASSERT_FALSE(own.empty());
  EXPECT_EQ(own[0].chunk_id, "own");
  EXPECT_NEAR(own[0].score, 1.0, 1e-5);
  EXPECT_TRUE(semantic_text("   ").empty());
}

TEST_F(SearchCoreQueries, FewLexicalHitsAreFollowedBySemanticOnes) {
  // Two chunks hold both words; three hold one of them, so only the library's own embedding relates them.
  ASSERT_EQ(lib_.sync(index_, "1",
                      {chunk("both-1", "budget review today"), chunk("both-2", "the budget review"),
                       chunk("one-1", "budget only"), chunk("one-2", "review only"),
                       chunk("one-3", "budget again"), chunk("none", "weather sunny")}),
            0)
      << lib_.error();
  const auto hits = lib_.run_query(index_, "budget review");
  ASSERT_GE(hits.size(), 5u);
  // Lexical hits come first whatever their scores, and neither is repeated in the semantic part.
  // "none" shares no word with the query and is missing altogether.
  EXPECT_EQ(kinds(hits), (std::vector<std::int32_t>{0, 0, 1, 1, 1}));
  const auto found = ids(hits);
  // Compared as sets because only the tier of each chunk matters here, not the order within a
  // tier.
  EXPECT_EQ(std::set<std::string>(found.begin(), found.begin() + 2),
            (std::set<std::string>{"both-1", "both-2"}));
  EXPECT_EQ(std::set<std::string>(found.begin() + 2, found.end()),
            (std::set<std::string>{"one-1", "one-2", "one-3"}));

  // The capacity bounds both tiers together.
  EXPECT_EQ(kinds(lib_.run_query(index_, "budget review", 3)), (std::vector<std::int32_t>{0, 0, 1}));

  // With a supplied vector the semantic tier ranks by that vector; without one there is no semantic tier.
  EXPECT_EQ(kinds(lexical_only("budget review")), (std::vector<std::int32_t>{0, 0}));
  ASSERT_EQ(lib_.sync_vectors(index_, "2", {chunk("vec", "unrelated words")}, unit(5)), 0) << lib_.error();
  const auto assisted = with_vector("budget review", unit(5));
  // Two lexical hits and "vec". This holds only while the vectors the library made for recording 1
  // score nothing against component 5, so rewording those chunks or choosing another component
  // could change the count.
  ASSERT_EQ(assisted.size(), 3u);
  EXPECT_EQ(kinds(assisted), (std::vector<std::int32_t>{0, 0, 1}));
  EXPECT_EQ(assisted[2].chunk_id, "vec");
}

TEST_F(SearchCoreQueries, FiveLexicalHitsAreEnough) {
  std::vector<ChunkTexts> chunks;
  for (int i = 0; i < 5; ++i)
    chunks.push_back(chunk("budget-" + std::to_string(i), "budget line " + std::to_string(i)));
  // Holds one word of the query, like the chunks that were filled in semantically in the test
  // before. With a capacity of 100 there is room for it, so its absence shows that five lexical
  // hits stop the semantic tier.
  chunks.push_back(chunk("related", "line"));
  ASSERT_EQ(lib_.sync(index_, "1", chunks), 0) << lib_.error();
  EXPECT_EQ(kinds(lib_.run_query(index_, "budget line")), (std::vector<std::int32_t>{0, 0, 0, 0, 0}));
  EXPECT_EQ(kinds(with_vector("budget line", unit(1))), (std::vector<std::int32_t>{0, 0, 0, 0, 0}));
}

TEST_F(SearchCoreQueries, HitRecordsStayValidUntilTheNextCall) {
  ASSERT_EQ(lib_.sync(index_, "1", {chunk("a-rather-long-chunk-identifier-beyond-small-strings", "budget")}),
            0);
  // Uses the raw record instead of collect(), which copies ids at once and would hide a pointer
  // that goes stale after the call.
  sc::HitRecord hit;
  std::uint64_t count = 0;
  ASSERT_EQ(lib_.query(index_, "budget", 6, &hit, 1, &count), 0) << lib_.error();
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(std::string(hit.chunk_id, hit.chunk_id_length),
            "a-rather-long-chunk-identifier-beyond-small-strings");
  // Null with a capacity of 0 is accepted, but unlike in analyze and highlight the count then
  // gives the records written, 0, and not the room needed.
  ASSERT_EQ(lib_.query(index_, "budget", 6, nullptr, 0, &count), 0) << lib_.error();
  EXPECT_EQ(count, 0u);
}

}  // namespace
}  // namespace corvalune::testing
