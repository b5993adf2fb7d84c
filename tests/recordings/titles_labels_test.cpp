// Titles and labels of saved recordings through their commands: rename_session, set_session_labels,
// session_labels, session_label_counts and session_months.

#include "store/titles_labels.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "recordings/recordings_fixture.h"

namespace corvalune::testing {
namespace {

using lib::testing::rejected;
using lib::testing::resolved;
using nlohmann::json;
namespace labels_text = store::titles_labels_text;

// 2024-01-15, 2024-03-15, 2024-03-20 and 2023-12-15, each at noon UTC: mid-month, so the month is the
// same in every time zone.
constexpr std::int64_t kJan2024 = 1705320000;
// Lies in the same month as the next constant, so a recording wrongly counted for one of them
// would turn March's count from 1 into 2.
constexpr std::int64_t kMar2024 = 1710504000;
constexpr std::int64_t kLateMar2024 = 1710936000;
// In the previous year but with a higher month number, so ordering by month without the year would
// put it first.
constexpr std::int64_t kDec2023 = 1702641600;

// Wraps the label and title commands. The arguments go through json, so tabs, quotes and non-Latin
// text in a test value are escaped properly before they reach the command.
class TitlesAndLabels : public RecordingsFixture {
 protected:
  lib::testing::Answer rename(std::int64_t recording, const std::string& title) {
    return call("rename_session", json{{"sessionId", recording}, {"title", title}}.dump());
  }
  lib::testing::Answer set_labels(std::int64_t recording, const std::vector<std::string>& labels) {
    return call("set_session_labels", json{{"sessionId", recording}, {"labels", labels}}.dump());
  }
  lib::testing::Answer labels_of(std::int64_t recording) {
    return call("session_labels", json{{"sessionId", recording}}.dump());
  }
  // The least a recording needs to be counted by the label and month commands.
  std::vector<Line> one_line() { return {{"u1", "hello", 0, 1000}}; }
};

TEST_F(TitlesAndLabels, RenameKeepsInnerSpacingAndCountsCharactersNotBytes) {
  const auto recording = add_recording(kJan2024, one_line());
  // Taken after seeding and before the rename, because only a rise from this value shows that the
  // rename itself queued the recording.
  const auto generation = outbox_generation(recording);

  // The outer spaces and the tab are trimmed, while the three inner spaces stay; labels, by
  // contrast, have inner runs collapsed.
  EXPECT_EQ(rename(recording, "  Budget   review \t"), resolved("null"));
  EXPECT_EQ(texts_of("SELECT title FROM sessions"), std::vector<std::string>{"Budget   review"});
  // Stored in seconds: the manual clock's milliseconds divided by 1000.
  EXPECT_EQ(int_of("SELECT updated_at FROM sessions"), kNow);
  // A finished recording whose title changed is queued for indexing again.
  EXPECT_GT(outbox_generation(recording), generation);

  // 120 characters of a non-Latin script are 360 bytes and still a valid title.
  const std::string longest = repeat("議", 120);
  EXPECT_EQ(rename(recording, longest), resolved("null"));
  EXPECT_EQ(texts_of("SELECT title FROM sessions"), std::vector<std::string>{longest});

  struct Case {
    std::int64_t recording;
    std::string title;
    std::string_view refusal;
  };
  // A title blank after trimming, one character over the limit of 120, and an id that cannot exist
  // because only one recording was seeded.
  for (const auto& c : std::vector<Case>{{recording, " \t\n ", labels_text::kNameEmpty},
                                         {recording, repeat("議", 121), labels_text::kNameTooLong},
                                         {recording + 1, "Elsewhere", labels_text::kSessionNotFound}}) {
    EXPECT_EQ(rename(c.recording, c.title), rejected(c.refusal)) << c.title;
  }
  // The last accepted title is still there, so none of the refusals wrote anything.
  EXPECT_EQ(texts_of("SELECT title FROM sessions"), std::vector<std::string>{longest});
}

TEST_F(TitlesAndLabels, RecordingInProgressCanBeRenamed) {
  auto gate = store_->write_gate();
  ASSERT_TRUE(gate);
  // Appending with nothing in progress starts the recording that is renamed below, giving it a row
  // with no end time.
  ASSERT_TRUE(store_->append_live_utterance(*gate, {"live-1", "system", "hi", std::nullopt, 0, 0, 500}));
  const auto recording = store_->recording_in_progress().value();
  EXPECT_EQ(rename(recording, "Live"), resolved("null"));
  EXPECT_EQ(texts_of("SELECT title FROM sessions"), std::vector<std::string>{"Live"});
}

TEST_F(TitlesAndLabels, LabelsAreNormalisedDedupedAndKeptInOrder) {
  const auto recording = add_recording(kJan2024, one_line());
  // The first spelling wins, so "team SYNC" vanishes into "Team sync". Case is ignored without
  // turning ß into ss, which keeps "Straße" and "STRASSE" apart. Tab and newline become spaces,
  // and 40 characters is the longest label allowed, although é takes two bytes.
  const std::vector<std::string> given = {" Team   sync ", "team SYNC", "Straße",
                                          "STRASSE",       "a\tb\nc",   repeat("é", 40)};
  const std::string stored =
      json(std::vector<std::string>{"Team sync", "Straße", "STRASSE", "a b c", repeat("é", 40)}).dump();
  EXPECT_EQ(set_labels(recording, given), resolved(stored));
  EXPECT_EQ(labels_of(recording), resolved(stored));

  // Thirteen labels of which two repeat earlier ones are eleven.
  std::vector<std::string> with_repeats;
  // The labels run from L0 to L10; "l3" repeats one by case and "L10" repeats one exactly.
  // Thirteen distinct labels are refused in the next test, so the limit applies after duplicates
  // are removed.
  for (int i = 0; i < 11; ++i) with_repeats.push_back("L" + std::to_string(i));
  with_repeats.push_back("l3");
  with_repeats.push_back("L10");
  EXPECT_TRUE(set_labels(recording, with_repeats).ok);
  // Eleven and not sixteen: setting labels replaces the five stored before.
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM session_labels"), 11);

  EXPECT_EQ(set_labels(recording, {}), resolved("[]"));
  EXPECT_EQ(labels_of(recording), resolved("[]"));
  // Reading the labels of an unknown recording gives an empty list, whereas setting them is
  // refused.
  EXPECT_EQ(labels_of(recording + 1), resolved("[]"));
}

TEST_F(TitlesAndLabels, RefusedLabelRequestsStoreNothing) {
  const auto recording = add_recording(kJan2024, one_line());
  ASSERT_EQ(set_labels(recording, {"Keep"}), resolved(R"(["Keep"])"));

  std::vector<std::string> thirteen;
  for (int i = 0; i < 13; ++i) thirteen.push_back("L" + std::to_string(i));
  // Without repeats this is a single label, yet it is refused: the raw length of the list is
  // limited too.
  const std::vector<std::string> forty_nine_same(49, "same");
  std::vector<std::string> bad_among_first(49, "same");
  // Index 47 is the 48th entry. This list is also 49 long, but the blank label is what gets
  // reported, so the first 48 entries are checked before the length is refused.
  bad_among_first[47] = "   ";

  struct Case {
    const char* name;
    std::int64_t recording;
    std::vector<std::string> labels;
    std::string refusal;
  };
  // Control characters other than whitespace such as tab and newline are refused, not replaced.
  // The "next line" literal is split in two because a hex escape would otherwise take the
  // following b as another digit.
  const std::vector<Case> cases = {
      {"blank", recording, {"ok", " \t "}, std::string(labels_text::kLabelEmpty)},
      {"41 characters", recording, {repeat("é", 41)}, std::string(labels_text::kLabelTooLong)},
      {"bell", recording, {"a\ab"}, std::string(labels_text::kLabelControl)},
      {"next line",
       recording,
       {"a\xC2\x85"
        "b"},
       std::string(labels_text::kLabelControl)},
      {"delete", recording, {"a\x7F"}, std::string(labels_text::kLabelControl)},
      {"thirteen distinct", recording, thirteen, std::string(labels_text::kTooManyLabels)},
      {"forty-nine of one label", recording, forty_nine_same, std::string(labels_text::kTooManyLabels)},
      {"invalid among the first 48", recording, bad_among_first, std::string(labels_text::kLabelEmpty)},
      {"unknown recording",
       recording + 7,
       {"x"},
       "Recording " + std::to_string(recording + 7) + " no longer exists."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(set_labels(c.recording, c.labels), rejected(c.refusal)) << c.name;
  }
  // The first case held a valid "ok" beside the blank label; that it is missing here shows a
  // request is stored whole or not at all.
  EXPECT_EQ(labels_of(recording), resolved(R"(["Keep"])"));

  // Wrong JSON types are caught while the arguments are decoded and carry a code, unlike the
  // refusals above, which are checked by message alone.
  EXPECT_EQ(call("set_session_labels", json{{"sessionId", recording}, {"labels", "Keep"}}.dump()),
            rejected("invalid args `labels` for command `set_session_labels`: invalid type: string \"Keep\", "
                     "expected a sequence",
                     "invalid_argument"));
  EXPECT_EQ(call("set_session_labels", json{{"sessionId", recording}, {"labels", {"a", 3}}}.dump()),
            rejected("invalid args `labels` for command `set_session_labels`: invalid type: integer `3`, "
                     "expected a string",
                     "invalid_argument"));
}

TEST_F(TitlesAndLabels, CountsAndMonthsOnlyCountRecordingsWithUtterances) {
  const auto january = add_recording(kJan2024, one_line());
  const auto march = add_recording(kMar2024, one_line());
  // Has a date and labels but no utterances, so it must add nothing to March, to Alpha or to Beta.
  const auto silent = add_recording(kLateMar2024, {});
  const auto december = add_recording(kDec2023, one_line());
  ASSERT_TRUE(set_labels(january, {"Work", "Alpha"}).ok);
  ASSERT_TRUE(set_labels(march, {"work"}).ok);
  ASSERT_TRUE(set_labels(silent, {"Alpha", "Beta"}).ok);
  (void)december;

  // "Work" and "work" are one label across recordings; Beta is only on a recording without utterances.
  const auto counts = call("session_label_counts");
  ASSERT_TRUE(counts.ok) << counts.text;
  const auto parsed = json::parse(counts.text);
  ASSERT_EQ(parsed.size(), 2u) << counts.text;
  // The label with the higher count comes first; alphabetical order would have put Alpha here.
  EXPECT_EQ(parsed[0]["count"], 2);
  // Either spelling may stand for the merged label, so the first letter is left out of the
  // comparison.
  EXPECT_EQ(parsed[0]["label"].get<std::string>().substr(1), "ork");
  EXPECT_EQ(parsed[1], json({{"label", "Alpha"}, {"count", 1}}));

  // Newest month first, with months that hold no counted recording left out instead of listed as
  // zero.
  const std::string all =
      R"([{"year":2024,"month":3,"count":1},{"year":2024,"month":1,"count":1},{"year":2023,"month":12,"count":1}])";
  EXPECT_EQ(call("session_months"), resolved(all));
  EXPECT_EQ(call("session_months", R"({"label":"   "})"), resolved(all));
  // Trimmed and matched without case, this finds "Work" in January and "work" in March; December
  // has no label and drops out.
  EXPECT_EQ(call("session_months", R"({"label":"  WORK "})"),
            resolved(R"([{"year":2024,"month":3,"count":1},{"year":2024,"month":1,"count":1}])"));
  // Beta is a stored label, but its one recording has no utterances, so no month remains.
  EXPECT_EQ(call("session_months", R"({"label":"Beta"})"), resolved("[]"));
}

}  // namespace
}  // namespace corvalune::testing
