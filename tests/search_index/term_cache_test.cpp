// The worker's memory of analysed texts: answers from it are the library's own, and it stays within its
// byte budget, keeping the texts used most recently.

#include "search/index/term_cache.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "search/index/worker.h"
#include "search_index/index_fixture.h"

namespace corvalune::testing {
namespace {

using search::index::TermCache;
using search::index::TermListsReply;
using Lists = std::vector<std::vector<std::string>>;

TermListsReply analyse(search::index::SearchWorker* worker, const std::vector<std::string>& texts) {
  return search::index::ask<TermListsReply>(worker, [&](search::index::ReplySender<TermListsReply> reply) {
    return search::index::SearchWorkerMessage(search::index::Analyze{std::move(reply), texts});
  });
}

TEST(TermCache, RepeatedAnalysisAnswersAsTheLibraryDid) {
  IndexFixture fixture;
  fixture.add_recording("Budget", {"We trim the budget"});
  fixture.start_worker();

  // Texts met for the first time, one of them twice in the batch, an empty one, then the same texts
  // again in another order beside a new one.
  const auto first = analyse(fixture.worker(), {"Café BUDGET, café", "", "Café BUDGET, café", "会议记录"});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first,
            (Lists{{"cafe", "budget", "cafe"}, {}, {"cafe", "budget", "cafe"}, {"会议", "议记", "记录"}}));
  const auto again = analyse(fixture.worker(), {"会议记录", "plan B", "Café BUDGET, café", ""});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, (Lists{{"会议", "议记", "记录"}, {"plan", "b"}, {"cafe", "budget", "cafe"}, {}}));
}

using search::index::SpanListsReply;
using Spans = std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>>;

SpanListsReply highlight(search::index::SearchWorker* worker, const std::vector<std::string>& texts,
                         const std::string& terms) {
  return search::index::ask<SpanListsReply>(worker, [&](search::index::ReplySender<SpanListsReply> reply) {
    return search::index::SearchWorkerMessage(search::index::Highlight{std::move(reply), texts, terms});
  });
}

TEST(TermCache, RepeatedHighlightsAnswerAsTheLibraryDid) {
  IndexFixture fixture;
  fixture.add_recording("Budget", {"We trim the budget"});
  fixture.start_worker();

  // The same text for other terms and back again; then terms and a text that run together into the
  // same bytes as an earlier pair ("b" + "plan b" and "bplan" + " b") yet mark nothing.
  struct Case {
    std::vector<std::string> texts;
    std::string terms;
    Spans expected;
  };
  const Case cases[] = {
      {{"Café budget, café", "plan b"}, "cafe", {{{0, 5}, {14, 19}}, {}}},
      {{"Café budget, café"}, "budget\x1fplan", {{{6, 12}}}},
      {{"plan b", "Café budget, café"}, "cafe", {{}, {{0, 5}, {14, 19}}}},
      {{"plan b"}, "b", {{{5, 6}}}},
      {{" b"}, "bplan", {{}}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.terms);
    const auto spans = highlight(fixture.worker(), test.texts, test.terms);
    ASSERT_TRUE(spans) << spans.error();
    EXPECT_EQ(*spans, test.expected);
  }
}

TEST(TermCache, KeepsTheMostRecentlyUsedTextsWithinItsBudget) {
  // Room for two entries of these sizes, not three.
  const std::string a(100, 'a'), b(100, 'b'), c(100, 'c');
  TermCache cache(2 * (100 + 4 + 128) + 50);
  cache.insert(a, "aaa\x1f");
  cache.insert(b, "bbb\x1f");
  ASSERT_NE(cache.find(a), nullptr);  // a is now the most recent: b goes first
  cache.insert(c, "ccc\x1f");
  EXPECT_EQ(cache.find(b), nullptr);
  ASSERT_NE(cache.find(a), nullptr);
  EXPECT_EQ(*cache.find(a), "aaa\x1f");
  ASSERT_NE(cache.find(c), nullptr);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_LE(cache.bytes(), 2 * (100 + 4 + 128) + 50u);

  // Keeping a held text again replaces it without counting it twice; a text beyond the budget is not kept.
  const std::size_t bytes = cache.bytes();
  cache.insert(c, "ccc\x1f");
  EXPECT_EQ(cache.bytes(), bytes);
  cache.insert(std::string(1000, 'd'), "d\x1f");
  EXPECT_EQ(cache.find(std::string(1000, 'd')), nullptr);
  EXPECT_EQ(cache.size(), 2u);
}

}  // namespace
}  // namespace corvalune::testing
