// The custom vocabulary: normalisation with its limits and the order of its failures, and the two
// commands over a real settings row.

#include "transcription_vocabulary/vocabulary.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture_settings/capture_settings_fixture.h"
#include "support/failure_text.h"

namespace corvalune::transcription_vocabulary {
namespace {

using Terms = std::vector<std::string>;

// Takes a string as its unit because a letter such as `ж` has two bytes in UTF-8, which the fill
// constructor of `std::string` cannot repeat.
std::string repeat(const std::string& unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// `expected` holds either the list or the failure, so one comparison covers both outcomes.
struct NormalizeCase {
  const char* name;
  Terms input;
  Result<Terms> expected;
};

TEST(VocabularyNormalize, LimitsAndOrderOfFailures) {
  const std::string a64 = repeat("a", 64);
  // 64 letters but 128 bytes: this is accepted, and one letter more is refused, so the limit
  // counts characters and not bytes.
  const std::string cyrillic64 = repeat("ж", 64);
  // The other entries are two spaces each and vanish when trimmed. ` Ada` and `Ada ` become one
  // term, `ada` stays separate because letter case counts, and the second `Grace Hopper` is
  // dropped. Three terms remain, in order of first appearance.
  Terms thirty_two_to_three(32, "  ");
  thirty_two_to_three[3] = " Ada";
  thirty_two_to_three[7] = "Ada ";
  thirty_two_to_three[9] = "ada";
  thirty_two_to_three[20] = "Grace Hopper";
  thirty_two_to_three[31] = "Grace Hopper";
  // Sixteen distinct terms of 64 characters fill the total exactly; repeats of them cost nothing.
  Terms full_total;
  // The letters `a` to `p`, 64 of each: 16 × 64 = 1,024.
  for (char c = 'a'; c < 'a' + 16; ++c) full_total.push_back(std::string(64, c));
  Terms full_with_repeats = full_total;
  // One exact repeat and one that becomes a repeat only after trimming. Counted, they would bring
  // the total to 18 × 64 = 1,152.
  full_with_repeats.push_back(full_total.front());
  full_with_repeats.push_back(" " + full_total.back() + " ");
  // A 17th term of one character gives 1,025. The list is still well below 32 entries, so only the
  // total can refuse it.
  Terms one_over = full_total;
  one_over.push_back("z");

  // The entry count is taken before blanks are dropped, so 33 empty entries are too many although
  // nothing would remain of them. Length is measured after trimming: 64 letters with three spaces
  // around them pass. Only the plain space is trimmed, so a tab at the end is refused and a
  // no-break space is kept. Within a term, length is checked before characters; across terms the
  // first bad one decides, so `a:b` is reported ahead of the longer term behind it.
  const std::vector<NormalizeCase> cases = {
      {"empty list", {}, Terms{}},
      {"33 empty entries", Terms(33, ""), fail(uncoded, std::string(kTooManyTermsText))},
      {"32 entries shrink to 3", thirty_two_to_three, Terms{"Ada", "ada", "Grace Hopper"}},
      {"64 characters with blanks", {"  " + a64 + " "}, Terms{a64}},
      {"65 characters", {a64 + "a"}, fail(uncoded, std::string(kTermTooLongText))},
      {"64 Cyrillic letters", {cyrillic64}, Terms{cyrillic64}},
      {"65 Cyrillic letters", {cyrillic64 + "ж"}, fail(uncoded, std::string(kTermTooLongText))},
      {"only spaces are trimmed", {"\u00A0Ada Lovelace\u00A0"}, Terms{"\u00A0Ada Lovelace\u00A0"}},
      {"tab inside", {"Ada\tLovelace"}, fail(uncoded, std::string(kForbiddenCharacterText))},
      {"tab at the end", {"Ada\t"}, fail(uncoded, std::string(kForbiddenCharacterText))},
      {"delete character", {"Ada\x7f"}, fail(uncoded, std::string(kForbiddenCharacterText))},
      {"C1 control", {"Ada\u0085"}, fail(uncoded, std::string(kForbiddenCharacterText))},
      {"length before characters", {a64 + ":"}, fail(uncoded, std::string(kTermTooLongText))},
      {"first failure in input order",
       {"Ada", "a:b", "c", "d", a64 + "a"},
       fail(uncoded, std::string(kForbiddenCharacterText))},
      {"1,024 in total", full_total, full_total},
      {"repeats do not count", full_with_repeats, full_total},
      {"1,025 in total", one_over, fail(uncoded, std::string(kTooLongInTotalText))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_terms(c.input), c.expected) << c.name;
  }
}

TEST(VocabularyNormalize, EveryPromptDelimiterIsRefused) {
  // Each delimiter sits between two letters, so trimming cannot remove it. The line and paragraph
  // separators, U+2028 and U+2029, are refused along with the ASCII ones.
  for (const std::string delimiter :
       {"<", ">", "[", "]", "{", "}", ":", ",", ";", "\\", "\"", "\u2028", "\u2029"}) {
    EXPECT_EQ(testing::failure_text(normalize_terms({"Ada", "x" + delimiter + "y"})),
              std::string(kForbiddenCharacterText))
        << delimiter;
  }
  // Ordinary punctuation must stay usable, so the refusal may not be widened to everything that is
  // not a letter or digit.
  EXPECT_TRUE(normalize_terms({"Ada-Lovelace's (1815) #1 / ok? 100% & more!"}));
}

}  // namespace
}  // namespace corvalune::transcription_vocabulary

namespace corvalune::testing {
namespace {

class VocabularyCommands : public CaptureSettingsFixture {};

TEST_F(VocabularyCommands, SetStoresTheNormalisedListAsACompactArray) {
  EXPECT_EQ(call("transcription_vocabulary"), resolved(R"({"terms":[],"supported":true})"));
  // The blanks around the first term go, the empty entry is dropped and the last entry then
  // repeats the first, so four entries become two. The reply, the row and the state must all hold
  // this result and not the input.
  EXPECT_EQ(
      call("set_transcription_vocabulary", R"({"terms":[" Kubernetes ","", "Ada Lovelace","Kubernetes"]})"),
      resolved(R"({"terms":["Kubernetes","Ada Lovelace"],"supported":true})"));
  EXPECT_EQ(stored("transcription.hotwords"), R"(["Kubernetes","Ada Lovelace"])");
  EXPECT_EQ(call("transcription_vocabulary"),
            resolved(R"({"terms":["Kubernetes","Ada Lovelace"],"supported":true})"));

  auto state = app_->app().vocabulary.get();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->snapshot()->terms, (std::vector<std::string>{"Kubernetes", "Ada Lovelace"}));

  // Clearing the list stores `[]`; the row stays.
  EXPECT_EQ(call("set_transcription_vocabulary", R"({"terms":[]})"),
            resolved(R"({"terms":[],"supported":true})"));
  EXPECT_EQ(stored("transcription.hotwords"), "[]");
}

TEST_F(VocabularyCommands, FailuresLeaveTheRowAndTheList) {
  ASSERT_TRUE(call("set_transcription_vocabulary", R"({"terms":["Ada"]})").ok);
  // Kept as a whole reply, to be compared once after all the failures.
  const Answer unchanged = resolved(R"({"terms":["Ada"],"supported":true})");

  // `Ada` alone is fine, but one bad term refuses the entire list; nothing is saved in part.
  EXPECT_EQ(call("set_transcription_vocabulary", R"({"terms":["Ada","x;y"]})"),
            rejected(transcription_vocabulary::kForbiddenCharacterText));
  // A single string is not taken as a list of one.
  EXPECT_EQ(
      call("set_transcription_vocabulary", R"({"terms":"Ada"})"),
      rejected(
          "invalid args `terms` for command `set_transcription_vocabulary`: invalid type: string \"Ada\", "
          "expected a sequence",
          "invalid_argument"));
  EXPECT_EQ(
      call("set_transcription_vocabulary", R"({"terms":["Ada",7]})"),
      rejected("invalid args `terms` for command `set_transcription_vocabulary`: invalid type: integer `7`, "
               "expected a string",
               "invalid_argument"));
  EXPECT_EQ(call("set_transcription_vocabulary", "{}"),
            rejected("invalid args `terms` for command `set_transcription_vocabulary`: command "
                     "set_transcription_vocabulary missing required key terms",
                     "missing_argument"));

  // Set up last so that the refusals above cannot come from the store. `Grace` is a valid term, so
  // this call fails at the write and nowhere earlier.
  fail_setting_writes("database or disk is full");
  EXPECT_EQ(call("set_transcription_vocabulary", R"({"terms":["Grace"]})"),
            rejected("database or disk is full"));

  EXPECT_EQ(call("transcription_vocabulary"), unchanged);
  EXPECT_EQ(stored("transcription.hotwords"), R"(["Ada"])");
}

// `a:b` is refused as a term when the store works. Here the storage message comes first, and
// reading still gives an empty list.
TEST_F(VocabularyCommands, UnavailableStoreIsReportedBeforeTheTerms) {
  auto app = start_without_store();
  EXPECT_EQ(app->call("set_transcription_vocabulary", R"({"terms":["a:b"]})"),
            rejected("Transcript storage is unavailable: disk I/O error"));
  EXPECT_EQ(app->call("transcription_vocabulary"), resolved(R"({"terms":[],"supported":true})"));
}

TEST_F(VocabularyCommands, UnreadableStoredListIsReplacedByTheNextSet) {
  // The closing bracket is missing, so the row is not valid JSON. It has to be in place before
  // `start()`, which then falls back to an empty list.
  store_row("transcription.hotwords", "[\"Ada\"");
  start();
  EXPECT_EQ(call("transcription_vocabulary"), resolved(R"({"terms":[],"supported":true})"));
  // A broken row does not block a change: the new list overwrites it.
  EXPECT_EQ(call("set_transcription_vocabulary", R"({"terms":["Grace"]})"),
            resolved(R"({"terms":["Grace"],"supported":true})"));
  EXPECT_EQ(stored("transcription.hotwords"), R"(["Grace"])");
}

}  // namespace
}  // namespace corvalune::testing
