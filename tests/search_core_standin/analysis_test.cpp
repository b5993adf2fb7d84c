// Analysis, highlighting and token framing (the two-call protocol of each), and how calls fail.

#include <cmath>
#include <cstdint>
#include <functional>
#include <utility>

#include "search_core_standin/fixture.h"

namespace corvalune::testing {
namespace {

// Ends a term rather than sitting between two: "foo bar" is expected as foo, 0x1f, bar, 0x1f. The
// highlight test builds its ready-analyzed query in the same form.
constexpr char kSeparator = '\x1f';

// The three helpers differ in what the returned size counts: bytes for analyze, spans for
// highlight and ids for token_ids. They check with EXPECT because ASSERT macros need a function
// that returns void.
class SearchCoreAnalysis : public SearchCoreStandIn {
 protected:
  // Sizing call, then a filling call with exactly that room; both must agree.
  std::vector<std::string> terms(std::string_view text) {
    std::uint64_t size = 0;
    // The null buffer is accepted because the capacity is 0; null with a capacity of 4 is one of
    // the failures expected further down.
    EXPECT_EQ(lib_.analyze(text.data(), text.size(), nullptr, 0, &size), 0) << lib_.error();
    std::vector<std::uint8_t> bytes(size);
    std::uint64_t filled = 0;
    EXPECT_EQ(lib_.analyze(text.data(), text.size(), bytes.data(), bytes.size(), &filled), 0) << lib_.error();
    EXPECT_EQ(filled, size);
    // The loop below stores a term only when it meets a separator, so a last term without one
    // would be dropped unnoticed. Text without terms gives no bytes at all.
    EXPECT_TRUE(bytes.empty() || bytes.back() == kSeparator);
    std::vector<std::string> out;
    std::string current;
    for (const auto byte : bytes) {
      if (byte == kSeparator) {
        // Hands over the finished term and leaves `current` empty for the next one in a single
        // step.
        out.push_back(std::exchange(current, {}));
      } else {
        current.push_back(static_cast<char>(byte));
      }
    }
    return out;
  }

  std::vector<std::pair<std::uint32_t, std::uint32_t>> spans(std::string_view text, std::string_view query) {
    std::uint64_t size = 0;
    EXPECT_EQ(lib_.highlight(text.data(), text.size(), query.data(), query.size(), nullptr, 0, &size), 0)
        << lib_.error();
    std::vector<sc::HighlightSpan> buffer(size);
    std::uint64_t filled = 0;
    EXPECT_EQ(lib_.highlight(text.data(), text.size(), query.data(), query.size(), buffer.data(),
                             buffer.size(), &filled),
              0)
        << lib_.error();
    EXPECT_EQ(filled, size);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    // Pairs bring the == and the printing that the expectations rely on.
    for (const auto& span : buffer) out.emplace_back(span.start, span.end);
    return out;
  }

  // Unlike analyze and highlight, this call needs an open index. `is_query` decides the second id
  // of the result: 3 for a query, 4 for a document.
  std::vector<std::uint32_t> token_ids(sc::IndexHandle index, std::string_view text, bool is_query) {
    std::uint64_t size = 0;
    EXPECT_EQ(lib_.token_ids(index, text.data(), text.size(), is_query, nullptr, 0, &size), 0)
        << lib_.error();
    std::vector<std::uint32_t> ids(size);
    std::uint64_t filled = 0;
    EXPECT_EQ(lib_.token_ids(index, text.data(), text.size(), is_query, ids.data(), ids.size(), &filled), 0)
        << lib_.error();
    EXPECT_EQ(filled, size);
    return ids;
  }
};

using Terms = std::vector<std::string>;

// A run of n CJK characters gives n - 1 overlapping pairs, so 会议室 becomes 会议 and 议室, while a
// single character stands alone. Accents go but ß stays, an underscore joins a word, a hyphen
// splits it, and a change of script starts a new term.
TEST_F(SearchCoreAnalysis, AnalyzerFoldsCaseAndAccentsAndPairsCjk) {
  const struct {
    const char* text;
    Terms terms;
  } kCases[] = {
      {"Café RÉSUMÉ naïve", {"cafe", "resume", "naive"}},
      {"Cafe\xcc\x81", {"cafe"}},  // decomposed é
      {"État, l'été!", {"etat", "l", "ete"}},
      {"İstanbul Straße ΣΟΦΙΑ", {"istanbul", "straße", "σοφια"}},
      {"foo_bar-baz 42", {"foo_bar", "baz", "42"}},
      {"会议室", {"会议", "议室"}},
      {"会", {"会"}},
      {"AI会议 ok", {"ai", "会议", "ok"}},
      {"カタカナ", {"カタ", "タカ", "カナ"}},
      {"한국어", {"한국", "국어"}},
      {"か\xe3\x82\x99", {"が"}},  // the voicing mark stays with its kana
      {"  \t\n — … ", {}},
      {"", {}},
  };
  for (const auto& item : kCases) EXPECT_EQ(terms(item.text), item.terms) << item.text;
}

TEST_F(SearchCoreAnalysis, HighlightsTheByteRangesOfMatchingWords) {
  using Spans = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  // Offsets count UTF-8 bytes and the end is exclusive: "The " fills bytes 0 to 3, and Café runs
  // from 4 to 9 because é takes two bytes. Counting characters would shift every later range.
  const std::string text = "The Café budget, café BUDGET.";
  EXPECT_EQ(spans(text, std::string("cafe") + kSeparator + "budget" + kSeparator),
            (Spans{{4, 9}, {10, 16}, {18, 23}, {24, 30}}));
  EXPECT_EQ(spans(text, "Budget"), (Spans{{10, 16}, {24, 30}}));  // raw query text works too
  EXPECT_EQ(spans(text, "weather"), Spans{});
  EXPECT_EQ(spans(text, ""), Spans{});
  // Neighbouring bigrams of a CJK word merge into one range: 我们的 is 9 bytes, 会议室 the next 9.
  EXPECT_EQ(spans("我们的会议室很大", "会议室"), (Spans{{9, 18}}));
}

// A framed text is 2, then the query or document id, then the words, then 1. Two words therefore
// give five ids.
TEST_F(SearchCoreAnalysis, TokenIdsAreFramedAndCappedAt512) {
  auto* index = open();
  ASSERT_NE(index, nullptr);
  const auto query = token_ids(index, "Budget review", true);
  const auto document = token_ids(index, "budget REVIEW", false);
  ASSERT_EQ(query.size(), 5u);
  EXPECT_EQ(query[0], 2u);
  EXPECT_EQ(query[1], 3u);
  EXPECT_EQ(document[1], 4u);
  EXPECT_EQ(query.back(), 1u);
  // From position 2 on the sequences must be equal although the case of the words differs, so
  // neither case nor `is_query` may affect a word's id.
  EXPECT_EQ(std::vector(query.begin() + 2, query.end()), std::vector(document.begin() + 2, document.end()));
  EXPECT_GE(query[2], 6u);
  EXPECT_NE(query[2], query[3]);
  // Text without a word still gets the whole frame, so the result is not empty.
  EXPECT_EQ(token_ids(index, " ", true), (std::vector<std::uint32_t>{2, 3, 1}));

  // 600 words keep the frame and the first 509 words.
  std::string first_509;
  std::string all_600;
  // The frame takes 3 of the 512 ids, which leaves 509 at one id per word: w0 to w508 stay and
  // w509 to w599 are cut.
  for (int i = 0; i < 600; ++i) {
    const std::string word = "w" + std::to_string(i) + " ";
    if (i < 509) first_509 += word;
    all_600 += word;
  }
  const auto capped = token_ids(index, all_600, false);
  EXPECT_EQ(capped.size(), 512u);
  EXPECT_EQ(capped, token_ids(index, first_509, false));
  EXPECT_EQ(capped.back(), 1u);
}

TEST_F(SearchCoreAnalysis, FailuresSayWhyAndChangeNothing) {
  auto* index = open();
  ASSERT_NE(index, nullptr);
  ASSERT_EQ(lib_.sync(index, "1", {chunk("kept", "budget")}), 0) << lib_.error();
  // The byte 0xff cannot occur anywhere in valid UTF-8.
  const std::string bad = "budget \xff";
  const std::vector<float> short_vector(767, 0.1f);
  // Has the right length, so the NaN is the only reason left to refuse it; the vector above is
  // finite but one float short.
  std::vector<float> not_finite(768, 0.0f);
  not_finite[3] = std::nanf("");
  std::vector<std::uint8_t> small(2);
  std::uint64_t count = 0;
  sc::HitRecord hit;

  const struct {
    const char* name;
    // The calls run later, in the loop below, and capture by reference, so the buffers above must
    // outlive the table. They also share `count` and `hit`, which therefore hold nothing worth
    // checking afterwards.
    std::function<std::int32_t()> call;
    const char* error;
  } kCases[] = {
      {"analyze bad UTF-8", [&] { return lib_.analyze(bad.data(), bad.size(), nullptr, 0, &count); },
       "the text is not valid UTF-8"},
      {"analyze into a small buffer",
       [&] { return lib_.analyze("budget", 6, small.data(), small.size(), &count); }, "buffer holds 2"},
      {"analyze with capacity but no buffer", [&] { return lib_.analyze("budget", 6, nullptr, 4, &count); },
       "null buffer"},
      {"highlight bad UTF-8",
       [&] { return lib_.highlight(bad.data(), bad.size(), "b", 1, nullptr, 0, &count); }, "not valid UTF-8"},
      {"query bad UTF-8", [&] { return lib_.query(index, bad.data(), bad.size(), &hit, 1, &count); },
       "the query is not valid UTF-8"},
      {"query without a handle", [&] { return lib_.query(nullptr, "budget", 6, &hit, 1, &count); },
       "index handle is null"},
      {"query without a count", [&] { return lib_.query(index, "budget", 6, &hit, 1, nullptr); },
       "count pointer is null"},
      {"sync bad UTF-8",
       [&] {
         // The first chunk is valid and the second is not. The error must name position 1, counted
         // from zero, and "new" must not be stored.
         return lib_.sync(index, "1", {chunk("new", "fine"), chunk("bad", bad)});
       },
       "chunk 1 text"},
      {"sync empty chunk id", [&] { return lib_.sync(index, "1", {chunk("", "fine")}); },
       "chunk 0 has an empty id"},
      {"sync wrong float count",
       [&] { return lib_.sync_vectors(index, "1", {chunk("new", "fine")}, short_vector); },
       "767 floats, but 1 chunks need 768"},
      {"sync non-finite vector",
       [&] { return lib_.sync_vectors(index, "1", {chunk("new", "fine")}, not_finite); }, "not finite"},
      {"semantic wrong dimension",
       [&] {
         return lib_.semantic_with_vector(index, short_vector.data(), short_vector.size(), &hit, 1, &count);
       },
       "767 floats, expected 768"},
      {"query vector wrong dimension",
       [&] {
         return lib_.query_with_vector(index, "x", 1, short_vector.data(), short_vector.size(), &hit, 1,
                                       &count);
       },
       "767 floats, expected 768"},
      {"token ids without a handle",
       [&] { return lib_.token_ids(nullptr, "x", 1, true, nullptr, 0, &count); }, "index handle is null"},
      {"mark ready without a handle", [&] { return lib_.mark_ready(nullptr); }, "index handle is null"},
  };
  for (const auto& item : kCases) {
    SCOPED_TRACE(item.name);
    EXPECT_NE(item.call(), 0);
    EXPECT_NE(lib_.error().find(item.error), std::string::npos) << lib_.error();
  }
  // This call returns a count instead of a status, so 0 could also mean an empty index; the error
  // text tells the two apart.
  EXPECT_EQ(lib_.document_count(nullptr), 0u);
  EXPECT_NE(lib_.error().find("index handle is null"), std::string::npos);
  lib_.close(nullptr);

  // Nothing of a failed sync was applied.
  EXPECT_EQ(lib_.document_count(index), 1u);
  // The failed syncs all aimed at recording 1, so one applied halfway would have removed "kept" or
  // added "new".
  EXPECT_EQ(ids(lib_.run_query(index, "budget")), std::vector<std::string>{"kept"});
}

}  // namespace
}  // namespace corvalune::testing
