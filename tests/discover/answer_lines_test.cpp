// Answer lines: the writer's reply read into cited lines (allowed keys only, whole-recording keys only on
// lines naming their recording, quote repair), finding ids taken back out (lists included), and the
// host's clean-ups of redundant and contained lines.

#include "discover/answer/answer_lines.h"

#include <gtest/gtest.h>

#include "discover/run/run_context.h"
#include "support/discover_kit.h"

namespace corvalune::discover {
namespace {

using testing::DiscoverHistory;

// Marks the line supported whatever keys it gets; expected lines without support are therefore
// spelled out field by field.
AnswerLine cited_line(std::string text, std::vector<std::string> keys, bool bullet = false) {
  return {std::move(text), std::move(keys), true, bullet};
}

TEST(AnswerDraftParsing, CitationsBulletsAndSentences) {
  struct Case {
    std::string_view reply;
    std::vector<std::string> allowed;
    std::vector<AnswerLine> expected;
  };
  // E12 stands beside E1 and E2 so that a key must be read to its last digit and not matched by
  // its beginning.
  const std::vector<std::string> e123 = {"E1", "E2", "E3", "E4", "E12"};
  // A marker after the full stop belongs to the sentence before it, and one alone on a line yields
  // no line and passes its key to no neighbour. Lower-case e and the Cyrillic letter U+0415 are
  // read as E. Markers with other words inside, as in [E1 and E2], cite but stay in the text. A
  // dash needs a space after it to be a bullet, so "-5 degrees" keeps its minus, and the point in
  // 3.5 ends no sentence.
  const Case cases[] = {
      {"- The launch moved [E2].", e123, {cited_line("The launch moved.", {"E2"}, true)}},
      {"- The launch moved [E2].", {}, {{"The launch moved.", {}, false, true}}},
      {"Budget is 52k. [E1][E3]", e123, {cited_line("Budget is 52k.", {"E1", "E3"})}},
      {"[E4]", e123, {}},
      {"Budget rose [e12, \u04153].", e123, {cited_line("Budget rose.", {"E12", "E3"})}},
      {"See [E1 and E2] here.", e123, {cited_line("See [E1 and E2] here.", {"E1", "E2"})}},
      {"The words CE3 and E3a cite nothing.",
       e123,
       {{"The words CE3 and E3a cite nothing.", {}, false, false}}},
      {"-5 degrees in the freezer [E1]", e123, {cited_line("-5 degrees in the freezer", {"E1"})}},
      {"*  Saffron [E1]", e123, {cited_line("Saffron", {"E1"}, true)}},
      {"It rose.[E1]", e123, {cited_line("It rose.", {"E1"})}},
      {"It rose [E1]. Then 3.5 held [E2].",
       e123,
       {cited_line("It rose.", {"E1"}), cited_line("Then 3.5 held.", {"E2"})}},
      // A key the writer never showed is not a citation: the line is not supported.
      {"The budget is 52k [E9].", e123, {{"The budget is 52k.", {}, false, false}}},
      {"First line [E1].\n[E2]\nSecond line.",
       e123,
       {cited_line("First line.", {"E1"}), {"Second line.", {}, false, false}}},
  };
  DiscoverHistory history;
  RunContext run = history.new_run();
  for (const auto& c : cases) {
    const auto draft = parse_answer_draft(run, c.reply, c.allowed);
    EXPECT_EQ(draft.lines, c.expected) << c.reply;
    // The draft's plain text has to match its lines, so a change to how lines are split must reach
    // both.
    EXPECT_EQ(draft.text, sentence_texts(c.expected)) << c.reply;
  }
}

TEST(AnswerDraftParsing, WholeRecordingKeysAndQuoteRepair) {
  DiscoverHistory history;
  RunContext run = history.new_run("When was the budget check-in?");
  ResearchBranch when;
  // This branch is answered by the recording itself, here its date, and not by words said in it,
  // which makes E1 a whole-recording key.
  when.label = "Date of the budget check-in";
  when.answer_from_recording = true;
  when.coverage_all = true;
  when.status = BranchStatus::supported;
  when.evidence_keys = {"E1"};
  run.branches.push_back(when);
  ResearchBranch passage_branch;
  passage_branch.label = "Budget";
  passage_branch.status = BranchStatus::supported;
  passage_branch.evidence_keys = {"E2", "E3"};
  run.branches.push_back(passage_branch);
  // Claim acts are keyed by the branch's position, so 0 means the date branch only because it was
  // pushed first.
  run.branch_claim_acts[0] = ClaimAct::recording_time;
  run.evidence.restore({"E1", history.passage("budget", {"b1"})});
  run.evidence.restore({"E2", history.passage("finance", {"f2"})});
  run.evidence.restore({"E3", history.passage("launch-retro", {"x2"})});
  const std::vector<std::string> allowed = {"E1", "E2", "E3"};

  // The recording's date names its fact: the whole-recording key stays; elsewhere it goes.
  auto draft = parse_answer_draft(run, "It was on 2025-03-10 [E1].\n- The team met [E1].", allowed);
  ASSERT_EQ(draft.lines.size(), 2u);
  EXPECT_EQ(draft.lines[0].evidence_keys, std::vector<std::string>{"E1"});
  // E1 was this line's only key, and the line says nothing of the date. Once the key is taken
  // away, no support is left.
  EXPECT_FALSE(draft.lines[1].supported);

  // A line naming the date gains the key it did not cite.
  draft = parse_answer_draft(run, "The check-in was on 2025-03-10.", allowed);
  EXPECT_EQ(draft.lines[0].evidence_keys, std::vector<std::string>{"E1"});

  // Quote repair: four words found in exactly one allowed passage; three words are never enough.
  draft = parse_answer_draft(run, "so the budget of 52k held\nbudget of 52k", allowed);
  // The line has six words and cites nothing; its run of words points to E2 alone, so that key is
  // added. "budget of 52k" is part of the same wording but stops at three words and stays
  // unsupported.
  EXPECT_EQ(draft.lines[0].evidence_keys, std::vector<std::string>{"E2"});
  EXPECT_FALSE(draft.lines[1].supported);
}

TEST(FindingIds, StrippedFromReplies) {
  struct Case {
    std::string_view reply;
    std::size_t findings;
    std::string_view text;
    std::set<std::size_t> covered;
  };
  // Valid ids run from 1 to the number of findings, so with 2 findings [F0] and [F3] are left in
  // the text and not reported as covered. The 23-digit id does not fit in 64 bits and must stay as
  // text, not wrap round to a valid number. A line holding only ids goes with its line break, and
  // a space left before a full stop is closed. With no findings the reply comes back untouched,
  // double space and trailing breaks included.
  const Case cases[] = {
      {"Budget held [E2][F1][F2]", 2, "Budget held [E2]", {1, 2}},
      {"Kept [F3] and [F0].", 2, "Kept [F3] and [F0].", {}},
      // A list of finding ids is taken out like one: no raw id reaches the user.
      {"Budget held [E2][F1, F2].", 2, "Budget held [E2].", {1, 2}},
      {"Budget held [E2] {F1}.", 2, "Budget held [E2].", {1}},
      {"Lower [f1] stays.", 2, "Lower [f1] stays.", {}},
      {"Line one [E1]\n[F1][F2]\nLine two", 2, "Line one [E1]\nLine two", {1, 2}},
      {"Ends with a marker [F1] .", 1, "Ends with a marker.", {1}},
      {"Huge [F99999999999999999999999].", 1, "Huge [F99999999999999999999999].", {}},
      {"No findings [F1]  here.\n\n", 0, "No findings [F1]  here.\n\n", {}},
  };
  for (const auto& c : cases) {
    const auto [text, covered] = strip_finding_ids(c.reply, c.findings);
    EXPECT_EQ(text, c.text) << c.reply;
    EXPECT_EQ(covered, c.covered) << c.reply;
  }
}

TEST(FindingCoverage, CoverageCarryingAndRedundancy) {
  // Case and punctuation are ignored and other words may stand between: budget, 40k and EUR are
  // found in order, 3 of 3. The first text is the one measured, so the extra words of the second
  // cost nothing.
  EXPECT_FLOAT_EQ(ordered_word_coverage("Budget: 40k EUR", "We agreed the budget is 40k EUR."), 1.0f);
  // In reversed order only one of the three words can be matched.
  EXPECT_FLOAT_EQ(ordered_word_coverage("Budget: 40k EUR", "EUR 40k budget"), 1.0f / 3.0f);
  // A text without words scores 0, which avoids a division by zero.
  EXPECT_FLOAT_EQ(ordered_word_coverage("...", "anything"), 0.0f);

  const std::vector<MemberRow> rows = {{"E1", "Ana starts on Saturday now"}};
  // Four of five words: enough to cover for redundancy, not to carry.
  const std::vector<AnswerLine> four = {cited_line("Ana starts on Saturday", {"E1"})};
  // The line lacks only "now", giving 4/5 = 0.8, and the finding is still returned as uncarried.
  EXPECT_EQ(uncarried_findings(rows, four).size(), 1u);
  const std::vector<AnswerLine> unsupported = {{"Ana starts on Saturday now", {"E1"}, false, false}};
  // The wording is complete here, but an unsupported line cannot carry a finding.
  EXPECT_EQ(uncarried_findings(rows, unsupported).size(), 1u);

  // Both lines cover the same single finding, so one of them adds nothing. The checks below do not
  // fix which one stays.
  std::vector<AnswerLine> lines = {cited_line("Ana starts on Saturday now", {"E1"}, true),
                                   cited_line("Again: Ana starts on Saturday now", {"E1"}, true)};
  drop_redundant_lines(lines, rows);
  ASSERT_EQ(lines.size(), 1u);
  // A list of one is no list, so the survivor loses its bullet.
  EXPECT_FALSE(lines[0].bullet);

  std::vector<AnswerLine> single = {cited_line("x", {"E1"}, true)};
  drop_redundant_lines(single, rows);
  EXPECT_TRUE(single[0].bullet);  // one line: untouched
}

TEST(ContainedLines, ShorterLineInsideALongerOneWithItsKeysGoes) {
  // The shorter line comes first, so a later line must be able to remove an earlier one. Its words
  // appear in the longer line and its key E1 is among E1 and E2, and both conditions are needed.
  std::vector<AnswerLine> lines = {
      cited_line("Anna approved the budget", {"E1"}),
      cited_line("On Monday Anna approved the budget for Q3", {"E1", "E2"}, true)};
  drop_contained_lines(lines);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "On Monday Anna approved the budget for Q3");
  EXPECT_FALSE(lines[0].bullet);

  // A key the longer line does not cite keeps the shorter line.
  std::vector<AnswerLine> kept = {cited_line("Anna approved the budget", {"E3"}),
                                  cited_line("On Monday Anna approved the budget", {"E1"}, true)};
  drop_contained_lines(kept);
  // Dropping the shorter line would lose E3 from the answer, though its words are all repeated.
  EXPECT_EQ(kept.size(), 2u);
}

TEST(AnswerLineRendering, FrozenFormAndNumbers) {
  const std::vector<AnswerLine> lines = {{"Plain first", {}, false, false},
                                         cited_line("Budget 52k", {"E2", "E5"}, true)};
  // Keys are printed as separate adjacent brackets in their stored order, and a line without keys
  // gets none.
  EXPECT_EQ(render_answer_lines(lines), "Plain first\n- Budget 52k [E2][E5]");
  // Separators inside a number stay, the full stop after 2024 does not, and digits joined to a
  // letter count: Q3 gives 3 and x4 gives 4.
  EXPECT_EQ(number_tokens("3.5 and 1,200 in 2024. Q3 x4."),
            (std::vector<std::string>{"3.5", "1,200", "2024", "3", "4"}));
  // A row of blanks produces no line at all. The other is trimmed before the curly quotes go round
  // it, and it keeps its own key.
  EXPECT_EQ(quote_answer_lines(std::vector<MemberRow>{{"E1", "  "}, {"E2", " Fine, no saffron. "}}),
            (std::vector<AnswerLine>{cited_line("\u201CFine, no saffron.\u201D", {"E2"})}));
}

}  // namespace
}  // namespace corvalune::discover
