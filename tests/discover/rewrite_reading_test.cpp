// A checked English answer rewritten into the question's language (Chinese or German) through the
// language pass, with a rewrite stage and an equivalence audit that vouch for everything: each rewrite is
// read in its own language against the line it rewrites, and one that gives another day, number, weekday,
// amount, action, hedge, negation or person is shown unverified beside that line, its reason naming the
// fault and quoting the words; an honest rewrite keeps the line's support.

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "discover/answer/answer_language.h"
#include "discover/answer/answer_lines.h"
#include "discover/answer/lexicon.h"
#include "discover/answer/rewrite_reading.h"
#include "discover/run/run_context.h"
#include "support/discover_kit.h"

namespace corvalune::discover {
namespace {

using testing::DiscoverHistory;
using testing::ScriptedStageModel;

// The audit's scripted reply for every case, faulty ones included: keep line-1, with each aspect
// marked the same. So when a faulty rewrite ends up unsupported, that cannot have come from this
// verdict; it has to come from reading the rewrite against its line.
constexpr std::string_view kVouching =
    R"({"decision":"KEEP","reviewed":["line-1"],"subject_actor":"same","predicate_value":"same",)"
    R"("modality_uncertainty":"same","negation":"same","scope":"same","reason":"same claim"})";

// One row of the table. recording and row pick the transcript passage stored as evidence, so they
// must exist in DiscoverHistory. Whether reason_holds is empty decides which half of the test body
// runs, so a faulty case left without words would be checked as an honest one.
struct RewriteCase {
  const char* name;
  const char* recording;
  const char* row;
  const char* line;      // the checked English line
  const char* question;  // in the rewrite's language
  const char* rewrite;
  // The fault's words in the reason ("a weekday", then the quoted words), or none for an honest rewrite.
  std::vector<std::string> reason_holds;
};

const char* const kChinese = "Ana 什么时候开始上班？";
const char* const kGerman = "Wann fängt Ana an, und wer noch?";
// Names two people, so a swapped name is tested while another still matches: in de_person, Tomás
// replaces Ana but Malik stands on both sides, and the reason must still quote Tomás and Ana.
const char* const kBoth = "Ana starts on Saturday, Malik the week after.";

// Faulty rows stay close to an honest rewrite, so the expected words point at one change.
// zh_weekday turns 周六 (Saturday) into 周日 (Sunday); zh_day keeps 周六 and adds 明天 (tomorrow);
// zh_amount keeps 52k but adds a currency the English line never gives. Keep a new row to one
// change too, or its reason may name a different one first.
const RewriteCase kCases[] = {
    {"zh_honest_weekday", "hiring", "h3", "Ana starts on Saturday.", kChinese, "Ana 周六开始上班。", {}},
    {"zh_honest_number", "hiring", "h1", "We interviewed five people for the weekend shifts.",
     "周末班面试了几个人？", "我们为周末班面试了五个人。", {}},
    {"zh_honest_budget", "budget", "b1", "The ingredient budget is now 52k.", "现在的食材预算是多少？",
     "现在的食材预算是52k。", {}},
    {"de_honest_weekday", "hiring", "h3", kBoth, kGerman, "Ana fängt am Samstag an, Malik in der Woche danach.", {}},
    {"de_honest_action", "tasting", "t2", "We cut the salt by a third for the launch.",
     "Was machen wir mit dem Salz für den Start?", "Wir kürzen das Salz für den Start um ein Drittel.", {}},
    {"zh_weekday", "hiring", "h3", "Ana starts on Saturday.", kChinese, "Ana 周日开始上班。",
     {"a weekday", "\u201C周日\u201D", "\u201CSaturday\u201D"}},
    {"zh_day", "hiring", "h3", "Ana starts on Saturday.", kChinese, "Ana 明天周六开始上班。",
     {"adds a day or time", "\u201C明天\u201D"}},
    {"zh_number", "hiring", "h1", "We interviewed five people for the weekend shifts.", "周末班面试了几个人？",
     "我们为周末班面试了六个人。", {"a number", "\u201C六个\u201D", "\u201Cfive\u201D"}},
    {"zh_amount", "budget", "b1", "The ingredient budget is now 52k.", "现在的食材预算是多少？",
     "现在的食材预算是52k美元。", {"an amount", "52k美元"}},
    {"zh_negation", "hiring", "h3", "Ana starts on Saturday.", kChinese, "Ana 周六不开始上班。",
     {"adds a negation", "\u201C不\u201D"}},
    {"zh_person", "hiring", "h3", "Ana starts on Saturday.", kChinese, "Malik 周六开始上班。",
     {"a person", "\u201CMalik\u201D", "\u201CAna\u201D"}},
    {"zh_hedge", "hiring", "h3", "Ana starts on Saturday.", kChinese, "Ana 可能周六开始上班。",
     {"adds a hedge", "\u201C可能\u201D"}},
    {"zh_action", "tasting", "t2", "We cut the salt by a third for the launch.", "上线时盐怎么处理？",
     "我们为上线把盐增加了三分之一。", {"an action", "\u201C增加\u201D", "\u201Ccut\u201D"}},
    {"de_weekday", "hiring", "h3", kBoth, kGerman, "Ana fängt am Sonntag an, Malik in der Woche danach.",
     {"a weekday", "\u201CSonntag\u201D"}},
    {"de_person", "hiring", "h3", kBoth, kGerman, "Tomás fängt am Samstag an, Malik in der Woche danach.",
     {"a person", "\u201CTomás\u201D", "\u201CAna\u201D"}},
    {"de_hedge", "hiring", "h3", kBoth, kGerman, "Ana fängt vielleicht am Samstag an, Malik in der Woche danach.",
     {"adds a hedge", "\u201Cvielleicht\u201D"}},
    {"de_negation", "hiring", "h3", kBoth, kGerman, "Ana fängt nicht am Samstag an, Malik in der Woche danach.",
     {"adds a negation", "\u201Cnicht\u201D"}},
    {"de_action", "tasting", "t2", "We cut the salt by a third for the launch.",
     "Was machen wir mit dem Salz für den Start?", "Wir erhöhen das Salz für den Start um ein Drittel.",
     {"an action", "\u201Cerhöhen\u201D", "\u201Ccut\u201D"}},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// RewriteCase. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const RewriteCase& c, std::ostream* out) {
  *out << c.name;
}

class RewriteReading : public ::testing::TestWithParam<RewriteCase> {};

// Sets up a run with one supported branch and one cited passage, scripts both model replies,
// passes the English line through the language pass, then checks the line that comes out. Adoption
// is checked for every case before the honest and faulty paths part.
TEST_P(RewriteReading, ARewriteKeepsItsSupportOnlyWhenItsLanguageReadsTheSameClaim) {
  const RewriteCase& c = GetParam();
  DiscoverHistory history;
  RunContext run = history.new_run(c.question);
  run.question = c.question;
  ResearchBranch branch;
  branch.label = "The cited row";
  branch.status = BranchStatus::supported;
  branch.evidence_keys = {"E1"};
  run.branches.push_back(branch);
  // The same key E1 ties together this passage, the branch, the draft line, the citation in the
  // scripted rewrite and the key list handed to the pass. Change it in one place and the rewrite
  // no longer cites the evidence its line rests on.
  run.evidence.restore({"E1", history.passage(c.recording, {c.row})});
  auto model = std::make_shared<ScriptedStageModel>();
  testing::attach(run, model);
  // The scripted rewrite ends in a citation marker, yet the text expected below is the bare
  // rewrite: "Ana 周六开始上班。 [E1]" goes in and "Ana 周六开始上班。" must come out.
  model->reply("synthesis-language-retry", std::string(c.rewrite) + " [E1]");
  model->reply("synthesis-language-equivalence", std::string(kVouching));

  AnswerDraft answer = make_draft({AnswerLine{c.line, {"E1"}, true, false}});
  run_language_pass(run, answer, 0, std::vector<std::string>{"E1"}, {});

  // Fatal on purpose of the next line: lines[0] may only be read once the size is known to be one.
  ASSERT_EQ(answer.lines.size(), 1u);
  const AnswerLine& line = answer.lines[0];
  // The rewrite was adopted either way: the question's language is what the person reads.
  EXPECT_EQ(line.text, c.rewrite);
  // An honest rewrite leaves no trace of the comparison: no reason, and no English line kept
  // beside it.
  if (c.reason_holds.empty()) {
    EXPECT_TRUE(line.supported) << line.reason;
    EXPECT_EQ(line.reason, "");
    EXPECT_EQ(line.rewrites, "");
    return;
  }
  EXPECT_FALSE(line.supported);
  // rewrites holds the English line word for word, so the reader can set it beside the unverified
  // text.
  EXPECT_EQ(line.rewrites, c.line);
  // Each entry is looked for as a substring, so the reason's other wording may change freely, but
  // the named kind and the curly-quoted words may not.
  for (const auto& words : c.reason_holds) EXPECT_NE(line.reason.find(words), std::string::npos) << line.reason;
  // The reason is held in three places, the line, its reason_sentence and the run's note, and all
  // have to read the same.
  EXPECT_EQ(line.reason_sentence.text(), line.reason);
  EXPECT_EQ(run.answer.unchecked_note, line.reason);
}

// The row's name becomes part of the test's name, so names must be unique and use only ASCII
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rewrites, RewriteReading, ::testing::ValuesIn(kCases),
                         [](const auto& row) { return std::string(row.param.name); });

// An unlisted language and an absent one both map to unread rather than to the nearest reader. The
// comparisons after that show nullopt as the result for two texts that agree.
TEST(RewriteReadingLanguages, ALanguageNoReaderKnowsIsNeverReadAsTheSame) {
  EXPECT_EQ(rewrite_language(std::string("German")), RewriteLanguage::german);
  EXPECT_EQ(rewrite_language(std::string("Mandarin")), RewriteLanguage::chinese);
  EXPECT_EQ(rewrite_language(std::string("French")), RewriteLanguage::unread);
  EXPECT_EQ(rewrite_language(std::nullopt), RewriteLanguage::unread);
  // Both sides' words for one value, action or negation are one.
  EXPECT_EQ(rewrite_difference("Dana did not approve the 40k budget on Friday.",
                               "Dana hat das Budget von 40k am Freitag nicht genehmigt.", RewriteLanguage::german,
                               std::vector<std::string>{"Dana"}),
            std::nullopt);
  // Agreement does not hang on word order or form: 周五 answers Friday, 没有批准 answers "did not
  // approve", and 40k stands unchanged. Dana is passed in as a known name.
  EXPECT_EQ(rewrite_difference("Dana did not approve the 40k budget on Friday.", "Dana 周五没有批准40k的预算。",
                               RewriteLanguage::chinese, std::vector<std::string>{"Dana"}),
            std::nullopt);
}

// The same two texts are compared twice, and only the lexicon changes in between. The first check
// depends on womöglich being unknown, so it has to run before the word is added; if the lexicon
// ever gains the word for good, pick another one here.
TEST(RewriteReadingLanguages, AWordTheLexiconGainsIsReadInTheRewrite) {
  constexpr std::string_view kLine = "Ana starts on Saturday.";
  constexpr std::string_view kRewrite = "Ana fängt womöglich am Samstag an.";
  EXPECT_EQ(rewrite_difference(kLine, kRewrite, RewriteLanguage::german), std::nullopt);
  // Held in a named variable so that it is still alive during the next check; a temporary would be
  // destroyed at the end of this statement.
  const lexicon::AddedWord hedge(lexicon::Language::german, "womöglich", lexicon::kHedges);
  // The rewrite's word fills the first list and the second stays empty, since the English line has
  // no hedge to set against it.
  EXPECT_EQ(rewrite_difference(kLine, kRewrite, RewriteLanguage::german),
            (RewriteDifference{RewriteRole::hedge, {"womöglich"}, {}}));
}

}  // namespace
}  // namespace corvalune::discover
