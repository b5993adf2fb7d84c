// The ranking text helpers (query terms, distinct terms, words) and the speaker-bound row reader against
// a real SQLite statement.

#include "search/ranking/ranking.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/search_words.h"
#include "store/sqlite.h"

namespace corvalune::testing {
namespace {

using search::ranking::ByteSpan;
using Words = std::vector<std::string>;

// Cuts each span out of the text by its byte offsets, end exclusive, so expectations can be
// written as plain strings. The spans must index the same text that was passed in.
Words term_texts(std::string_view text) {
  Words out;
  for (const ByteSpan span : search::ranking::query_terms(text)) {
    out.emplace_back(text.substr(span.start, span.end - span.start));
  }
  return out;
}

TEST(QueryTerms, RunsOfLettersDigitsAndUnderscoreOfAnyScript) {
  struct Case {
    std::string text;
    Words terms;
    Words words;
  };
  // Each text goes through two splitters with different rules. query_terms keeps the case and
  // treats an underscore as part of a term, while lower_case_word_runs lower-cases and splits at
  // underscores: "foo_bar-baz" is two terms but three words. The dot separates for both, so
  // "1.5M€" gives 1 and 5M. The last text is written as two literals because a \x escape takes
  // every hex digit that follows, and "cafe" consists of hex digits.
  const std::vector<Case> cases = {
      {"", {}, {}},
      {" \t\u00a0\u3000\n", {}, {}},
      {"foo_bar-baz", {"foo_bar", "baz"}, {"foo", "bar", "baz"}},
      {"Q3 budget: 1.5M€", {"Q3", "budget", "1", "5M"}, {"q3", "budget", "1", "5m"}},
      {"État, 東京会議 und Straße",
       {"État", "東京会議", "und", "Straße"},
       {"état", "東京会議", "und", "straße"}},
      {"__init__ ½ Ⅻ", {"__init__", "½", "Ⅻ"}, {"init", "½", "ⅻ"}},
      {"naïve\xff"
       "cafe",
       {"naïve", "cafe"},
       {"naïve", "cafe"}},  // a stray byte separates
  };
  for (const Case& c : cases) {
    EXPECT_EQ(term_texts(c.text), c.terms) << c.text;
    EXPECT_EQ(store::lower_case_word_runs(c.text), c.words) << c.text;  // the words Discover compares
  }
  // Spans count bytes, not characters: é occupies bytes 3 and 4 and the digit byte 5, so the
  // second term ends at 6. Counted in characters it would end at 5.
  EXPECT_EQ(search::ranking::query_terms("ab é1"), (std::vector<ByteSpan>{{0, 2}, {3, 6}}));
}

TEST(DistinctQueryTerms, LowerCasedOnceInOrderOfFirstAppearance) {
  EXPECT_EQ(search::ranking::distinct_query_terms("Budget budget BUDGET plan Budget"),
            (Words{"budget", "plan"}));
  // Case folding has to reach beyond ASCII for these three spellings to collapse into one term.
  EXPECT_EQ(search::ranking::distinct_query_terms("État ÉTAT état"), Words{"état"});
  // Full lower-casing may change the length: İ becomes i followed by a combining dot.
  EXPECT_EQ(search::ranking::distinct_query_terms("İstanbul"), Words{"i\u0307stanbul"});
  // Text made only of separators gives an empty list, not a list holding an empty term.
  EXPECT_EQ(search::ranking::distinct_query_terms("  ,;  "), Words{});
}

class SpeakerRows : public ::testing::Test {
 protected:
  // ASSERT_TRUE leaves SetUp on failure, so the result is dereferenced only when the database
  // opened. GoogleTest then skips the test body.
  void SetUp() override {
    auto opened = store::Connection::open(":memory:");
    ASSERT_TRUE(opened) << opened.error();
    db_.emplace(std::move(*opened));
  }

  // The statement runs on db_, so it must be destroyed first. Statements held as locals of a test
  // body are, because the fixture's members outlive the body.
  store::Statement select(const std::string& sql) {
    auto statement = db_->prepare(sql);
    EXPECT_TRUE(statement) << statement.error();
    return std::move(*statement);
  }

  std::optional<store::Connection> db_;
};

TEST_F(SpeakerRows, NullTitleSpeakerAndVectorReadAsAbsent) {
  // The reader takes columns by position, so the order of these eleven values matters. Literals
  // stand in for a table, which gives each value exactly the SQLite type written here.
  auto rows = select(
      "SELECT 7, NULL, 1700000000, 's-1', 'system', NULL, 10, 20, 30, ' two\u2003words\t', NULL "
      "UNION ALL SELECT 8, 'Sync', 5, 's-2', 'microphone', 'Ann', 1, 2, 3, ' \t\n', x'0000803f'");
  // Each call steps the statement to its next row. The outer Result carries a database error, the
  // inner optional tells a row from the end of the rows, and so both are checked before the row is
  // used.
  auto first = search::ranking::read_speaker_row(rows);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(*first);
  // The trailing 2 has no column of its own: it is the word count taken from the text. The em
  // space separates words like a plain space, while the text itself keeps its outer white space.
  EXPECT_EQ(**first,
            (search::ranking::SpeakerBoundRow{7, std::nullopt, 1700000000, "s-1", "system", std::nullopt, 10,
                                             20, 30, " two\u2003words\t", std::nullopt, 2}));
  auto second = search::ranking::read_speaker_row(rows);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->title, "Sync");
  EXPECT_EQ((*second)->speaker, "Ann");
  EXPECT_EQ((*second)->vector, (std::vector<std::uint8_t>{0x00, 0x00, 0x80, 0x3f}));
  EXPECT_EQ((*second)->word_count, 0u);  // white space only
  // Running past the last row is a success with an empty optional, not an error.
  auto end = search::ranking::read_speaker_row(rows);
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST_F(SpeakerRows, WrongTypesAndMissingColumnsAreDatabaseErrors) {
  struct Case {
    std::string sql;
    std::string error;
  };
  // The index in a message counts from zero and the name is the column's alias, hence the AS on
  // each badly typed column. The last two queries are short of columns. With nine of them both 9
  // and 10 are missing, and the error names 9, so the text is read before the vector.
  const std::vector<Case> cases = {
      {"SELECT 1, NULL, 2, 's', 'system', NULL, 0, 0, 0, 'text', 'not a blob' AS vector",
       "Invalid column type Text at index: 10, name: vector"},
      {"SELECT 'one' AS session_id, NULL, 2, 's', 'system', NULL, 0, 0, 0, 'text', NULL",
       "Invalid column type Text at index: 0, name: session_id"},
      {"SELECT 1, NULL, 2, 's', 'system', NULL, 0, 0.5 AS end_ms, 0, 'text', NULL",
       "Invalid column type Real at index: 7, name: end_ms"},
      {"SELECT 1, NULL, 2, 's', 'system', NULL, 0, 0, 0, NULL AS text, NULL",
       "Invalid column type Null at index: 9, name: text"},
      {"SELECT 1, NULL, 2, 's', 'system', NULL, 0, 0, 0, 'text'", "Invalid column index: 10"},
      {"SELECT 1, NULL, 2, 's', 'system', NULL, 0, 0, 0", "Invalid column index: 9"},
  };
  for (const Case& c : cases) {
    auto rows = select(c.sql);
    // The whole Result is compared, so a row, an end of rows or a different error text would each
    // fail the case.
    EXPECT_EQ(search::ranking::read_speaker_row(rows),
              (Result<std::optional<search::ranking::SpeakerBoundRow>>(fail(uncoded, c.error))))
        << c.sql;
  }
  EXPECT_EQ(search::ranking::format_sql_error("collect speaker-bound rows", "Invalid column index: 10"),
            "collect speaker-bound rows: Invalid column index: 10");
}

}  // namespace
}  // namespace corvalune::testing
