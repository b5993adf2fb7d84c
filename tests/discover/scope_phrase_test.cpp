// The scope phrase over the kit's fixture history, with a scripted language detection and with the
// application's own.

#include "discover/planning/scope_phrase.h"

#include <gtest/gtest.h>

#include "discover/run/run_context.h"
#include "store/sqlite.h"
#include "support/discover_kit.h"

namespace corvalune::discover {
namespace {

using testing::DiscoverHistory;

// Builds a detection that ignores the sampled text and gives the same answer on each call. A test
// thus fixes the language and its confidence, while the scripts in the phrase still come from the
// fixture's transcripts.
LanguageDetection detects(std::optional<DetectedLanguage> answer) {
  return [answer](std::string_view) { return answer; };
}

// The run is made from the history, so history must stay declared first: members are initialised
// in declaration order.
struct ScopePhraseFixture {
  DiscoverHistory history;
  RunContext run = history.new_run();

  std::optional<std::string> phrase(std::vector<std::string> keys, const LanguageDetection& detect,
                                    RecordingScope::Kind kind = RecordingScope::Kind::sessions) {
    run.scope.kind = kind;
    // One run serves several calls within a test. Without this clear, a second call with two keys
    // would scope four recordings.
    run.scope.recording_ids.clear();
    for (const auto& key : keys) run.scope.recording_ids.push_back(history.recording(key).id);
    return scope_phrase(run, detect);
  }
  // Returns void because the ASSERT macros need that. A failed assertion leaves only this helper,
  // and the calling test goes on.
  void add_utterance(const std::string& key, const std::string& text) {
    auto db = history.store().connection();
    ASSERT_TRUE(db);
    auto insert = (*db)->prepare(
        "INSERT INTO utterances(session_id, idx, stable_id, source, start_ms, end_ms, ts, text) "
        "VALUES(?1, 99, 'extra', 'system', 99000, 99500, 0, ?2)");
    ASSERT_TRUE(insert);
    ASSERT_TRUE(insert->bind_all(history.recording(key).id, text));
    ASSERT_TRUE(insert->execute());
  }
};

TEST(ScopePhrase, ConfidentLanguageWithOneScript) {
  ScopePhraseFixture f;
  EXPECT_EQ(
      f.phrase({"kickoff"}, detects(DetectedLanguage{"English", "Latin", 0.95})),
      "The scoped transcript is written in English. Write transcript queries in English, not only in the "
      "question's language.");
}

TEST(ScopePhrase, ConfidentLanguageWithAdditionalScripts) {
  ScopePhraseFixture f;
  EXPECT_EQ(f.phrase({"russian"}, detects(DetectedLanguage{"Russian", "Cyrillic", 0.97})),
            "The scoped transcript is written in Russian, with English/Latin-script terms. Write transcript "
            "queries "
            "in Russian and the additional languages/scripts present, not only in the question's language.");
}

TEST(ScopePhrase, NoConfidentLanguageNamesScriptsByTotal) {
  ScopePhraseFixture f;
  const auto expected = std::optional<std::string>(
      "The scoped transcripts uses Cyrillic and Latin script. Write transcript queries in the "
      "languages/scripts "
      "present, not only in the question's language.");
  // A detection at 0.9 gives the same phrase as no detection, so it does not count as confident
  // here. The Latin transcript comes first in the scope, yet Cyrillic is named first: the order
  // goes by how much of each script there is.
  EXPECT_EQ(f.phrase({"untitled", "russian"}, detects(DetectedLanguage{"Russian", "Cyrillic", 0.9})),
            expected);
  EXPECT_EQ(f.phrase({"untitled", "russian"}, detects(std::nullopt)), expected);
}

TEST(ScopePhrase, AOneLetterScriptIsDropped) {
  ScopePhraseFixture f;
  // Adds a single Greek letter; the digits belong to no script. The phrase must still name Latin
  // alone.
  f.add_utterance("untitled", "α 42");
  EXPECT_EQ(f.phrase({"untitled"}, detects(std::nullopt)),
            "The scoped transcript uses Latin script. Write transcript queries in the languages/scripts "
            "present, not "
            "only in the question's language.");
}

TEST(ScopePhrase, NoneForAllRecordingsOrNoLetters) {
  ScopePhraseFixture f;
  const auto confident = detects(DetectedLanguage{"English", "Latin", 0.99});
  EXPECT_EQ(f.phrase({"kickoff"}, confident, RecordingScope::Kind::all), std::nullopt);
  EXPECT_EQ(f.phrase({}, confident), std::nullopt);
  // Set directly, since phrase() would look a key up in the history. The scope kind is still
  // sessions from the call before, so the empty result is due to the unknown ID.
  f.run.scope.recording_ids = {987654};  // no such recording: nothing to sample
  EXPECT_EQ(scope_phrase(f.run, confident), std::nullopt);
}

TEST(ScopePhrase, TheApplicationsDetectionNamesEnglish) {
  ScopePhraseFixture f;
  EXPECT_EQ(
      f.phrase({"launch-retro", "finance", "budget"}, default_language_detection()),
      "The scoped transcripts is written in English. Write transcript queries in English, not only in the "
      "question's language.");
  // A word of Chinese characters gets the name of a language, not of a script, and digits alone
  // give no answer.
  EXPECT_EQ(word_script("Женя"), "Cyrillic");
  EXPECT_EQ(word_script("会议"), "Mandarin");
  EXPECT_EQ(word_script("42"), std::nullopt);
}

}  // namespace
}  // namespace corvalune::discover
