// Cutting a transcript into turn units and overlapping chunks.

#include <gtest/gtest.h>

#include <regex>

#include "search/index/session_sync.h"

namespace corvalune::testing {
namespace {

using search::index::SnapshotUtterance;
using search::index::TurnUnit;

// words(3) gives "w0 w1 w2". There is no leading space, and 0 gives an empty string.
std::string words(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += (i ? " w" : "w") + std::to_string(i);
  return text;
}

TEST(TurnUnits, LongUtterancesSplitIntoOverlappingPieces) {
  // 160 words still fit in one unit, and 161 is the first length that splits. The second piece
  // starts at word 135, so words 135 to 159 appear in both.
  const auto units = search::index::turn_units({{"a", "system", std::string("  Ana "), words(160)},
                                               {"b", "microphone", std::nullopt, words(161)},
                                               {"c", "system", std::string(" "), "  "},
                                               {"d", "system", std::nullopt, "Hi"}});
  ASSERT_EQ(units.size(), 4u);
  EXPECT_EQ(units[0].id, "a#0");
  // Labels are trimmed. Without one, a microphone row becomes "Me" and a system row "Speaker".
  EXPECT_EQ(units[0].speaker_label, "Ana");
  EXPECT_EQ(units[0].word_end, 160u);
  EXPECT_EQ(units[1].id, "b#0");
  EXPECT_EQ(units[1].speaker_label, "Me");
  EXPECT_EQ(units[1].word_start, 0u);
  EXPECT_EQ(units[1].word_end, 160u);
  EXPECT_EQ(units[2].id, "b#1");
  EXPECT_EQ(units[2].word_start, 135u);
  EXPECT_EQ(units[2].word_end, 161u);
  EXPECT_EQ(units[3].speaker_label, "Speaker");  // the blank utterance "c" makes no unit
  EXPECT_EQ(units[3].labelled_text(), "Speaker: Hi");
}

TEST(Chunks, FillToTheTargetAndOverlapByTurns) {
  // Twelve turns of 20 tokens: chunks of six turns (120 > 109 tokens), the next starting two turns back.
  std::vector<SnapshotUtterance> rows;
  for (int i = 0; i < 12; ++i) rows.push_back({"s" + std::to_string(i), "system", std::string(i % 2 ? "Bo" : "Al"), words(20)});
  const auto units = search::index::turn_units(rows);
  const auto chunks = search::index::build_chunks(42, units, std::string(" Plan "), std::string("Al Bo"));
  // The chunks cover s0 to s5, s4 to s9 and s8 to s11. Five turns make only 100 tokens, so a sixth
  // is added. The last chunk ends with the input at four turns, and no further chunk is made from
  // its overlap.
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].mappings.front().stable_id, "s0");
  EXPECT_EQ(chunks[0].mappings.back().stable_id, "s5");
  EXPECT_EQ(chunks[1].mappings.front().stable_id, "s4");
  EXPECT_EQ(chunks[2].mappings.front().stable_id, "s8");
  EXPECT_EQ(chunks[2].mappings.back().stable_id, "s11");
  EXPECT_TRUE(std::regex_match(chunks[0].chunk_id, std::regex("v1:42:00000:[0-9a-f]{32}")));
  EXPECT_EQ(chunks[0].speakers, "Al Bo");
  EXPECT_EQ(chunks[0].title, "Plan");
  // The title takes its own line ahead of the labelled turns: 4 characters, a newline and "Al: "
  // make 9.
  EXPECT_EQ(chunks[0].embedding_text.substr(0, 9), "Plan\nAl: ");

  // Identifiers depend on the units' identities only: new text, same ids.
  rows[0].text = words(19) + " changed";
  // Title and speakers are dropped as well as the text changed, so the equal identifier shows that
  // none of them feeds into it.
  const auto again = search::index::build_chunks(42, search::index::turn_units(rows), std::nullopt, std::nullopt);
  EXPECT_EQ(again[0].chunk_id, chunks[0].chunk_id);
  EXPECT_EQ(again[0].embedding_text.substr(0, 4), "Al: ");
}

TEST(Chunks, OversizedTurnStandsAlone) {
  std::string hyphenated;  // 100 words of two tokens each
  // 100 words stay below the 160-word split, so this remains one unit, yet its 200 tokens are more
  // than a chunk aims for.
  for (int i = 0; i < 100; ++i) hyphenated += "a-b ";
  const auto units = search::index::turn_units({{"a", "system", std::nullopt, hyphenated},
                                               {"b", "system", std::nullopt, "short reply"}});
  ASSERT_GT(units[0].token_count, 160u);
  const auto chunks = search::index::build_chunks(7, units, std::nullopt, std::nullopt);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].mappings.size(), 1u);
  // The next chunk starts at "b": the oversized turn is not carried over as overlap.
  EXPECT_EQ(chunks[1].mappings.front().stable_id, "b");
}

}  // namespace
}  // namespace corvalune::testing
