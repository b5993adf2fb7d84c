/*
 * Checks how meeting links are found, accepted and removed, and how a link or a calendar id
 * becomes a key by which copies of one meeting can be matched. Free text is held to known meeting
 * hosts, while a dedicated link field takes other https hosts too. Accepted links come back in
 * normal form, which lets them be compared as text. The helpers near the end build Outlook ids
 * byte by byte for the last test.
 */
#include "calendar/links.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "calendar/identity.h"

namespace corvalune::calendar {
namespace {

struct FindCase {
  const char* text;
  std::optional<std::string> expected;
};

// The first candidate that qualifies wins, and a bare host gets https and a path. A host has to
// match whole or after a dot, so acme.zoom.us passes and notzoom.us does not. Calendly links count
// only in the form events, an id and google_meet, with an optional slash at the end.
TEST(MeetingLinks, FindMeetingLinkInFreeText) {
  const FindCase cases[] = {
      // The full stop stays in the path of the first candidate, which already qualifies.
      {"Join at https://zoom.us/j/123456.", "https://zoom.us/j/123456."},
      // A bare Meet host qualifies through the candidate without the trailing full stop.
      {"Open meet.google.com.", "https://meet.google.com/"},
      {"(https://meet.google.com/abc-defg-hij)", "https://meet.google.com/abc-defg-hij"},
      {"<a href=\"https://acme.zoom.us/j/99?pwd=x\">join</a>", "https://acme.zoom.us/j/99?pwd=x"},
      {"https://acme.teams.microsoft.com/l/meetup-join/x",
       "https://acme.teams.microsoft.com/l/meetup-join/x"},
      {"https://notzoom.us/j/1", std::nullopt},
      {"http://zoom.us/j/1", std::nullopt},
      {"https://user:pw@zoom.us/j/1", std::nullopt},
      {"https://calendly.com/acme/30min", std::nullopt},
      {"https://calendly.com/events/abc123/google_meet", "https://calendly.com/events/abc123/google_meet"},
      {"https://www.calendly.com/events/abc123/google_meet/",
       "https://www.calendly.com/events/abc123/google_meet/"},
      {"https://calendly.com/events/abc123/google_meet/more", std::nullopt},
      {"first https://meet.google.com/aaa-bbbb-ccc then https://zoom.us/j/2",
       "https://meet.google.com/aaa-bbbb-ccc"},
      {"https://MEET.Google.com/abc-defg-hij", "https://meet.google.com/abc-defg-hij"},
      {"no link at all", std::nullopt},
      // Only https addresses of a meeting host: nothing behind another scheme or a bare "//".
      {"javascript:alert(1)//meet.google.com/aaa-bbbb-ccc", std::nullopt},
      {"(javascript:alert(1);meet.google.com/aaa-bbbb-ccc)", std::nullopt},
      {"<a href=\"javascript:alert(1)//meet.google.com/aaa-bbbb-ccc\">Join</a>", std::nullopt},
      {"JavaScript:void(0)/zoom.us/j/1", std::nullopt},
      {"data:text/html,meet.google.com/aaa-bbbb-ccc", std::nullopt},
      {"//meet.google.com/aaa-bbbb-ccc", std::nullopt},
      {"javascript:alert(1) https://meet.google.com/aaa-bbbb-ccc", "https://meet.google.com/aaa-bbbb-ccc"},
      {"Call: meet.google.com:443/aaa-bbbb-ccc", "https://meet.google.com/aaa-bbbb-ccc"},
  };
  for (const FindCase& c : cases) EXPECT_EQ(find_meeting_link(c.text), c.expected) << c.text;
}

// The field may hold blanks and quotes around the link. What comes back is normalized: the default
// port 443 is dropped, an empty path becomes a slash, a space becomes %20 and a host with an
// umlaut turns into its ASCII form.
TEST(MeetingLinks, DedicatedFieldAcceptsAnySecureLinkButNotHttpOrCredentials) {
  EXPECT_EQ(meeting_link("  \"https://example.com/room\" "), "https://example.com/room");
  EXPECT_EQ(meeting_link("https://example.com:443"), "https://example.com/");
  EXPECT_EQ(meeting_link("http://example.com/room"), std::nullopt);
  EXPECT_EQ(meeting_link("https://a@example.com/"), std::nullopt);
  EXPECT_EQ(meeting_link("https://example.com/a b"), "https://example.com/a%20b");
  EXPECT_EQ(meeting_link("https://bücher.example/x"), "https://xn--bcher-kva.example/x");
}

TEST(MeetingLinks, OnlyKnownHostsAreOfferedToJoin) {
  EXPECT_TRUE(is_known_meeting_link("https://meet.google.com/abc-defg-hij"));
  EXPECT_TRUE(is_known_meeting_link("https://eu01web.zoom.us/j/1"));
  EXPECT_FALSE(is_known_meeting_link("https://example.com/phish"));
  // The known name has to end the host. Here zoom.us merely begins it, and the host really belongs
  // to another domain.
  EXPECT_FALSE(is_known_meeting_link("https://zoom.us.evil.example/j/1"));
}

TEST(MeetingLinks, StripRemovesLinkWordsAndTheJoinLink) {
  // The line break and the run of spaces collapse into single spaces along with the removed link.
  EXPECT_EQ(strip_meeting_links("Agenda: budget https://zoom.us/j/1\nnext   steps", std::nullopt),
            "Agenda: budget next steps");
  // Any other link stays as text unless it is the meeting's own join link.
  EXPECT_EQ(strip_meeting_links("See https://example.com/doc", std::nullopt), "See https://example.com/doc");
  // The whole word around the link goes, the href and its quotes included, so no scrap of markup
  // is left behind.
  EXPECT_EQ(
      strip_meeting_links("Room href=\"https://example.com/room\"", std::string("https://example.com/room")),
      "Room");
  EXPECT_EQ(strip_meeting_links("https://zoom.us/j/1", std::nullopt), "");
}

// A key is a kind, an id and the start minute, so one id at two different times gives two keys.
// The uid key comes before the join key.
TEST(IdentityKeys, Table) {
  const std::int64_t start = 1'700'000'059'999;
  // 1,700,000,059,999 ms divided by 60,000 is 28,333,334 and a rest of 19,999, which is dropped.
  EXPECT_EQ(start_minute(start), 28'333'334);
  // The division rounds down, not toward zero. Otherwise the last minute before 1970 and the first
  // one after would both be 0.
  EXPECT_EQ(start_minute(-1), -1);
  EXPECT_EQ(identity_keys(std::string("  abc123 "), std::nullopt, start),
            std::vector<std::string>{"uid:abc123@28333334"});
  // The join key leaves out the scheme and the query, so the same room opened with other
  // parameters still matches.
  EXPECT_EQ(identity_keys(std::string("abc"), std::string("https://meet.google.com/abc-defg-hij?authuser=1"),
                          start),
            (std::vector<std::string>{"uid:abc@28333334", "join:meet.google.com/abc-defg-hij@28333334"}));
  // A company subdomain of Zoom and a trailing slash give the same join key.
  EXPECT_EQ(identity_keys(std::nullopt, std::string("https://acme.zoom.us/j/77?pwd=1"), start),
            identity_keys(std::nullopt, std::string("https://zoom.us/j/77/"), start));
  // The path is decoded for the key: %3a becomes a colon and %40 an at sign.
  EXPECT_EQ(identity_keys(std::nullopt,
                          std::string("https://teams.microsoft.com/l/meetup-join/19%3ameeting%40thread"), 0),
            std::vector<std::string>{"join:teams.microsoft.com/l/meetup-join/19:meeting@thread@0"});
  EXPECT_EQ(identity_keys(std::nullopt, std::string("https://zoom.us/"), 0),
            std::vector<std::string>{"join:zoom.us@0"});
  // A blank id and a link that is not https add no key, so the list may be empty and callers
  // cannot count on a first entry.
  EXPECT_TRUE(identity_keys(std::string("  "), std::string("mailto:a@b.c"), 0).empty());
  EXPECT_EQ(identity_keys(std::string("abc"), std::nullopt, 0),
            std::vector<std::string>{"uid:abc@0"});  // odd hex
}

// The bytes are read as unsigned, since a negative char would give an index outside the digit
// table.
std::string hex(const std::string& bytes, bool upper) {
  static const char* digits[] = {"0123456789abcdef", "0123456789ABCDEF"};
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[upper][c >> 4];
    out += digits[upper][c & 15];
  }
  return out;
}

// Builds an id of 16 fixed bytes, 4 for the instance date, 16 of filler, 4 for the data size and
// then the data. The date has to be exactly 4 bytes long, or everything behind it moves.
std::string global_object_id(const std::string& instance_date, const std::string& data) {
  // The length is given because the literal contains zero bytes and would otherwise end at the
  // first one.
  std::string id("\x04\x00\x00\x00\x82\x00\xE0\x00\x74\xC5\xB7\x10\x1A\x82\xE0\x08", 16);
  id += instance_date;            // 16..19
  id += std::string(16, '\x01');  // 20..35
  const std::uint32_t size = static_cast<std::uint32_t>(data.size());
  // The size is stored lowest byte first, so 12 bytes of data give 12, 0, 0, 0. Two bytes are
  // filled in, enough for data below 65,536 bytes.
  id += std::string{static_cast<char>(size & 0xFF), static_cast<char>((size >> 8) & 0xFF), '\0', '\0'};
  id += data;
  return id;
}

TEST(IdentityKeys, OutlookGlobalObjectIds) {
  // A wrapped iCalendar UID gives the same key as the Google copy that carries it.
  std::string wrapped =
      "vCal-Uid" + std::string("\x01\x00\x00\x00", 4) + "google-uid-1" + std::string(1, '\0');
  // The data is the marker, four bytes, the Google id and a closing zero byte. The key must hold
  // the id without that zero, or it would not equal the one made from the plain id.
  const std::string with_uid = hex(global_object_id("\x07\xE8\x01\x02", wrapped), false);
  EXPECT_EQ(identity_keys(with_uid, std::nullopt, 0),
            identity_keys(std::string("google-uid-1"), std::nullopt, 0));
  // Without the marker: upper-case hex with the instance date zeroed, shared by every occurrence.
  const std::string plain = std::string(12, '\x02');
  const auto first = identity_keys(hex(global_object_id("\x07\xE8\x01\x02", plain), false), std::nullopt, 0);
  // This id differs from the first in its date and in the case of its hex digits, and neither may
  // change the key.
  const auto second = identity_keys(hex(global_object_id("\x07\xE8\x05\x06", plain), true), std::nullopt, 0);
  EXPECT_EQ(first, second);
  // The zero date is built with a count, as a literal of zero bytes would give an empty string.
  // The id has 52 bytes, so the key holds 104 hex digits.
  EXPECT_EQ(first.front(), "uid:" + hex(global_object_id(std::string(4, '\0'), plain), true) + "@0");
}

}  // namespace
}  // namespace corvalune::calendar
