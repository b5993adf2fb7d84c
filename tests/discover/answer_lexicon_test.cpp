// The one lexicon the checks of an answer line read: each word's roles in English, German and Chinese, its
// phrases and its clause splitter; and a word given a role in that one place is read by every check of a
// line (the negation, the hedges, the alignment, the changed-value check).

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "discover/answer/lexicon.h"
#include "discover/answer/line_support.h"
#include "discover/run/run_context.h"

namespace corvalune::discover {
namespace {

namespace lx = lexicon;

TEST(AnswerLexicon, GivesEachWordItsRolesInItsLanguage) {
  struct Case {
    lx::Language language;
    std::string_view word;
    lx::Roles roles;  // each must be among the word's
  };
  const Case cases[] = {
      {lx::Language::english, "the", lx::kFunction | lx::kOmissible},
      {lx::Language::english, "reckons", lx::kReport | lx::kBinds},  // through its stem
      {lx::Language::english, "insisted", lx::kReport | lx::kBinds},
      {lx::Language::english, "hardly", lx::kNegates | lx::kBinds},
      {lx::Language::english, "supposedly", lx::kHedges | lx::kBinds},
      {lx::Language::english, "formerly", lx::kPast | lx::kBinds},
      {lx::Language::english, "below", lx::kRelation},
      {lx::Language::german, "kaum", lx::kNegates | lx::kBinds},
      {lx::Language::german, "glaubt", lx::kReport | lx::kBinds},
      {lx::Language::german, "früher", lx::kPast | lx::kBinds},
      {lx::Language::chinese, "几乎", lx::kHedges | lx::kBinds},
      {lx::Language::chinese, "认为", lx::kReport | lx::kBinds},
      {lx::Language::chinese, "除了", lx::kQuantity | lx::kBinds},
  };
  for (const auto& c : cases) EXPECT_EQ(lx::roles_of(c.language, c.word) & c.roles, c.roles) << c.word;
  // A word no table lists is a content word: never a function word, never safe to leave out.
  EXPECT_EQ(lx::roles_of(lx::Language::english, "zorbled"), 0u);
  EXPECT_EQ(lx::roles_of(lx::Language::german, "the"), 0u);
}

TEST(AnswerLexicon, ReadsPhrasesAndClausesOnce) {
  const lx::Text text =
      lx::read_text("Other than Dana, the team signs. Tomas can't come, and 40 guests at most dine.");
  const auto phrase = lx::phrase_at(text.words, 0);
  ASSERT_TRUE(phrase);
  EXPECT_EQ(phrase->form, "other_than");
  EXPECT_EQ(phrase->roles & (lx::kQuantity | lx::kBinds), lx::kQuantity | lx::kBinds);
  EXPECT_EQ(lx::words_with(text, lx::kNegates), (std::vector<std::string>{"can't"}));
  EXPECT_EQ(lx::words_with(text, lx::kQuantity | lx::kBinds, 2), (std::vector<std::string>{"at most"}));
  // A comma closes a clause only before a joining word; a fronted phrase stays in its clause.
  std::vector<std::string_view> clauses;
  for (std::size_t c = 0; c < text.clause_count; ++c) clauses.push_back(text.clause(c));
  EXPECT_EQ(clauses, (std::vector<std::string_view>{"Other than Dana, the team signs", "Tomas can't come",
                                                    "and 40 guests at most dine"}));
  EXPECT_EQ(lx::read_text("如果供应商签字，测试版周四发布。托马斯否认预算增加了。").clause_count, 2u);
  EXPECT_EQ(lx::language_of("Der Drucker im Büro funktioniert kaum."), lx::Language::german);
  EXPECT_EQ(lx::language_of("打印机几乎坏了"), lx::Language::chinese);
}

// A short German line reads as German by one word only German lists, or an umlaut or "ß" in a lower-case
// word, when no word reads as English only; an English line with a German loan word or a German name stays
// English.
TEST(AnswerLexicon, TellsAShortGermanLineFromEnglish) {
  struct Case {
    std::string_view text;
    lx::Language language;
  };
  const Case cases[] = {
      {"Der Drucker funktioniert.", lx::Language::german},
      {"Das Budget wächst.", lx::Language::german},
      {"Budget gestrichen, größer als geplant.", lx::Language::german},
      {"Tomas unterschreibt nicht.", lx::Language::german},
      {"Über 20 Gäste kommen.", lx::Language::german},
      {"Me kommt vielleicht.", lx::Language::german},
      {"The kindergarten opens at noon.", lx::Language::english},
      {"Our zeitgeist survey ships Friday.", lx::Language::english},
      {"The über-fast build ships.", lx::Language::english},
      {"Jürgen signs the contract.", lx::Language::english},
      {"Müller approves.", lx::Language::english},
      {"Dana Weiß signs.", lx::Language::english},
      {"Björn ships Friday.", lx::Language::english},
      {"Me takes the screenshots.", lx::Language::english},
  };
  for (const auto& c : cases) EXPECT_EQ(lx::language_of(c.text), c.language) << c.text;
}

// A run whose evidence is one passage of `rows`, said in turn by Me, Dana and Tomas.
RunContext run_over(const std::vector<std::string>& rows) {
  RunContext run;
  run.question = "What did they say?";
  EvidencePassage passage;
  passage.chunk_id = "c";
  passage.recording_id = 1;
  passage.started_at = 1765886400;
  passage.title = "Vendor review";
  const std::string speakers[] = {"Me", "Dana", "Tomas"};
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const auto at = static_cast<std::int64_t>(r) * 1000;
    passage.rows.push_back({"c" + std::to_string(r), r % 3 == 0 ? "microphone" : "system", speakers[r % 3],
                            at, at + 900, passage.started_at, rows[r], 0, 8});
  }
  run.evidence.restore({"E1", passage});
  return run;
}

LineFault fault_of(const std::vector<std::string>& rows, const std::string& line) {
  const RunContext run = run_over(rows);
  const AnswerLine answer{line, {"E1"}, true, false};
  return judge_cited_line(run, answer, {}).fault;
}

TEST(AnswerLexicon, AWordGivenARoleInOnePlaceIsReadByEveryCheck) {
  struct Case {
    std::string_view check;
    std::string word;
    lx::Roles roles;
    std::vector<std::string> rows;
    std::string line;
    LineFault before, after;
  };
  const std::vector<Case> cases = {
      // A word no table lists binds as it is left out; its role, once given, names the fault, and a word
      // marked safe to leave out may go.
      {"the negation",
       "seldom",
       lx::kNegates | lx::kBinds,
       {"Dana seldom ships the boxes."},
       "Dana ships the boxes.",
       LineFault::unbound,
       LineFault::negation},
      {"the hedges",
       "purportedly",
       lx::kHedges | lx::kBinds,
       {"The printer is purportedly broken."},
       "The printer is broken.",
       LineFault::unbound,
       LineFault::modality},
      {"the alignment",
       "kindly",
       lx::kOmissible,
       {"Dana kindly ships the boxes."},
       "Dana ships the boxes.",
       LineFault::unbound,
       LineFault::none},
      {"the changed values",
       "hitherto",
       lx::kEarlier,
       {"Hitherto the launch budget is 40,000 euros.", "The launch budget is 55,000 euros."},
       "Hitherto the launch budget is 40,000 euros.",
       LineFault::changed,
       LineFault::none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fault_of(c.rows, c.line), c.before) << c.check;
    {
      const lx::AddedWord added(lx::Language::english, c.word, c.roles);
      EXPECT_EQ(fault_of(c.rows, c.line), c.after) << c.check;
    }
    EXPECT_EQ(fault_of(c.rows, c.line), c.before) << c.check << ", once the word is gone";
  }
}

}  // namespace
}  // namespace corvalune::discover
