// The transcription language guide: validation against the catalogue and the two commands over a real
// settings row.

#include "transcription_language_guide/language_guide.h"

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture_settings/capture_settings_fixture.h"

namespace corvalune::transcription_language_guide {
namespace {

using Codes = std::vector<std::string>;

// Each case carries a name because every refusal gives the same text; the name in the message is
// what tells a failing row apart.
TEST(LanguageGuideValidate, CatalogueCodesAtMostEightNoRepeats) {
  // Eight distinct codes is the longest accepted list. `nine` adds one more distinct code,
  // `de-DE`, which other cases use as a known one, so only the count can refuse it.
  const Codes eight = {"ar-AR", "vi-VN", "nb-NO", "zh-CN", "en-US", "en-GB", "fr-CA", "pt-PT"};
  Codes nine = eight;
  nine.push_back("de-DE");
  struct Case {
    const char* name;
    Codes codes;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"empty", {}, true},
      {"eight distinct", eight, true},
      {"nine", nine, false},
      {"other letter case", {"en-us"}, false},
      {"surrounding blank", {" en-US"}, false},
      {"not in the catalogue", {"en-AU"}, false},
      {"language without region", {"en"}, false},
      {"same code twice", {"de-DE", "de-DE"}, false},
  };
  for (const auto& c : cases) {
    const auto result = validate_languages(c.codes);
    EXPECT_EQ(result.has_value(), c.valid) << c.name;
    // The error is read only when there is no value, so the accepted cases never touch it.
    if (!result) {
      EXPECT_EQ(result.error().text(), kInvalidChoiceText) << c.name;
    }
  }
}

}  // namespace
}  // namespace corvalune::transcription_language_guide

namespace corvalune::testing {
namespace {

class LanguageGuideCommands : public CaptureSettingsFixture {
 protected:
  // Parses into `ordered_json` so that the members keep the order of the reply text, which the
  // member check below depends on. A failed answer is recorded as a test failure and yields a null
  // value, because its text is an error message and not JSON.
  nlohmann::ordered_json reply(const Answer& answer) {
    EXPECT_TRUE(answer.ok) << answer.text;
    return answer.ok ? nlohmann::ordered_json::parse(answer.text) : nlohmann::ordered_json();
  }
};

TEST_F(LanguageGuideCommands, RepliesCarryTheChoiceAndTheWholeCatalogue) {
  const auto empty = reply(call("transcription_language_guide"));
  EXPECT_EQ(empty["languages"], nlohmann::ordered_json::array());
  EXPECT_EQ(empty["supported"], true);
  const auto& options = empty["options"];
  // This has to stop the test on a mismatch: the checks below index entry 19 and the last entry,
  // which a shorter list might not have.
  ASSERT_EQ(options.size(), 32u);
  EXPECT_EQ(options.front().dump(), R"({"code":"ar-AR","label":"Arabic"})");
  EXPECT_EQ(options[19].dump(), R"({"code":"nb-NO","label":"Norwegian Bokmål"})");
  EXPECT_EQ(options.back().dump(), R"({"code":"vi-VN","label":"Vietnamese"})");
  // The order of the members is part of the contract, so the keys are collected in reply order and
  // compared as a list, not as a set.
  std::vector<std::string> members;
  for (const auto& item : empty.items()) members.push_back(item.key());
  EXPECT_EQ(members, (std::vector<std::string>{"languages", "supported", "options"}));

  // The user's order is kept in the reply, the row and the state the transcription requests read.
  const auto chosen =
      reply(call("set_transcription_language_guide", R"({"languages":["vi-VN","de-DE","ar-AR"]})"));
  EXPECT_EQ(chosen["languages"].dump(), R"(["vi-VN","de-DE","ar-AR"])");
  // The catalogue does not depend on the choice: the reply after a change carries the same options
  // as the first one.
  EXPECT_EQ(chosen["options"], options);
  EXPECT_EQ(stored("transcription.language_guide"), R"(["vi-VN","de-DE","ar-AR"])");
  auto state = app_->app().language_guide.get();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->snapshot()->languages, (std::vector<std::string>{"vi-VN", "de-DE", "ar-AR"}));

  // An empty list is a valid choice. It clears the guide by storing `[]` and does not remove the
  // row.
  EXPECT_EQ(reply(call("set_transcription_language_guide", R"({"languages":[]})"))["languages"].dump(), "[]");
  EXPECT_EQ(stored("transcription.language_guide"), "[]");
}

TEST_F(LanguageGuideCommands, FailuresLeaveTheRowAndTheChoice) {
  // A choice other than the default has to be in place first; otherwise the final checks could not
  // tell a kept choice from a reset one.
  ASSERT_TRUE(call("set_transcription_language_guide", R"({"languages":["ja-JP"]})").ok);

  // `ja-JP` was accepted alone just above, so only the repeat can be the reason for this refusal.
  EXPECT_EQ(call("set_transcription_language_guide", R"({"languages":["ja-JP","ja-JP"]})"),
            rejected(transcription_language_guide::kInvalidChoiceText));
  // A wrong element type fails while the arguments are read and carries the code
  // `invalid_argument`, unlike the refused choice above, which is expected without a code.
  EXPECT_EQ(
      call("set_transcription_language_guide", R"({"languages":[null]})"),
      rejected("invalid args `languages` for command `set_transcription_language_guide`: invalid type: null, "
               "expected a string",
               "invalid_argument"));
  // Comes after the argument failures because the writes fail from here on. The next call passes
  // validation and gets as far as the row, so its answer is the database's own text.
  fail_setting_writes("attempt to write a readonly database");
  EXPECT_EQ(call("set_transcription_language_guide", R"({"languages":["ko-KR"]})"),
            rejected("attempt to write a readonly database"));

  EXPECT_EQ(reply(call("transcription_language_guide"))["languages"].dump(), R"(["ja-JP"])");
  EXPECT_EQ(stored("transcription.language_guide"), R"(["ja-JP"])");
}

// `xx-XX` would be refused as a choice as well. Getting the storage message shows that the store
// is checked first.
TEST_F(LanguageGuideCommands, UnavailableStoreIsReportedBeforeTheChoice) {
  auto app = start_without_store();
  EXPECT_EQ(app->call("set_transcription_language_guide", R"({"languages":["xx-XX"]})"),
            rejected("Transcript storage is unavailable: disk I/O error"));
}

}  // namespace
}  // namespace corvalune::testing
