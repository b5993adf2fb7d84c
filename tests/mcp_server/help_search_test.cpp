// The help search over small fixture guides (where the rules show best) and over the built-in guides.

#include "mcp_protocol/help_search.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "mcp_protocol/help_guides.h"

namespace corvalune::mcp_protocol {
namespace {

using nlohmann::json;

TEST(HelpSearch, QueryTerms) {
  const struct {
    std::string query;
    std::vector<std::string> terms;
  } cases[] = {
      {"how do i", {}},
      {"x & y", {}},
      {"Calendars, calendar", {"calendar"}},
      {"meetings notes bus does", {"bus", "meeting", "note"}},
      {"Zoom's S2 exports", {"export", "s2", "zoom"}},
      {"ÉCRAN Straße", {"straße", "écran"}},
      {"会议记录 recording", {"recording", "会议记录"}},
  };
  for (const auto& c : cases) EXPECT_EQ(help_query_terms(c.query), c.terms) << c.query;
}

// A guide made of the given sections, each {heading, body}.
struct Fixture {
  std::string key;
  std::string markdown;
  HelpGuide guide() const { return {key, markdown}; }
};

Fixture fixture(const std::string& key, const std::vector<std::pair<std::string, std::string>>& sections) {
  std::string markdown = "# Fixture " + key + "\n\nIntroduction.\n";
  for (const auto& [heading, body] : sections) markdown += "\n## " + heading + "\n\n" + body + "\n";
  return {key, markdown};
}

json search(const std::vector<Fixture>& fixtures, const std::string& query, std::uint64_t limit = 10) {
  std::vector<HelpGuide> guides;
  for (const Fixture& f : fixtures) guides.push_back(f.guide());
  return search_guides(guides, query, limit)["results"];
}

std::string excerpt_for(const std::string& body, const std::string& query) {
  const json results = search({fixture("g", {{"Section", body}})}, query);
  return results.empty() ? "(no result)" : results[0]["excerpt"].get<std::string>();
}

TEST(HelpSearch, ExcerptStartsAtTheSentenceBeforeTheFirstMatch) {
  const std::string filler(394, 'f');
  const struct {
    std::string name, body, query, excerpt;
  } cases[] = {
      {"match opens a sentence", "One two.  Three four.\nZebra runs. Five.", "zebra",
       "Three four. Zebra runs. Five."},
      {"match inside a sentence", "One two. Three zebra four.", "zebra", "Three zebra four."},
      {"first of several terms", "A b. Cat yak. D e. Zebra.", "zebra yak", "Cat yak. D e. Zebra."},
      {"full stop right before the match", "One. Two.\nZebra.", "zebra", "Two. Zebra."},
      {"inside a word", "One. Two abzebra.", "zebra", "(no result)"},
      {"opening a word", "One. Two zebras.", "zebra", "Two zebras."},
      {"after a mark", "One. Two (zebra).", "zebra", "Two (zebra)."},
      {"400 characters", "zebra " + filler, "zebra", "zebra " + filler},
      {"401 characters", "zebra " + filler + "g", "zebra", "zebra " + filler + "\u2026"},
      {"cut between characters", "zebra " + filler.substr(1) + "éé", "zebra",
       "zebra " + filler.substr(1) + "é\u2026"},
      // Lower-casing İ takes one byte more; the cut must still land in the same place of the original.
      {"lower case longer than the original", "İİİİİİİİİİ. Alpha beta. Zebra here.", "zebra",
       "Alpha beta. Zebra here."},
      {"context-sensitive lower case", "One. Two ΟΔΟΣ.", "οδος", "Two ΟΔΟΣ."},
  };
  for (const auto& c : cases) EXPECT_EQ(excerpt_for(c.body, c.query), c.excerpt) << c.name;
}

TEST(HelpSearch, ScoresRankAndHeadingOnlyMatches) {
  const std::vector<Fixture> guides = {
      fixture("first", {{"Zebra crossing", "Nothing about it. Second line."}, {"Plain", "A zebra, a yak."}}),
      fixture("second", {{"Other", "zebra zebra zebra"}, {"Tie", "yak zebra"}}),
  };
  const json results = search(guides, "zebras yak");
  ASSERT_EQ(results.size(), 4u);
  const auto at = [&](std::size_t i) {
    return results[i]["guide"].get<std::string>() + "/" + results[i]["heading"].get<std::string>();
  };
  // A term in the heading (3) outweighs two only in the body (2 with 2 hits, in guide order)...
  EXPECT_EQ(at(0), "first/Zebra crossing");
  EXPECT_EQ(at(1), "first/Plain");
  EXPECT_EQ(at(2), "second/Tie");
  EXPECT_EQ(at(3), "second/Other");
  // A heading-only match shows the start of its section.
  EXPECT_EQ(results[0]["excerpt"], "Nothing about it. Second line.");
  EXPECT_EQ(results[0]["title"], "Fixture first");
  EXPECT_EQ(results[0]["uri"], "corvalune://help/first");
  EXPECT_EQ(search(guides, "zebras yak", 1).size(), 1u);
  EXPECT_EQ(search(guides, "zebras yak", 0).size(), 1u);
}

TEST(HelpSearch, SectionsOfAGuide) {
  // Text before the first section is headed by the title; sections without text are skipped; "\r" is
  // dropped; "### " lines are text.
  const Fixture guide{
      "g", "# Title\r\nIntro zebra.\r\n## Empty\n  \n## Real\n### zebra inside\n# Not a section\n"};
  const json results = search({guide}, "zebra");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["heading"], "Title");
  EXPECT_EQ(results[0]["excerpt"], "Intro zebra.");
  EXPECT_EQ(results[1]["heading"], "Real");
  EXPECT_EQ(results[1]["excerpt"], "### zebra inside");
  EXPECT_EQ(guide_title(guide.guide()), "Title");
  EXPECT_EQ(guide_description(guide.guide()), "Intro zebra.");
  EXPECT_EQ(guide_title(HelpGuide{"untitled", "no title\n"}), "untitled");
  EXPECT_EQ(guide_description(HelpGuide{"untitled", "no title\n"}), "");
}

TEST(HelpSearch, BuiltInGuides) {
  EXPECT_EQ(search_help("Calendars", 10), search_help("calendar", 10));
  EXPECT_EQ(search_help("how do i", 5), json({{"results", json::array()}}));
  bool found = false;
  const json reminders = search_help("reminders", 10);
  for (const json& result : reminders["results"]) found |= result["heading"] == "Meeting reminders";
  EXPECT_TRUE(found);
  EXPECT_EQ(search_help("dictation", 5)["results"][0]["guide"], "dictation");
  // "connect" opens no word of "Disconnect": connecting a calendar leads to how to connect one.
  const json connect = search_help("how do I connect my calendar", 10)["results"];
  std::vector<std::string> headings;
  for (const json& result : connect) headings.push_back(result["guide"].get<std::string>() + "/" + result["heading"].get<std::string>());
  ASSERT_GE(headings.size(), 2u);
  EXPECT_EQ(headings[0], "calendars/Connect");
  EXPECT_EQ(headings[1], "calendars/Calendars");
  const auto disconnect = std::find(headings.begin(), headings.end(), "calendars/Disconnect");
  EXPECT_TRUE(disconnect == headings.end() || disconnect - headings.begin() > 2);
  // Han text has no spaces between words: a term matches inside a run of characters.
  EXPECT_EQ(search({fixture("g", {{"Section", "今天的会议记录很长。"}})}, "会议记录").size(), 1u);

  ASSERT_EQ(help_guides().size(), 9u);
  const char* keys[] = {"get-started", "recording",         "moving",   "moving-from-fireflies",
                        "calendars",   "after-the-meeting", "discover", "ai-assistants",
                        "dictation"};
  const json resources = help_resources();
  for (std::size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(help_guides()[i].key, keys[i]);
    EXPECT_EQ(resources[i]["name"], keys[i]);
    EXPECT_FALSE(resources[i]["description"].get<std::string>().empty()) << keys[i];
  }
  EXPECT_EQ(help_guide("Dictation"), std::nullopt);
}

// The guides describe this desktop: no other system's folders, settings or permission prompts, and the
// tabs by the names the window shows.
TEST(HelpSearch, GuidesSpeakOfThisDesktop) {
  for (const HelpGuide& guide : help_guides()) {
    for (const char* foreign : {"Mac", "Windows 1", "System Settings", "Applications folder", "History", "Press Listen"}) {
      EXPECT_EQ(guide.markdown.find(foreign), std::string_view::npos) << guide.key << ": " << foreign;
    }
  }
  EXPECT_TRUE(search_help("macOS", 5)["results"].empty());
}

// The note-taker cards offer Connect and a browser sign-in, nothing to type: no guide asks for a key.
TEST(HelpSearch, GuidesOfferWhatTheImportCardsOffer) {
  for (const HelpGuide& guide : help_guides()) {
    for (const char* absent : {"API key"}) {
      EXPECT_EQ(guide.markdown.find(absent), std::string_view::npos) << guide.key << ": " << absent;
    }
  }
  const json fireflies = search_help("connect Fireflies", 5)["results"];
  ASSERT_FALSE(fireflies.empty());
  bool signs_in = false;
  for (const json& result : fireflies) signs_in |= result["excerpt"].get<std::string>().find("sign in") != std::string::npos;
  EXPECT_TRUE(signs_in) << fireflies.dump();
}

}  // namespace
}  // namespace corvalune::mcp_protocol
