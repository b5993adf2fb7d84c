// Transcripts of other note-taking services read into segments: the text layouts (bracketed ranges,
// speaker headers with clock times, timed speaker lines, plain paragraphs) and JSON segment arrays in
// seconds, milliseconds or date-times, with the synthetic timeline and the merging of neighbours.

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "transcript_import/transcript.h"

namespace corvalune::transcript_import {
namespace {

using Json = nlohmann::json;

// Holds the four fields that expect_segments compares. is_self is not among them, so tests that
// care about the user's own voice check it on the segment directly.
struct Expected {
  std::string text;
  std::optional<std::string> speaker;
  std::int64_t start_ms;
  std::int64_t end_ms;
};

// The size assertion comes first because the loop indexes both lists by the expected count. A
// failed ASSERT leaves only this helper, not the calling test, so checks after the call still run.
void expect_segments(const ImportedTranscript& transcript, const std::vector<Expected>& expected) {
  ASSERT_EQ(transcript.segments.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Adds the segment's index to a failure message, since the four comparisons below read alike
    // for every segment.
    SCOPED_TRACE(i);
    EXPECT_EQ(transcript.segments[i].text, expected[i].text);
    EXPECT_EQ(transcript.segments[i].speaker, expected[i].speaker);
    EXPECT_EQ(transcript.segments[i].start_ms, expected[i].start_ms);
    EXPECT_EQ(transcript.segments[i].end_ms, expected[i].end_ms);
  }
}

TEST(ImportedClock, ReadsMinutesHoursAndFractionsOnly) {
  // Two parts are minutes and seconds, three add hours: 01:02:03 is 3600 + 120 + 3 = 3723 seconds.
  // A point or a comma may open the fraction, and digits past the third are cut, so .1234 gives
  // 123 ms. One part, four parts, a sign, an inner space, a bare trailing point or three digits of
  // minutes give no time.
  const std::pair<std::string_view, std::optional<std::int64_t>> cases[] = {
      {"1:02", 62'000},       {"01:02:03", 3'723'000}, {"00:00:07.5", 7'500}, {"0:07,250", 7'250},
      {"0:00.1234", 123},     {"123:00", std::nullopt}, {"7", std::nullopt},  {"1:2:3:4", std::nullopt},
      {"01:02.", std::nullopt}, {"-1:02", std::nullopt}, {"1: 02", std::nullopt}};
  for (const auto& [text, millis] : cases) EXPECT_EQ(parse_clock(text), millis) << text;
}

TEST(ImportedSpeaker, RefusesClockTimesLinksAndLongNames) {
  // Outer blanks go, and an inner run of spaces and tabs becomes one space.
  EXPECT_EQ(clean_speaker("  Alice \t Smith "), "Alice Smith");
  EXPECT_EQ(clean_speaker("12:30"), std::nullopt);
  EXPECT_EQ(clean_speaker("1.5"), std::nullopt);
  EXPECT_EQ(clean_speaker("http://x"), std::nullopt);
  EXPECT_EQ(clean_speaker("one two three four five six"), std::nullopt);
  EXPECT_EQ(clean_speaker(std::string(61, 'a')), std::nullopt);
  EXPECT_EQ(clean_speaker("a/b"), "a/b");
}

TEST(ImportedText, BracketedRangesMergeNeighboursOfOneSpeaker) {
  // The second range starts where the first ends and has the same speaker, so one segment keeps
  // the first start, 1000, and the last end, 9000.
  auto transcript =
      parse_text("[00:00:01 - 00:00:04] Alice: Hello there\n[00:00:04 - 00:00:09] Alice: how are you\n");
  expect_segments(transcript, {{"Hello there how are you", "Alice", 1000, 9000}});
  EXPECT_TRUE(transcript.timed);
  // A single range is no layout: the second pass reads the line as plain text.
  expect_segments(parse_text("[00:00:01 - 00:00:04] Alice: Hello"),
                  {{"[00:00:01 - 00:00:04] Alice: Hello", std::nullopt, 0, 2000}});
}

TEST(ImportedText, SpeakerHeadersWithTimesOpenSegments) {
  auto transcript = parse_text("Alice  0:05\nHello\nagain\n\nBob\t1:00\nHi\n");
  // A header gives only a start, so the end is estimated from the text: 400 ms a word, at least
  // 1000 ms. Two words come to 800, raised to 1000, hence 5000 to 6000. The segment is not
  // stretched to Bob's time at 60000.
  expect_segments(transcript, {{"Hello again", "Alice", 5000, 6000}, {"Hi", "Bob", 60000, 61000}});
  EXPECT_TRUE(transcript.timed);
  // A header whose name is no name still sets the time.
  expect_segments(parse_text("one two three four five six  0:10\nwords here"), {{"words here", std::nullopt, 10000, 11000}});
}

TEST(ImportedText, TimedSpeakerLinesStandAlone) {
  // The untimed second line keeps Alice as its speaker and starts at 13000, where the first
  // segment's estimate ends. Neither the shared speaker nor the zero gap joins the two in this
  // layout.
  expect_segments(parse_text("Alice (00:12): Hello\nmore words\n"),
                  {{"Hello", "Alice", 12000, 13000}, {"more words", "Alice", 13000, 14000}});
}

TEST(ImportedText, NamesMustLookLikeNames) {
  // The lower-case word before the colon is not taken as a speaker, so the whole line stays text.
  // Its four words last 4 x 400 = 1600 ms.
  expect_segments(parse_text("note: remember the budget"), {{"note: remember the budget", std::nullopt, 0, 1600}});
  expect_segments(parse_text("Q3 Plan: ship"), {{"ship", "Q3 Plan", 0, 1000}});
  expect_segments(parse_text("12:30: lunch"), {{"12:30: lunch", std::nullopt, 0, 1000}});
  // A clock time alone on a line, with or without brackets, becomes the start of the text below it
  // and is not kept as text.
  expect_segments(parse_text("[00:12]\nAnna: hi"), {{"hi", "Anna", 12000, 13000}});
  expect_segments(parse_text("00:12\nhi"), {{"hi", std::nullopt, 12000, 13000}});
  // "Me" is the user's own voice; "me" in lower case is no name.
  auto self = parse_text("Me: hi\nme: hi");
  // The second line is not a new speaker, so it is appended whole, prefix included, to the segment
  // the first line opened.
  ASSERT_EQ(self.segments.size(), 1u);
  EXPECT_TRUE(self.segments[0].is_self);
  EXPECT_EQ(self.segments[0].text, "hi me: hi");
}

TEST(ImportedText, UntimedParagraphsGetASyntheticTimeline) {
  // Both leading byte order marks must go, or the first text would not compare equal. Each
  // paragraph starts where the previous one ends: two words take the 1000 ms minimum, five take
  // 2000 and one takes 1000, giving 0, 1000, 3000 and 4000.
  auto transcript = parse_text("\xEF\xBB\xBF\xEF\xBB\xBFtwo words\n\none two three four five\n\nsingle\n");
  expect_segments(transcript, {{"two words", std::nullopt, 0, 1000},
                               {"one two three four five", std::nullopt, 1000, 3000},
                               {"single", std::nullopt, 3000, 4000}});
  EXPECT_FALSE(transcript.timed);
}

TEST(ImportedText, PlainLinesJoinUpTo599Characters) {
  // The first two lines hold 300 + 299 = 599 characters, 600 with the joining space. One more
  // character no longer fits and opens a second segment, which inherits the speaker.
  const std::string first(300, 'a');
  const std::string second(299, 'b');
  const std::string third(1, 'c');
  auto transcript = parse_text("Alice: " + first + "\n" + second + "\n" + third + "\n");
  ASSERT_EQ(transcript.segments.size(), 2u);
  EXPECT_EQ(transcript.segments[0].text, first + " " + second);
  EXPECT_EQ(transcript.segments[1].text, third);
  EXPECT_EQ(transcript.segments[1].speaker, "Alice");
}

TEST(ImportedJson, SecondsMillisecondsAndDateTimes) {
  // Numbers here are seconds, so 12.5 becomes 12500. In the cases below, a numeric string counts
  // as a number, an item without an end gets the estimated length, and array order wins over time:
  // "early" is the base of the date-times, yet it is placed at 6000, after the item before it.
  expect_segments(parse_json(Json::parse(R"({"segments":[{"text":"a","start":12.5,"end":14,"speaker":"Ann"}]})")),
                  {{"a", "Ann", 12500, 14000}});
  // One numeric start_ms makes every number of the array milliseconds.
  expect_segments(parse_json(Json::parse(R"([{"text":"a","start_ms":"500","end":900},{"text":"b","start":2000}])")),
                  {{"a b", std::nullopt, 500, 3000}});
  // Whole numbers above 36,000 are milliseconds even without such a key.
  expect_segments(parse_json(Json::parse(R"([{"text":"a","start":40000,"end":41000,"speaker":"X"}])")),
                  {{"a", "X", 40000, 41000}});
  // Date-times are measured from the earliest of them.
  expect_segments(
      parse_json(Json::parse(R"({"data":{"items":[{"text":"late","start_time":"2026-01-01T10:00:05Z","speaker":"A"},
                                                  {"text":"early","start_time":"2026-01-01T11:00:00+01:00","speaker":"B"}]}})")),
      {{"late", "A", 5000, 6000}, {"early", "B", 6000, 7000}});
}

TEST(ImportedJson, SpeakersSourcesTagsAndMergeGap) {
  // The first two items touch at one second but stay apart, because the microphone marks the
  // user's own voice. "Them" names nobody, so that item ends up without a speaker and can merge
  // with the system audio after it.
  auto transcript = parse_json(Json::parse(R"([
    {"text":"<b>Hi</b> there","source":"Microphone","start":0,"end":1},
    {"text":"x","speaker":{"name":"Them"},"start":1,"end":2},
    {"text":"y","source":"system","start":3.5,"end":4},
    {"text":"z","source":"system","start":5.501,"end":6}])"));
  ASSERT_EQ(transcript.segments.size(), 3u);
  EXPECT_EQ(transcript.segments[0].text, "Hi there");
  EXPECT_TRUE(transcript.segments[0].is_self);
  EXPECT_EQ(transcript.segments[1].text, "x y");  // 1,500 ms apart merge
  EXPECT_EQ(transcript.segments[1].speaker, std::nullopt);
  EXPECT_EQ(transcript.segments[2].text, "z");    // 1,501 ms apart stay apart
}

TEST(ImportedJson, NoSegmentArrayFallsBackToTheLongestText) {
  // The longest string wins, and it is then read as a text transcript, which is why the speaker
  // prefix is recognised.
  expect_segments(parse_json(Json::parse(R"({"notes":"Alice: hello","meta":{"body":"hi"}})")),
                  {{"hello", "Alice", 0, 1000}});
  // An object holding only an array of strings gives an empty transcript, as does a JSON null;
  // neither is an error.
  EXPECT_TRUE(parse_json(Json::parse(R"({"lines":["a","b"]})")).segments.empty());
  EXPECT_TRUE(parse_json(Json::parse("null")).segments.empty());
}

}  // namespace
}  // namespace corvalune::transcript_import
