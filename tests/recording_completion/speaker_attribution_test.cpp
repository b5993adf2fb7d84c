// Which speaker a transcript row gets: "Me" for the microphone, a separation name over the meeting
// page, and the page's participant over a temporary label when the page's timeline is unambiguous.

#include "speaker_attribution/speaker_attribution.h"

#include <gtest/gtest.h>

#include "store/speaker_label.h"

namespace corvalune::speaker_attribution {
namespace {

using Name = std::optional<std::string>;

// Without a name the id doubles as the display name, so this helper cannot build a segment that
// lacks one. The case of a participant known by id alone spells its segment out in braces instead.
SpeakerSegment segment(std::string who, std::int64_t start, std::int64_t end, Name name = std::nullopt) {
  return {who, name ? name : Name(who), start, end};
}

// The page is marked active because attribution passes over inactive ones. last_seen matters for
// an open segment, which has no end of its own: the page vouches for it up to that time.
MeetContext one_page(std::vector<SpeakerSegment> closed, std::optional<OpenSegment> open = std::nullopt,
                     std::optional<std::int64_t> last_seen = std::nullopt) {
  MeetPage page;
  page.context_active = true;
  page.closed = std::move(closed);
  page.open = std::move(open);
  page.last_seen_ms = last_seen;
  return {{page}};
}

// The one rule every module asks: the diarization's numbered labels, written exactly, and nothing else.
TEST(TemporaryLabel, ExactForms) {
  // A leading zero is accepted, as is either prefix with one or more digits.
  for (std::string_view label : {"S1", "S07", "S3", "Speaker 12", "Speaker 2"})
    EXPECT_TRUE(store::is_generic_speaker_label(label)) << label;
  // Near misses: no digits, a wrong case, a doubled or missing space, letters after the digits. A
  // real name such as "Sam" must fail too, or the page's participant could replace it.
  for (std::string_view label : {"S", "Speaker", "Speaker ", "speaker 1", "S1a", "Speaker  1", "Speaker1",
                                 "Speaker 1a", "Speaker Dana", "", "Alice", "Sam", "s1"}) {
    EXPECT_FALSE(store::is_generic_speaker_label(label)) << label;
  }
}

// What the other questions about a numbered label answer, from the same rule.
TEST(TemporaryLabel, NumberParagraphLocalAndDisplayName) {
  struct Case {
    std::string_view label;
    std::optional<std::uint64_t> number;
    bool paragraph_local;
    std::string_view shown;
  };
  // "S07" is paragraph-local for its leading zero, while a lone "S0" is not. The shown name keeps
  // the digits as written, so "S07" becomes "Speaker 07" rather than "Speaker 7". The two long
  // labels sit on either side of the largest 64-bit value: one more and there is no number, yet
  // the label is still shown as a speaker.
  const Case cases[] = {
      {"S3", 3, false, "Speaker 3"},
      {"Speaker 12", 12, false, "Speaker 12"},
      {"S07", 7, true, "Speaker 07"},
      {"S00", 0, true, "Speaker 00"},
      {"S0", 0, false, "Speaker 0"},
      {"S18446744073709551615", 18446744073709551615u, false, "Speaker 18446744073709551615"},
      {"S18446744073709551616", std::nullopt, false, "Speaker 18446744073709551616"},
      {"S0a", std::nullopt, false, "S0a"},
      {"s3", std::nullopt, false, "s3"},
      {"Speaker Dana", std::nullopt, false, "Speaker Dana"},
      {"Sam", std::nullopt, false, "Sam"},
      {"", std::nullopt, false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store::generic_speaker_number(c.label), c.number) << c.label;
    EXPECT_EQ(store::is_paragraph_local_label(c.label), c.paragraph_local) << c.label;
    EXPECT_EQ(store::generic_speaker_display_name(c.label), c.shown) << c.label;
  }
}

TEST(PageAttribution, WindowGapsAndParticipants) {
  // The same id and name each time, so cases built from this alone differ just in their times.
  const auto bob = [](std::int64_t start, std::int64_t end) { return segment("p-bob", start, end, "Bob"); };
  struct Case {
    const char* name;
    MeetContext context;
    std::int64_t start, end;
    Name expected;
  };
  // The tolerance is 100 ms, at the window's edges and between segments. A start at 10 400 is 150
  // ms after 10 250 and fails; in the short row 10 201 is 101 ms after 10 100 and fails too. A
  // break from 11 000 to 11 100 passes, one to 11 101 does not. An open segment last seen at 12
  // 500 covers the window, but one last seen at its own start covers nothing.
  const std::vector<Case> cases = {
      // The window of 10 000-12 000 is 10 250-11 750: a segment ending 50 ms early still covers it.
      {"within tolerance at both ends", one_page({bob(10'180, 11'700)}), 10'000, 12'000, "Bob"},
      {"gap at the start", one_page({bob(10'400, 12'000)}), 10'000, 12'000, std::nullopt},
      {"gap at the end", one_page({bob(10'000, 11'600)}), 10'000, 12'000, std::nullopt},
      // 10 000-10 400 has the window 10 100-10 300.
      {"short row, small margin", one_page({bob(10'100, 10'300)}), 10'000, 10'400, "Bob"},
      {"short row, late start", one_page({bob(10'201, 10'400)}), 10'000, 10'400, std::nullopt},
      {"zero-length row", one_page({bob(0, 20'000)}), 10'000, 10'000, std::nullopt},
      {"two participants", one_page({bob(10'000, 11'000), segment("p-carol", 11'000, 12'000, "Carol")}),
       10'000, 12'000, std::nullopt},
      {"same participant with a short break", one_page({bob(10'000, 11'000), bob(11'100, 12'000)}), 10'000,
       12'000, "Bob"},
      {"same participant with a long break", one_page({bob(10'000, 11'000), bob(11'101, 12'000)}), 10'000,
       12'000, std::nullopt},
      {"same id, other display name",
       one_page({bob(10'000, 11'000), segment("p-bob", 11'000, 12'000, "Robert")}), 10'000, 12'000,
       std::nullopt},
      {"known only by participant id", one_page({{"p-bob", std::nullopt, 9'000, 13'000}}), 10'000, 12'000,
       std::nullopt},
      {"open segment up to last seen", one_page({}, OpenSegment{"p-bob", "Bob", 9'000}, 12'500), 10'000,
       12'000, "Bob"},
      {"open segment not seen since its start", one_page({}, OpenSegment{"p-bob", "Bob", 9'000}, 9'000),
       10'000, 12'000, std::nullopt},
      {"segments outside the row are passed over",
       one_page({segment("p-carol", 0, 9'000, "Carol"), bob(9'500, 12'500),
                 segment("p-carol", 13'000, 14'000, "Carol")}),
       10'000, 12'000, "Bob"},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(page_attribution(test.context, test.start, test.end), test.expected) << test.name;
  }
}

TEST(PageAttribution, NeedsExactlyOneActivePage) {
  MeetContext context = one_page({segment("p-bob", 0, 20'000, "Bob")});
  // Both pages would answer Bob, and the result is still empty: active pages are counted, their
  // answers are not compared.
  context.pages.push_back(context.pages[0]);
  EXPECT_EQ(page_attribution(context, 10'000, 12'000), std::nullopt);
  context.pages[1].context_active = false;
  EXPECT_EQ(page_attribution(context, 10'000, 12'000), "Bob");
  context.pages[0].context_active = false;
  EXPECT_EQ(page_attribution(context, 10'000, 12'000), std::nullopt);
}

TEST(AttributeSpeaker, SeparationNamesPageAndMicrophone) {
  const MeetContext bob_speaks = one_page({segment("p-bob", 0, 20'000, "Bob")});
  // An active page with no segments, which is a different case from the null context below, though
  // both leave a label unchanged.
  const MeetContext nobody = one_page({});
  struct Case {
    std::string source;
    Name speaker;
    const MeetContext* context;
    Name expected;
  };
  // The microphone wins over a given name and needs no context. For system audio the page fills a
  // missing speaker or replaces a numbered label. "speaker 2" is not such a label, and an empty
  // string counts as a given speaker, so both stay. The "headset" row shows that Bob's page does
  // not replace a label from that source.
  const std::vector<Case> cases = {
      {"microphone", "Alice", &bob_speaks, "Me"},
      {"microphone", std::nullopt, nullptr, "Me"},
      {"system", "Alice", &bob_speaks, "Alice"},
      {"system", "S3", &bob_speaks, "Bob"},
      {"system", "Speaker 2", &bob_speaks, "Bob"},
      {"system", "speaker 2", &bob_speaks, "speaker 2"},
      {"system", std::nullopt, &bob_speaks, "Bob"},
      {"system", std::nullopt, &nobody, std::nullopt},
      {"system", "", &bob_speaks, ""},
      {"system", "S3", &nobody, "S3"},
      // Without a usable Meet context (the integration off, no bridge), labels stay as they are.
      {"system", "S3", nullptr, "S3"},
      {"headset", "S3", &bob_speaks, "S3"},
  };
  // The row's times stay fixed at 10 000-12 000, well inside Bob's 0-20 000 segment, so the
  // outcome depends on source, label and context rather than on timing.
  for (const auto& test : cases) {
    EXPECT_EQ(attribute_speaker(test.context, test.source, test.speaker, 10'000, 12'000), test.expected)
        << test.source << " / " << test.speaker.value_or("<none>");
    // The default speaker of a default speaker is itself, so passing it gives the same result.
    EXPECT_EQ(attribute_speaker(test.context, test.source, default_speaker(test.source, test.speaker), 10'000,
                                12'000),
              test.expected);
  }
}

}  // namespace
}  // namespace corvalune::speaker_attribution
