// The answer language checks: the question's anchor, the test whether a text is in another language, the
// host's check that a rewrite kept the frozen answer, which branches allow a rewrite, and the equivalence
// audit's strict reading of its reply.

#include "discover/answer/answer_language.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/environment.h"
#include "discover/run/run_context.h"

namespace corvalune::discover {
namespace {

// Support follows from the keys alone: a line built with an empty key list is unsupported. The
// flag is worked out before the return because the keys are moved into the result first and would
// read as empty afterwards.
AnswerLine frozen_line(std::string text, std::vector<std::string> keys, bool bullet) {
  const bool supported = !keys.empty();
  return {std::move(text), std::move(keys), supported, bullet};
}

TEST(AnswerLanguage, QuestionAnchor) {
  // Digits and punctuation alone give no words to anchor on, so the result is empty rather than a
  // default language.
  EXPECT_FALSE(question_language_anchor("2025? 17", true));

  // Capitalised words after the first go (names, products and German nouns alike).
  const auto german = question_language_anchor("Was hat Anna über das Budget von Corvalune gesagt?", true);
  ASSERT_TRUE(german);
  // "Was" survives its capital because it opens the question, while "Anna", "Budget" and
  // "Corvalune" go. Six words remain, enough to avoid the fallback tested below.
  EXPECT_EQ(german->filtered_question, "Was hat über das von gesagt?");
  EXPECT_EQ(german->language, "German");
  EXPECT_EQ(german->label, "German");
  EXPECT_EQ(german->script, "Latin");

  // Fewer than three words left: the whole question is used.
  const auto short_one = question_language_anchor("Budget Anna Priya Tomás?", true);
  ASSERT_TRUE(short_one);
  // Only "Budget" would survive the filter, one word against the three needed, so the names come
  // back in.
  EXPECT_EQ(short_one->filtered_question, "Budget Anna Priya Tomás?");

  EXPECT_EQ(question_language_anchor("What did the team decide about the budget?", true)->language,
            "English");
}

TEST(AnswerLanguage, DiffersFromAnchor) {
  const auto english = question_language_anchor("What did the team decide about the budget?", true);
  ASSERT_TRUE(english);
  struct Case {
    std::string_view text;
    bool differs;
  };
  // The fourth kind of row is the boundary for scripts: "Бюджет budget" has six Cyrillic and six
  // Latin letters, so each script holds 1/2, short of 3/5, and the text is not called different.
  // The last row holds German stop words too, but the words it shares with the question outweigh
  // them.
  const Case cases[] = {
      {"Бюджет вырос до 52 тысяч [E1].", true},  // another script
      {"The team raised the budget to 52k [E1].", false},
      {"Бюджет budget", false},                                                    // no script holds 3/5
      {"Budget, ja.", false},                                                      // too few words
      {"Das Team hat das Budget auf 52k erhöht, weil die Preise stiegen.", true},  // German stop words
      {"The team decided the budget: das Budget ist neu.", false},                 // shares team, decide…
  };
  for (const auto& c : cases) EXPECT_EQ(differs_from_anchor(*english, c.text, true), c.differs) << c.text;

  // An anchor without a settled language tells only scripts apart.
  LanguageAnchor unsettled{std::string(kUnsettledLanguageLabel), "xyz", "Latin", std::nullopt};
  // The German sentence is in Latin script like the anchor, and with no language to compare
  // against it must pass as not different. The Cyrillic one below still differs by script.
  EXPECT_FALSE(differs_from_anchor(unsettled, "Das Team hat das Budget erhöht.", true));
  EXPECT_TRUE(differs_from_anchor(unsettled, "Бюджет вырос.", true));
}

TEST(AnswerLanguage, SingleStopWordHitNeedsTheSwitchAndDetection) {
  const LanguageDetection says_german = [](std::string_view) {
    return std::optional<DetectedLanguage>(DetectedLanguage{"German", "Latin", 0.95});
  };
  // "und" is the single German stop word here. One hit is too weak by itself and counts only when
  // the switch is on and the detector agrees; with the switch off, the detector's answer changes
  // nothing.
  EXPECT_EQ(stop_word_language("Budgetplanung xyzzy und", true, says_german), "German");
  EXPECT_EQ(stop_word_language("Budgetplanung xyzzy und", false, says_german), std::nullopt);
}

TEST(AnswerLanguage, RewriteKeepsTheFrozenRoster) {
  // The roster to be kept is the number of lines, the figures 3.5 and 1,200, the keys in their
  // order and the bullet flags. The wording is free to change.
  const std::vector<AnswerLine> frozen = {frozen_line("Budget is 3.5 of 1,200", {"E1"}, false),
                                          frozen_line("It held", {"E2", "E5"}, true)};
  struct Case {
    std::vector<AnswerLine> rewrite;
    bool kept;
  };
  // The first row translates the words and keeps all the rest, so it passes. Each later row breaks
  // one thing: 3.5 turned into 3,5, E2 and E5 swapped, the bullet lost, the second line missing. A
  // decimal comma is refused even though it is normal in Russian, since figures are compared as
  // written.
  const Case cases[] = {
      {{frozen_line("Бюджет 3.5 из 1,200", {"E1"}, false), frozen_line("Он выдержал", {"E2", "E5"}, true)},
       true},
      {{frozen_line("Бюджет 3,5 из 1,200", {"E1"}, false), frozen_line("Он выдержал", {"E2", "E5"}, true)},
       false},
      {{frozen_line("Бюджет 3.5 из 1,200", {"E1"}, false), frozen_line("Он выдержал", {"E5", "E2"}, true)},
       false},
      {{frozen_line("Бюджет 3.5 из 1,200", {"E1"}, false), frozen_line("Он выдержал", {"E2", "E5"}, false)},
       false},
      {{frozen_line("Бюджет 3.5 из 1,200", {"E1"}, false)}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite_keeps_roster(frozen, c.rewrite), c.kept);
}

TEST(AnswerLanguage, WhichBranchesAllowARewrite) {
  RunContext run;
  ResearchBranch supported;
  supported.status = BranchStatus::supported;
  supported.evidence_keys = {"E1"};
  ResearchBranch partial;
  partial.status = BranchStatus::partial;
  partial.evidence_keys = {"E2"};
  run.branches = {supported, partial};
  const std::vector<AnswerLine> cites_both = {frozen_line("a", {"E1"}, false),
                                              frozen_line("b", {"E2"}, true)};
  EXPECT_FALSE(language_rewrite_allowed(run, cites_both));  // partial with coverage one
  // A partial branch may be rewritten only once its coverage is marked as all; the same lines were
  // refused just before.
  run.branches[1].coverage_all = true;
  EXPECT_TRUE(language_rewrite_allowed(run, cites_both));
  base::Environment environment;
  // The switches are built before the variable is set, yet the next check expects the new value,
  // so the setting has to be read when it is asked for and not copied here.
  run.switches = Switches(environment);
  // Padding and capitals must not matter: " False " turns the rewrite of partial branches off.
  environment.set("CORVALUNE_DISCOVER_PARTIAL_LANGUAGE_REWRITE", " False ");
  EXPECT_FALSE(language_rewrite_allowed(run, cites_both));
  run.branches[1].status = BranchStatus::missing;
  // The variable is cleared so that the refusal below comes from the missing status and not from
  // the switch. Coverage is still marked as all, which does not rescue a missing branch.
  environment.unset("CORVALUNE_DISCOVER_PARTIAL_LANGUAGE_REWRITE");
  EXPECT_FALSE(language_rewrite_allowed(run, cites_both));
  // Only branches whose keys the lines cite count: a line citing E1 rests on the supported branch,
  // and the missing one no longer blocks it.
  EXPECT_TRUE(language_rewrite_allowed(run, std::vector<AnswerLine>{frozen_line("a", {"E1"}, false)}));
  // E9 belongs to neither branch, so nothing vouches for the line and the rewrite is refused.
  EXPECT_FALSE(language_rewrite_allowed(run, std::vector<AnswerLine>{frozen_line("a", {"E9"}, false)}));

  // The frozen text spans three lines, one of them blank. The instruction must count 2, while the
  // user message keeps the blank line as it stood.
  const auto [system, user] = language_rewrite_note(LanguageAnchor{"German", "x", "Latin", "German"},
                                                    "Wie hoch?", "Budget 52k [E1]\n\n- Held [E2]", "");
  EXPECT_NE(system.find("Requested answer language: German."), std::string::npos);
  EXPECT_NE(system.find("The frozen answer has 2 non-empty line(s); return exactly 2 non-empty line(s)."),
            std::string::npos);
  EXPECT_EQ(user,
            "The user's exact question (language example only):\nWie hoch?\n\nFrozen answer to rewrite:\n"
            "Budget 52k [E1]\n\n- Held [E2]");
}

TEST(AnswerLanguage, EquivalenceAuditIsReadStrictly) {
  // The five dimensions an accepting reply must mark as same. Mixed case and padding are
  // deliberate, as the reader has to normalise the values before comparing them.
  const std::string same =
      R"("subject_actor":"SAME","predicate_value":"same","modality_uncertainty":" same ","negation":"same","scope":"same")";
  struct Case {
    std::string reply;
    std::optional<std::string> error;  // none: accepted
  };
  // Strict about content, lenient about form: a code fence, odd case and escaped quotes are
  // accepted, but a roster with a line left out or out of order is not. An absent dimension counts
  // as changed, and the first bad one is reported: the row with predicate_value changed also lacks
  // three later dimensions, yet only predicate/value is named.
  const Case cases[] = {
      {R"({"decision":" keep ","reviewed":["line-1","line-2","line-3"],)" + same + "}", std::nullopt},
      {"```json\n{\"decision\":\"KEEP\",\"reviewed\":[\"line-1\",\"line-2\",\"line-3\"]," + same + "}\n```",
       std::nullopt},
      {R"({"decision":"KEEP","reviewed":["line-1","line-3"],)" + same + "}",
       "language equivalence audit did not review the exact line roster"},
      {R"({"decision":"KEEP","reviewed":["line-2","line-1","line-3"],)" + same + "}",
       "language equivalence audit did not review the exact line roster"},
      {R"({"decision":"REJECT","reviewed":["line-1","line-2","line-3"],"reason":"  changes   the date "})",
       "language equivalence audit rejected the rewrite: changes the date"},
      {R"({"decision":"KEEP","reviewed":["line-1","line-2","line-3"],"subject_actor":"same","predicate_value":"same",)"
       R"("modality_uncertainty":"same","negation":"same"})",
       "language equivalence audit marked scope as changed"},
      {R"({"decision":"KEEP","reviewed":["line-1","line-2","line-3"],"subject_actor":"same","predicate_value":"changed"})",
       "language equivalence audit marked predicate/value as changed"},
      {R"({\"decision\":\"KEEP\",\"reviewed\":[\"line-1\",\"line-2\",\"line-3\"],)" +
           std::string(
               R"(\"subject_actor\":\"same\",\"predicate_value\":\"same\",\"modality_uncertainty\":\"same\",)") +
           R"(\"negation\":\"same\",\"scope\":\"same\"})",
       std::nullopt},
  };
  for (const auto& c : cases) {
    // The 3 is the number of answer lines, which makes the required roster line-1 to line-3.
    const auto result = audit_language_equivalence(3, c.reply);
    if (c.error) {
      ASSERT_FALSE(result) << c.reply;
      EXPECT_EQ(result.error().text(), *c.error);
    } else {
      EXPECT_TRUE(result) << c.reply << ": " << result.error();
    }
  }
  // A reply cut off inside the object is no audit, even when every dimension it kept says "same".
  for (const std::string_view cut_off :
       {R"({"decision":"KEEP","reviewed":["line-1"],"subject_actor":"same","predicate_value":"same","modality_uncertainty":"same","negation":"same","sco)",
        R"({"decision":"KEEP","reviewed":["line-1"],"subject_actor":"same","predicate_value":"same","modality_uncertainty":"same","negation":"same","scope":"same","rea)"}) {
    // With one line the roster matches, so the cut must be the reason for refusal. The first reply
    // lacks a whole scope entry and still must not be reported as scope changed; the second breaks
    // off after all five dimensions.
    const auto cut = audit_language_equivalence(1, cut_off);
    ASSERT_FALSE(cut) << cut_off;
    EXPECT_EQ(cut.error().text(), "reply JSON was cut off before its end") << cut_off;
  }

  // The second pair has no keys and is a bullet, to show that the message prints no empty brackets
  // and keeps the dash on both sides.
  const std::vector<AnswerLine> frozen = {frozen_line("One", {"E1"}, false), frozen_line("Two", {}, true)};
  const std::vector<AnswerLine> proposed = {frozen_line("Eins", {"E1"}, false),
                                            frozen_line("Zwei", {}, true)};
  EXPECT_EQ(
      equivalence_audit_message(frozen, proposed, ""),
      "Required reviewed roster: [\"line-1\",\"line-2\"]\n\nline-1\nFrozen: One [E1]\nProposed: Eins [E1]\n\n"
      "line-2\nFrozen: - Two\nProposed: - Zwei\n\n");
}

}  // namespace
}  // namespace corvalune::discover
