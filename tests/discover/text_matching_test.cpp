// The shared comparisons between model output and transcript text, with who said a quotation read from
// a real store.

#include "discover/run/text_matching.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/environment.h"
#include "discover/run_fixture.h"
#include "discover/words/words.h"

namespace corvalune::discover {
namespace {

// Both comparisons fold case and runs of white space, but blank text matches nothing: two empty
// strings are not the same text, and a blank needle is not contained. Otherwise an empty quotation
// would pass as found in any passage.
TEST(TextMatching, SameTextAndContainment) {
  EXPECT_FALSE(same_normalized_text("", ""));
  EXPECT_TRUE(same_normalized_text("Budget  Review", " budget review "));
  // The no-break space counts as white space, and folding covers accented capitals.
  EXPECT_TRUE(same_normalized_text("ÉTÉ\u00a0Plan", "été plan"));
  EXPECT_FALSE(normalized_contains(" \n ", "anything"));
  EXPECT_TRUE(normalized_contains("launch  MOVES", "The launch moves\nto March 17th."));
  // One side's words must appear in the other as an unbroken run in the same order. Punctuation is
  // dropped first, so "smith, anna" is found in "Dr. Smith Anna?", while "Anna Smith" and "Smith
  // Anna" share both words and still do not match.
  EXPECT_TRUE(token_runs_overlap("Anna", "Anna Smith"));
  EXPECT_TRUE(token_runs_overlap("smith, anna", "Dr. Smith Anna?"));
  EXPECT_FALSE(token_runs_overlap("Anna Smith", "Smith Anna"));
  EXPECT_FALSE(token_runs_overlap("", "Anna"));
  EXPECT_EQ(token_key("Q3-plan, it's"), "q3 plan it s");
  // The one word segmenter: Discover's tokens are the store's.
  EXPECT_EQ(token_key("Запуск_17 марта"), word_normal_form("Запуск_17 марта"));
}

TEST(TextMatching, RemovingPhrases) {
  const std::vector<std::string> none;
  // With no phrases only the ends are trimmed; the inner double space and the capitals stay.
  EXPECT_EQ(remove_phrases("  The  Q3 budget ", none), "The  Q3 budget");
  // Once a phrase is removed the whole text comes back in folded form, so "The Q3" turns into "the
  // q3". If nothing matches, as in the next check, the capitals survive and only the white space
  // is collapsed.
  EXPECT_EQ(remove_phrases("The Q3 budget was approved", std::vector<std::string>{"budget"}),
            "the q3 was approved");
  EXPECT_EQ(remove_phrases("The Q3  Budget", std::vector<std::string>{"saffron"}), "The Q3 Budget");
  // The cut also happens inside a word and leaves a space in its place: "con" and "enate" are not
  // joined again.
  EXPECT_EQ(remove_phrases("concatenate", std::vector<std::string>{"cat"}), "con enate");
  // The second line consists of the removed term alone, so it vanishes from the result without
  // leaving a blank or a separator.
  const std::vector<MatchingPassage> passages{{1, {{" Launch moves ", "Priya"}, {"budget", std::nullopt}}}};
  EXPECT_EQ(passage_text_without_terms(passages, std::vector<std::string>{"budget"}), "Launch moves");
}

TEST(TextMatching, PhrasesInAQuestion) {
  EXPECT_EQ(find_phrase_in_text("about the Q3-plan", "Q3  plan"), "Q3 plan");
  EXPECT_FALSE(find_phrase_in_text("about the plan", std::string(181, 'a')));
  // Chinese is written without spaces, so a phrase may stand between other Han characters. A Latin
  // letter or a digit directly before it blocks the match, as the next two checks show.
  EXPECT_EQ(find_phrase_in_text("我们讨论了预算问题", "预算"), "预算");
  EXPECT_FALSE(find_phrase_in_text("我们讨论了A预算问题", "预算"));
  EXPECT_FALSE(find_phrase_in_text("我们讨论了3预算问题", "预算"));
  EXPECT_FALSE(find_phrase_in_text("x预算和预算", "预算"));  // only the first occurrence is tried
  EXPECT_FALSE(find_phrase_in_text("launch", "lunch"));

  EXPECT_EQ(subject_anchor_from_question("Who owns the spring menu launch?", "spring menu", std::nullopt),
            "spring menu");
  // These seven words do stand in the question, yet they are refused as an anchor, which therefore
  // has to be a short phrase.
  EXPECT_FALSE(subject_anchor_from_question("one two three four five six seven eight",
                                            "one two three four five six seven", std::nullopt));
  // A subject equal to the third argument, ignoring case and outer blanks, is no anchor. One that
  // merely contains it, as "launch date" contains "date", is accepted.
  EXPECT_FALSE(subject_anchor_from_question("When is the launch date?", "Date", "DATE "));
  EXPECT_TRUE(subject_anchor_from_question("When is the launch date?", "launch date", "date"));
}

TEST(TextMatching, SpeakerAnchorSwitches) {
  // An anchored branch with no evidence keys fails the binding, unless the run's switch is off.
  MatchingRun run;
  run.speaker_anchors[0] = "Ana";
  EXPECT_FALSE(speaker_binding_holds(run, 0, {}, "we ship in May"));
  base::Environment environment;
  // The switches are replaced before the variable is set, and the next call already sees "off".
  run.switches = Switches(environment);
  environment.set("CORVALUNE_DISCOVER_SPEAKER_BINDING", "off");
  EXPECT_TRUE(speaker_binding_holds(run, 0, {}, "we ship in May"));
}

TEST(TextMatching, RelationCoherence) {
  // The fields are filled by position. Blanks and capitals in the judgement words are deliberate:
  // the relation counts as coherent all the same.
  ClaimEvidenceRelationView support{
      {"E1"},     ClaimRelation::support, "q", "c", " Direct ", "IMPOSSIBLE", "same",
      "entailed", "Requested_Slot",       "r"};
  EXPECT_TRUE(is_coherent(support));
  auto possible = support;
  possible.counterfactual = "possible";
  EXPECT_FALSE(is_coherent(possible));
  // A relation that is not coherent can still confirm a confirmation or a date, but only with the
  // last argument true; a price or a missing kind is refused. The coherent one confirms a price
  // even with false.
  EXPECT_TRUE(confirms_kind(possible, "confirmation", true));
  EXPECT_TRUE(confirms_kind(possible, "date", true));
  EXPECT_FALSE(confirms_kind(possible, "price", true));
  EXPECT_FALSE(confirms_kind(possible, std::nullopt, true));
  EXPECT_FALSE(confirms_kind(possible, "date", false));
  EXPECT_TRUE(confirms_kind(support, "price", false));
  auto no_evidence = support;
  no_evidence.evidence.clear();
  EXPECT_FALSE(is_coherent(no_evidence));
  ClaimEvidenceRelationView refute{
      {"E1"}, ClaimRelation::refute, "q", " ", "opposite", "possible", "", "", "", ""};
  EXPECT_FALSE(is_coherent(refute));  // no claim of its own
  // An unresolved relation needs evidence and a question but no claim or judgement words.
  ClaimEvidenceRelationView unresolved{{"E1"}, ClaimRelation::unresolved, "q", "", "", "", "", "", "", ""};
  EXPECT_TRUE(is_coherent(unresolved));
}

TEST(TextMatching, WhoSaidAQuotation) {
  testing::DiscoverHistory history;
  const auto launch = history.recording("launch-moved").id;
  {
    // The inner block ends the connection's scope before the profile is read from the same store.
    auto db = history.store().connection();
    ASSERT_TRUE(db);
    fixture::exec(**db, "UPDATE sessions SET calendar_participants = ?2 WHERE id = ?1", launch,
                  std::string(R"(["Priya Raman · Kitchen","me","ops@example.org","Zhenya"])"));
  }
  auto profile = read_recording_profile(history.store(), launch);
  // Two layers are checked: the read may fail, or succeed without finding the recording. Id 999
  // below is the second case, an empty value and not an error.
  ASSERT_TRUE(profile && *profile) << (profile ? "none" : profile.error().text());
  EXPECT_EQ((*profile)->speakers, (std::vector<std::string>{"Priya", "Zhenya"}));
  // Of the four participants only one name is left: the part after the middle dot is cut off, and
  // "me", the mail address and Zhenya are left out.
  EXPECT_EQ(participant_identity_names(**profile, "zhenya"), std::vector<std::string>{"Priya Raman"});
  EXPECT_EQ(read_recording_profile(history.store(), 999).value(), std::nullopt);

  MatchingRun run;
  run.read_profile = [&](std::int64_t id) { return read_recording_profile(history.store(), id); };
  run.passages["E1"] = {launch,
                        {{"The oven repair slipped, so the launch moves to March 17th.", "Priya"},
                         {"I'll tell the volunteers about March 17th.", "Zhenya"}}};
  // The transcript line carries only "Priya"; the full name comes from the recording's
  // participants through read_profile.
  EXPECT_EQ(quotation_speaker(run, "E1", "the launch moves"), "Priya Raman");
  EXPECT_EQ(quotation_speaker(run, "E1", "March 17th"), std::nullopt);  // two speakers said it
  EXPECT_EQ(quotation_speaker(run, "E9", "March 17th"), std::nullopt);

  run.speaker_anchors[0] = "Priya";
  const std::vector<std::string> keys{"E1"};
  EXPECT_TRUE(speaker_binding_holds(run, 0, keys, "the launch moves"));
  EXPECT_FALSE(speaker_binding_holds(run, 0, keys, "tell the volunteers"));
  EXPECT_FALSE(speaker_binding_holds(run, 0, keys, "not in the passage"));
  EXPECT_FALSE(speaker_binding_holds(run, 0, {}, "the launch moves"));
  EXPECT_TRUE(speaker_binding_holds(run, 1, {}, "anything"));  // no anchor
  // A recorded decision is looked up by anchor, evidence key and the token_key form of the
  // quotation. It turns the earlier refusal of these words, spoken by Zhenya, into a pass.
  run.speaker_decisions[{"Priya", "E1", token_key("tell the volunteers")}] = true;
  EXPECT_TRUE(speaker_binding_holds(run, 0, keys, "tell the volunteers"));
}

}  // namespace
}  // namespace corvalune::discover
