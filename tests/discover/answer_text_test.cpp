// The shared text operations of answer verification and the literal span check they all rest on, as
// case tables of the edge cases that decide real verdicts (a figure inside a longer number, a word cut in
// two, a citation group that is not one).

#include "discover/run/answer_text.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "base/text.h"
#include "source_validation/literal_span.h"

namespace corvalune::discover {
namespace {

// Feeds fixed strings to the quote matcher, the sentence, citation and token helpers and the
// evidence key lookups, and compares exact results, so a changed rule fails at a single row or
// line. Quote matching works on normalized text: case, runs of whitespace and no-break spaces stop
// mattering before the search. The key lookups at the end apply it to passages built in memory.
// The tests share no state and can run in any order.
TEST(LiteralSpan, QuoteMustStartAndEndAtSourceWordEdges) {
  struct Case {
    std::string quote, source;
    bool matches;
  };
  const Case cases[] = {
      {"The  PARTY", "we left the\nparty early", true},
      {"art", "the party", false},
      {"arty", "party", false},
      {"party", "(party)", true},
      {"ill", "skill and ill will", true},  // the occurrence inside "skill" is refused, the later one kept
      {"don", "I don't know", false},       // don't is one word
      {"000", "1,000 people", false},       // 1,000 is one word
      {"2k", "the budget is now 52k", false},
      {"known", "well-known", true},
      {"a", "a_b", false},
      {"party!", "the party!", true},
      {"!", "the party!", false},
      {"", "anything", false},
      {"   ", "anything", false},
      {"x", "", false},
      {"会议", "我们的会议很好", true},
      {"ΟΔΟΣ", "η οδος", true},  // a final capital sigma lower-cases like the source's final sigma
      {"52k", "so the ingredient budget is now 52k instead of 40k.", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(source_validation::quote_matches_source(c.quote, c.source), c.matches) << c.quote << " in " << c.source;
  }
  EXPECT_EQ(source_validation::normalize_text("  A\tB \u00A0 C  "), "a b c");
}

TEST(AnswerText, SentencesCitationsAndWords) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split_sentences("We agreed. Next step? Ship it"), (V{"We agreed.", "Next step?", "Ship it"}));
  // A bracket directly after the full stop starts a new sentence even without a space, so the
  // citation travels with the text that follows it.
  EXPECT_EQ(split_sentences("Done.[E1] More."), (V{"Done.", "[E1] More."}));
  EXPECT_EQ(split_sentences("Wait... what?"), (V{"Wait...", "what?"}));
  EXPECT_EQ(split_sentences("A.\n\nB"), (V{"A.", "B"}));
  EXPECT_EQ(split_sentences("Total: 3.5 hours."), (V{"Total: 3.5 hours."}));
  EXPECT_EQ(split_sentences("Line one\nLine two"), (V{"Line one\nLine two"}));
  EXPECT_TRUE(split_sentences(" \t ").empty());

  // A group goes when it holds citation-like marks parted by commas or spaces, and the gap it
  // leaves closes up: e3 and E4 go, as do a bare 12 and a Cyrillic look-alike of E before 12. One
  // foreign part, such as the semicolon in [E1;E2], keeps the whole group. A backslash right
  // before an underscore is dropped, so two of them leave one.
  const std::pair<std::string, std::string> stripped[] = {
      {"The budget is 40k [E1, E2] .", "The budget is 40k."},
      {"Yes [E1][E2].", "Yes."},
      {"Costs [E1] , mostly.", "Costs, mostly."},
      {"[E1]", ""},
      {"a [b", "a [b"},
      {"x [e3 E4] [\u041512] [EE5] [12] [ , ] y", "x y"},
      {"keep [] [E] [E1a] [E1;E2] [see notes]", "keep [] [E] [E1a] [E1;E2] [see notes]"},
      {"a [a [E1]] b", "a [a [E1]] b"},
      {"snake\\_case and \\\\_", "snake_case and \\_"},
  };
  for (const auto& [text, expected] : stripped) EXPECT_EQ(strip_evidence_citations(text), expected) << text;
  EXPECT_EQ(tidy_punctuation_spacing("x ;y ( z )"), "x;y ( z)");
  EXPECT_EQ(tidy_punctuation_spacing("a  ."), "a .");
  EXPECT_EQ(count_words_without_citations("Ship it [E3]"), 2u);
  EXPECT_EQ(count_words_without_citations("[E1] 2024-05-01"), 0u);
  EXPECT_EQ(count_words_without_citations("don't COVID-19 会议记录"), 4u);
}

TEST(AnswerText, LetterChoiceApproximationAndTruncation) {
  // The result is an optional bool, true for A and false for B. An empty result equals neither, so
  // these checks keep B apart from no choice.
  EXPECT_EQ(read_letter_choice("A"), true);
  EXPECT_EQ(read_letter_choice("**A**"), true);
  EXPECT_EQ(read_letter_choice("A: yes"), true);
  EXPECT_EQ(read_letter_choice("(B)"), false);
  EXPECT_EQ(read_letter_choice("b"), false);
  for (const char* none : {"", "   ", "AB", "Yes", "C"}) EXPECT_EQ(read_letter_choice(none), std::nullopt) << none;

  EXPECT_TRUE(mentions_approximation("Approximately forty"));
  EXPECT_TRUE(mentions_approximation("about-ish sixty"));
  EXPECT_TRUE(mentions_approximation("примерно сто"));
  EXPECT_TRUE(mentions_approximation("大约 50 人"));
  // Whole words are matched: roughness does not count, while the hyphen in about-ish ends the word
  // about.
  EXPECT_FALSE(mentions_approximation("approx forty"));
  EXPECT_FALSE(mentions_approximation("roughness"));

  EXPECT_EQ(base::shorten_with_ellipsis("abcdef", 6), "abcdef");
  EXPECT_EQ(base::shorten_with_ellipsis("abcdef", 5), "abcde\u2026");
  // The limit counts characters, not bytes, and the ellipsis comes on top: limit 4 keeps four of
  // the five characters and returns five.
  EXPECT_EQ(base::shorten_with_ellipsis("日本語です", 4), "日本語で\u2026");
  EXPECT_EQ(base::shorten_with_ellipsis("  x  ", 5), "  x  ");
}

TEST(AnswerText, StringListAndTokenRuns) {
  using V = std::vector<std::string>;
  const auto list = [](std::string_view json) {
    return deserialize_string_list(nlohmann::json::parse(json));
  };
  // Inside an array, 7 and null are skipped but an empty string stays; a bare string becomes a
  // list of one unless it is blank.
  EXPECT_EQ(list(R"(["E1", 7, null, "E2", ""])"), (V{"E1", "E2", ""}));
  EXPECT_EQ(list(R"("  ")"), V{});
  EXPECT_EQ(list(R"(" E3 ")"), V{" E3 "});
  EXPECT_EQ(list("{}"), V{});

  EXPECT_TRUE(token_sequence_within("Moved, to, Friday", "we have moved-to friday now"));
  EXPECT_FALSE(token_sequence_within("friday moved", "we have moved-to friday now"));
  EXPECT_FALSE(token_sequence_within("", "anything"));
  // A phrase without a single word token does not match, even where its marks stand in the text.
  EXPECT_FALSE(token_sequence_within("?!", "anything ?!"));
}

TEST(AnswerText, KeysContainingQuote) {
  std::vector<EvidenceEntry> passages(2);
  passages[0].key = "E1";
  passages[0].passage.recording_id = 3;
  const auto row = [](std::string text) {
    EvidenceRow r;
    r.text = std::move(text);
    return r;
  };
  passages[0].passage.rows.push_back(row("The ingredient budget is   40K for the quarter."));
  passages[1].key = "E2";
  passages[1].passage.recording_id = 4;
  passages[1].passage.rows.push_back(row("Prices went up to 52k."));
  const std::vector<std::string> keys = {"E2", "E1", "E9", "E1"};
  using V = std::vector<std::string>;
  // The result follows the key list and keeps repeats, so E1 comes back twice; E9 has no passage
  // and drops out without an error, and E2 goes because its row lacks the quote.
  EXPECT_EQ(keys_containing_quote(keys, passages, {}, "budget is 40k"), (V{"E1", "E1"}));
  EXPECT_TRUE(keys_containing_quote(keys, passages, {}, "  ").empty());
  const std::vector<std::string> skip = {"E1"};
  EXPECT_TRUE(new_keys_containing_quote(keys, skip, passages, "budget is 40k").empty());
  EXPECT_EQ(distinct_recordings_of_keys(passages, keys), (std::set<std::int64_t>{3, 4}));
}

}  // namespace
}  // namespace corvalune::discover
