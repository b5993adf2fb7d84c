// Passage rendering for stage prompts, over passages of the kit's fixture history.

#include "discover/run/render_passages.h"

#include <gtest/gtest.h>

#include "support/discover_kit.h"

namespace corvalune::discover {
namespace {

using testing::DiscoverHistory;

// The entries are handed over in the order a test lists them, so any reordering seen in a result
// is the work of render_passages. The pointers refer to the caller's vector, which stays alive for
// the whole call.
std::string render(const std::vector<EvidenceEntry>& entries, std::vector<std::string> terms = {},
                   std::optional<std::string> focus = std::nullopt, std::int32_t offset = 0) {
  std::vector<const EvidenceEntry*> refs;
  for (const auto& entry : entries) refs.push_back(&entry);
  return render_passages(refs, terms, focus, offset);
}

TEST(RenderPassages, RecordingsInTimeOrderWithNotesAndSpeakers) {
  DiscoverHistory history;
  // The keys do not follow the dates: E1 is from March 10 and E2 from March 3, so E2 must come out
  // first and each key must stay with its own passage.
  const std::vector<EvidenceEntry> entries{
      {"E1", history.passage("budget", {"b1"}, FoundBy::direct)},
      {"E2", history.passage("kickoff", {"k1", "k2"}, FoundBy::similar)},
      {"E3", history.passage("untitled", {"u1"}, FoundBy::recording)},
      {"E4", history.passage("empty-title", {"e1"}, FoundBy::word_form)},
      {"E5", history.passage("tasting", {"t3"}, FoundBy::bridge)},
  };
  // A direct match carries no note; the other four ways of being found each add one in brackets.
  // An empty speaker or title stays empty, which gives the two spaces after [E5] and before
  // (2025-03-20).
  EXPECT_EQ(
      render(entries),
      "--- Spring menu kickoff (2025-03-03) ---\n"
      "[E2] Me [similar wording, no search term matched]: Welcome everyone, this is the spring menu "
      "kickoff.\n"
      "[E2] Priya [similar wording, no search term matched]: We moved the launch to March 3rd. That gives "
      "the "
      "suppliers two weeks.\n"
      "--- Budget check-in (2025-03-10) ---\n"
      "[E1] Priya: Prices went up, so the ingredient budget is now 52k instead of 40k.\n"
      "--- Tasting day (2025-03-15) ---\n"
      "[E5]  [reached through nearby wording; its matched words are its own, not the question's]: Everything "
      "else tastes great.\n"
      "--- Untitled recording (2025-03-16) ---\n"
      "[E3] Me [from the recording you asked about]: Quick note to self: order more flour.\n"
      "---  (2025-03-20) ---\n"
      "[E4] Malik [another form of a searched word]: The dishwasher is making that noise again.\n");
}

TEST(RenderPassages, InterleavedPassagesOfOneRecordingMergeInTimeOrder) {
  DiscoverHistory history;
  const std::vector<EvidenceEntry> entries{{"E1", history.passage("kickoff", {"k1", "k3"})},
                                           {"E2", history.passage("kickoff", {"k2", "k4"})}};
  const auto block = render(entries);
  EXPECT_EQ(block.substr(0, block.find('\n')), "--- Spring menu kickoff (2025-03-03) ---");
  std::vector<std::string> keys;
  // The heading takes the first line, so even the first utterance follows a line break and is
  // found. Taking two characters works only for one-digit keys such as E1.
  for (std::size_t at = block.find("\n["); at != std::string::npos; at = block.find("\n[", at + 1)) {
    keys.push_back(block.substr(at + 2, 2));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"E1", "E2", "E1", "E2"}));
}

TEST(RenderPassages, EmptyListsBlankRowsAndStrippedTerms) {
  DiscoverHistory history;
  EXPECT_EQ(render({}), "");
  auto blank = history.passage("untitled", {"u1"});
  blank.rows[0].text = "   ";
  // A row of white space is dropped, but its recording's heading stays.
  EXPECT_EQ(render({{"E1", blank}}), "--- Untitled recording (2025-03-16) ---\n");
  auto flour = history.passage("untitled", {"u1"});
  flour.rows[0].text = "Order Flour";
  // Terms match whatever their case or spacing, so this one empties the row, which is then dropped
  // like a blank one.
  EXPECT_EQ(render({{"E1", flour}}, {"order  flour"}), "--- Untitled recording (2025-03-16) ---\n");
  // Once a term is stripped, the rest of the utterance comes out in lower case: the fixture's
  // "Quick" becomes "quick".
  EXPECT_EQ(render({{"E1", history.passage("untitled", {"u1"})}}, {"flour"}),
            "--- Untitled recording (2025-03-16) ---\n[E1] Me: quick note to self: order more .\n");
  auto speaker = history.passage("kickoff", {"k2"});
  speaker.rows[0].speaker = std::nullopt;
  EXPECT_NE(render({{"E1", speaker}}).find("[E1] Unknown: "), std::string::npos);
}

TEST(RenderPassages, LongUtterancesShowAWindowAroundTheFocus) {
  DiscoverHistory history;
  auto passage = history.passage("budget", {"b1"});
  std::string text;
  for (int i = 1; i <= 200; ++i) text += (i > 1 ? " w" : "w") + std::to_string(i);
  passage.rows[0].text = text;
  auto words = [](int first, int last) {
    std::string joined;
    for (int i = first; i <= last; ++i) joined += (i > first ? " w" : "w") + std::to_string(i);
    return joined;
  };
  const std::string heading = "--- Budget check-in (2025-03-10) ---\n";
  EXPECT_EQ(render({{"E1", passage}}), heading + "[E1] Priya: " + words(1, 144) + " \u2026\n");
  // The window keeps its 144 words and here ends at the last focus word: 152 - 144 + 1 = 9. The
  // focus is found despite its capitals and double space; one that is not found falls back to the
  // opening window.
  EXPECT_EQ(render({{"E1", passage}}, {}, "W150  w151 W152"),
            heading + "[E1] Priya: \u2026 " + words(9, 152) + " \u2026\n");
  EXPECT_EQ(render({{"E1", passage}}, {}, "not there"),
            heading + "[E1] Priya: " + words(1, 144) + " \u2026\n");
}

TEST(RenderPassages, DatesFollowTheRunsOffset) {
  DiscoverHistory history;
  auto passage = history.passage("budget", {"b1"});
  passage.started_at = 1741649400;  // 2025-03-10 23:30 UTC
  EXPECT_NE(render({{"E1", passage}}).find("(2025-03-10)"), std::string::npos);
  // An hour's offset moves 23:30 to 00:30 of the next day.
  EXPECT_NE(render({{"E1", passage}}, {}, std::nullopt, 3600).find("(2025-03-11)"), std::string::npos);
  // One second before the epoch belongs to the previous day, so the division into days must round
  // down, not towards zero.
  EXPECT_EQ(local_date(-1, 0), "1969-12-31");
}

}  // namespace
}  // namespace corvalune::discover
