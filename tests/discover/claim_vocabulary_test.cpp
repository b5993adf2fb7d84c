// The contract vocabulary: answer kinds, claim acts and claim templates.

#include "discover/words/claim_vocabulary.h"

#include <gtest/gtest.h>

namespace corvalune::discover {
namespace {

// Every text goes through both parsers, because a word may name a kind, an act, both or neither:
// "other" is in both lists, "date" only among the kinds. Near misses such as a plural, a prefix,
// trailing punctuation or swapped words must give no value.
TEST(ClaimVocabulary, AnswerKindsAndClaimActsAreExactWords) {
  struct Case {
    std::string text;
    std::optional<std::string_view> kind, act;
  };
  const Case cases[] = {
      {" confirmation\t", "confirmation", std::nullopt},
      {"CONFIRMATION", "confirmation", std::nullopt},
      {"\u3000date\u00a0", "date", std::nullopt},  // Unicode white space trimmed
      {"confirmations", std::nullopt, std::nullopt},
      {"confirm", std::nullopt, std::nullopt},
      {"date:", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"   ", std::nullopt, std::nullopt},
      {"other", "other", "other"},
      {"recording_people", std::nullopt, "recording_people"},
      {"Status_Or_Report", std::nullopt, "status_or_report"},
      {"status-or-report", std::nullopt, std::nullopt},
      {"report_or_status", std::nullopt, std::nullopt},
      {"proposal_or_recommendation ", std::nullopt, "proposal_or_recommendation"},
      {"DÉCISION", std::nullopt, std::nullopt},  // only A to Z fold
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto kind = parse_answer_kind(c.text);
    auto act = parse_claim_act(c.text);
    // The parsed value is turned back into its word, so the table also pins the canonical
    // lower-case spelling: "CONFIRMATION" must come back as "confirmation".
    EXPECT_EQ(kind ? std::optional(word_of(*kind)) : std::nullopt, c.kind);
    EXPECT_EQ(act ? std::optional(word_of(*act)) : std::nullopt, c.act);
  }
  EXPECT_TRUE(is_briefing(ClaimAct::overview_or_summary));
  EXPECT_TRUE(is_briefing(ClaimAct::entity_description));
  EXPECT_TRUE(is_recording(ClaimAct::recording_time));
  EXPECT_FALSE(is_briefing(ClaimAct::other));
  EXPECT_FALSE(needs_passage(ClaimAct::other));
  EXPECT_FALSE(needs_passage(ClaimAct::recording_people));
  EXPECT_TRUE(needs_passage(ClaimAct::quantity_or_attribute));
  EXPECT_TRUE(is_scalar(AnswerKind::count));
  EXPECT_FALSE(is_scalar(AnswerKind::confirmation));
}

TEST(ClaimVocabulary, ClaimTemplates) {
  // Outer white space goes, and the inner run of a newline and four spaces becomes one space.
  EXPECT_EQ(normalize_claim_template("  The launch is on\n    [ANSWER]. "), "The launch is on [ANSWER].");
  EXPECT_FALSE(normalize_claim_template(""));
  EXPECT_FALSE(normalize_claim_template(" \n "));
  EXPECT_FALSE(normalize_claim_template("No slot here."));
  // A template holds exactly one slot, so two are refused just like none.
  EXPECT_FALSE(normalize_claim_template("[ANSWER] and [ANSWER]"));
  // Unlike the vocabulary words, the slot is matched with its case.
  EXPECT_FALSE(normalize_claim_template("The launch is on [answer]."));
  const std::string slot = "[ANSWER]";
  // The slot takes 8 characters and the filler 272, which makes 280, the longest accepted length;
  // one more "x" gives 281 and is refused.
  const std::string at_limit = slot + std::string(280 - slot.size(), 'x');
  EXPECT_TRUE(normalize_claim_template(at_limit));
  EXPECT_FALSE(normalize_claim_template(at_limit + "x"));
  // 272 Cyrillic letters: 544 bytes but 280 characters.
  std::string cyrillic = slot;
  // With the slot this is 552 bytes, so a limit counted in bytes would refuse it.
  for (int i = 0; i < 272; ++i) cyrillic += "ж";
  EXPECT_TRUE(normalize_claim_template(cyrillic));
}

}  // namespace
}  // namespace corvalune::discover
