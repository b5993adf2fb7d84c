/*
 * Checks how calendar text from outside becomes text for display: descriptions lose their markup,
 * participants get a label, mailto links give an address and titles are shortened. Input with
 * nothing usable gives an empty optional, except for a title, which falls back to a fixed one.
 */
#include "calendar/event_text.h"

#include <gtest/gtest.h>

namespace corvalune::calendar {
namespace {

struct CleanCase {
  const char* input;
  std::optional<std::string> expected;
};

// Tags go before entities are decoded, so an escaped tag such as &lt;b&gt; survives as visible
// text. Unknown entities and numbers that are no valid character stay as written.
TEST(EventText, CleanEventText) {
  const CleanCase cases[] = {
      {"<p>Agenda</p><ul><li>One</li><li>Two</li></ul>", "Agenda\n\n\u2022 One\n\u2022 Two"},
      {"a <b>bold</b> <a href=x>link</a> <h5>five</h5> end", "a bold link five end"},
      {"keep < this and all", "keep < this and all"},
      {"x<style>p{}</style>y", "xy"},
      {"x<STYLE>p{}</STYLE>y", "x"},
      {"&lt;b&gt; &AMP; &bogus; &verylongname; & alone", "<b> & &bogus; &verylongname; & alone"},
      {"&#65;&#x41;&#xD800;", "AA&#xD800;"},
      {"&#160;a&#xA0;b", "a\u00A0b"},
      {"one\n\n\n\ntwo  \n  three", "one\n\ntwo\n  three"},
      {"<p> </p><br/>", std::nullopt},
      {"a\x01"
       "b\x7f",
       "ab"},
      // Markup in an invitation stays text: a script element is removed, never run.
      {"<script>alert(1)</script>Hello", "Hello"},
  };
  for (const CleanCase& c : cases) EXPECT_EQ(clean_event_text(c.input), c.expected) << c.input;
  // The ellipsis comes on top of the limit: 5000 characters become 4000 and one more.
  const std::string long_text(5000, 'x');
  EXPECT_EQ(clean_event_text(long_text), std::string(4000, 'x') + "\u2026");
}

TEST(EventText, ParticipantEntries) {
  auto both = participant_entry("  Ada   Lovelace ", "ada@example.com", "Accepted", false);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->label, "Ada Lovelace \u00B7 ada@example.com");
  // A name equal to the address is shown once.
  EXPECT_EQ(participant_entry("ada@example.com", "ada@example.com", "Accepted", false)->label,
            "ada@example.com");
  // The last argument marks the user's own entry, which is kept even without a name or address.
  EXPECT_EQ(participant_entry("", "", "Unknown", true)->label, "You");
  EXPECT_FALSE(participant_entry(" ", "", "Unknown", false));
  EXPECT_EQ(participant_entry(std::string(200, 'n'), "", "Unknown", false)->name,
            std::string(180, 'n') + "\u2026");
}

// The scheme matches in either case and the query is dropped. The address is checked after
// decoding, so %40 counts as the at sign and a line break hidden as %0A is refused.
TEST(EventText, MailtoAddresses) {
  EXPECT_EQ(mailto_address(" MAILTO:ada%40example.com?subject=hi "), "ada@example.com");
  EXPECT_EQ(mailto_address("urn:uuid:1234"), std::nullopt);
  EXPECT_EQ(mailto_address("mailto:"), std::nullopt);
  EXPECT_EQ(mailto_address("mailto:nobody"), std::nullopt);
  EXPECT_EQ(mailto_address("mailto:a%0A@b.c"), std::nullopt);
}

TEST(EventText, MeetingTitles) {
  EXPECT_EQ(meeting_title("  Weekly \n sync "), "Weekly sync");
  EXPECT_EQ(meeting_title("   "), "Online meeting");
  EXPECT_EQ(meeting_title(std::string(130, 't')), std::string(120, 't') + "\u2026");
}

}  // namespace
}  // namespace corvalune::calendar
