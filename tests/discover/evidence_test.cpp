// The evidence index over the kit's fixture history and a real store: keys, re-found passages, the
// capacity, persistence across a restart, and writes that fail half-way.

#include "discover/run/evidence.h"

#include <gtest/gtest.h>

#include "discover/run/run_context.h"
#include "discover/run/saved_readers.h"
#include "discover/words/texts.h"
#include "store/sqlite.h"
#include "support/discover_kit.h"
#include "support/store_fixture.h"

namespace corvalune::discover {
namespace {

using testing::DiscoverHistory;

struct EvidenceFixture {
  DiscoverHistory history;
  RunContext run = history.new_run();

  std::optional<std::string> admit(EvidencePassage passage) {
    auto key = EvidenceIndex::admit(run, std::move(passage));
    EXPECT_TRUE(key) << key.error();
    return key ? *key : std::nullopt;
  }
  // The saved rows of a key: "position:stable_id:word_start-word_end:found_by:chunk".
  std::vector<std::string> saved(const std::string& key) {
    auto db = testing::open_plain(history.store().database_path());
    return testing::query_texts(db,
                                "SELECT row_position || ':' || stable_id || ':' || word_start || '-' || "
                                "word_end || ':' || found_by || ':' "
                                "|| chunk_id FROM research_evidence WHERE run_id = " +
                                    std::to_string(run.run_id) + " AND evidence_key = '" + key +
                                    "' ORDER BY row_position");
  }
  std::int64_t saved_count() {
    auto db = testing::open_plain(history.store().database_path());
    return testing::query_int(db, "SELECT COUNT(*) FROM research_evidence");
  }
};

TEST(EvidenceIndex, NewPassagesTakeKeysInOrderAndResolveByKey) {
  EvidenceFixture f;
  EXPECT_EQ(f.admit(f.history.passage("kickoff", {"k2"})), "E1");
  EXPECT_EQ(f.admit(f.history.passage("budget", {"b1"})), "E2");
  EXPECT_EQ(f.admit(f.history.passage("launch-moved", {"l1"})), "E3");
  const std::vector<std::string> keys{"E3", "E9", "E1", "E3"};
  std::vector<std::string> found;
  for (const auto* entry : f.run.evidence_by_keys(keys)) found.push_back(entry->key);
  EXPECT_EQ(found, (std::vector<std::string>{"E3", "E1", "E3"}));
  EXPECT_TRUE(f.run.evidence_by_keys(std::vector<std::string>{"e1", " E1"}).empty());
  EXPECT_EQ(f.saved("E2"),
            (std::vector<std::string>{
                "0:b1:0-13:lexical:chunk:" + std::to_string(f.history.recording("budget").id) + ":b1"}));
}

TEST(EvidenceIndex, ReFoundChunks) {
  EvidenceFixture f;
  const auto similar = f.history.passage("kickoff", {"k2"}, FoundBy::similar, "c1");
  const auto variant = f.history.passage("kickoff", {"k2"}, FoundBy::word_form, "c1");
  ASSERT_EQ(f.admit(variant), "E1");
  f.run.passage_turn_cache[{0, "E1"}] = "cached";
  f.run.exhaustive.quote_cache[{0, "E1"}] = std::nullopt;
  f.run.exhaustive.member_verdicts[{"E1", "quote", 0}] = {};
  f.run.exhaustive.speaker_spans[{"E2", "quote", 0}] = std::nullopt;

  // A lower finding changes nothing and writes nothing.
  EXPECT_EQ(f.admit(similar), "E1");
  EXPECT_EQ(f.run.evidence.entries()[0].passage.match_kind, FoundBy::word_form);
  EXPECT_EQ(f.run.passage_turn_cache.size(), 1u);

  // A higher one replaces the passage wholesale, rewrites its rows and drops the key's caches.
  const auto lexical = f.history.passage("kickoff", {"k1", "k2"}, FoundBy::direct, "c1", 0.5f);
  EXPECT_EQ(f.admit(lexical), "E1");
  EXPECT_EQ(f.run.evidence.entries()[0].passage, lexical);
  EXPECT_TRUE(f.run.passage_turn_cache.empty());
  EXPECT_TRUE(f.run.exhaustive.quote_cache.empty());
  EXPECT_TRUE(f.run.exhaustive.member_verdicts.empty());
  EXPECT_EQ(f.run.exhaustive.speaker_spans.size(), 1u);  // another passage's
  EXPECT_EQ(f.saved("E1").size(), 2u);

  // The same finding merges new rows in time order and keeps the higher score.
  EXPECT_EQ(f.admit(f.history.passage("kickoff", {"k4", "k3"}, FoundBy::direct, "c1", 0.2f)), "E1");
  const auto& merged = f.run.evidence.entries()[0].passage;
  std::vector<std::string> ids;
  for (const auto& row : merged.rows) ids.push_back(row.stable_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"k1", "k2", "k3", "k4"}));
  EXPECT_FLOAT_EQ(merged.score, 0.5f);
  const auto rows = f.saved("E1");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_TRUE(rows[3].starts_with("3:k4:"));
  EXPECT_EQ(f.run.recordings.at(merged.recording_id).found_by,
            (std::set<std::string>{"lexical", "similar", "variant"}));
}

TEST(EvidenceIndex, SameUtterancesUnderAnotherChunkWidenTheSpans) {
  EvidenceFixture f;
  auto first = f.history.passage("budget", {"b2"}, FoundBy::direct, "c1");
  first.rows[0].word_start = 2;
  first.rows[0].word_end = 5;
  ASSERT_EQ(f.admit(first), "E1");
  auto second = f.history.passage("budget", {"b2"}, FoundBy::direct, "c2");
  second.rows[0].word_start = 4;
  second.rows[0].word_end = 9;
  EXPECT_EQ(f.admit(second), "E1");
  EXPECT_EQ(f.run.evidence.entries()[0].passage.rows[0].word_start, 2);
  EXPECT_EQ(f.run.evidence.entries()[0].passage.rows[0].word_end, 9);
  EXPECT_EQ(f.run.evidence.entries()[0].passage.chunk_id, "c1");
  EXPECT_FALSE(f.run.evidence.chunk_keys().contains("c2"));
  EXPECT_EQ(f.saved("E1"), (std::vector<std::string>{"0:b2:2-9:lexical:c1"}));
}

TEST(EvidenceIndex, AFullIndexAdmitsNoNewPassageButStillMerges) {
  EvidenceFixture f;
  // Every utterance alone, then the first two of each recording together, until the index is full.
  std::vector<EvidencePassage> offers;
  for (const auto& recording : f.history.recordings()) {
    for (const auto& row : recording.rows)
      offers.push_back(f.history.passage(recording.key, {row.stable_id}));
  }
  for (const auto& recording : f.history.recordings()) {
    offers.push_back(
        f.history.passage(recording.key, {recording.rows[0].stable_id, recording.rows[1].stable_id}));
  }
  for (std::size_t i = 0; i < kEvidenceCapacity; ++i) ASSERT_TRUE(f.admit(offers[i]));
  ASSERT_EQ(f.run.evidence.entries().size(), kEvidenceCapacity);
  auto fresh = f.history.passage("kickoff", {"k3", "k4"}, FoundBy::direct, "brand-new");
  EXPECT_EQ(f.admit(fresh), std::nullopt);
  EXPECT_EQ(f.admit(f.history.passage("kickoff", {"k1"}, FoundBy::direct)), "E1");
  EXPECT_EQ(f.admit(f.history.passage("kickoff", {"k1"}, FoundBy::direct, "other-chunk", 2.0f)), "E1");
  EXPECT_FLOAT_EQ(f.run.evidence.entries()[0].passage.score, 2.0f);
}

TEST(EvidenceIndex, RecordingsKeepTheirFirstTitle) {
  EvidenceFixture f;
  auto blank = f.history.passage("kickoff", {"k1"});
  blank.title = "  ";
  ASSERT_EQ(f.admit(blank), "E1");
  ASSERT_EQ(f.admit(f.history.passage("kickoff", {"k3"})), "E2");
  const auto& recording = f.run.recordings.at(f.history.recording("kickoff").id);
  EXPECT_EQ(recording.title, "Untitled recording");
  EXPECT_EQ(recording.keys, (std::set<std::string>{"E1", "E2"}));
}

// The evidence of a saved run read back as a resume reads it: the rows strictly, then the index rebuilt.
Result<void> reload_saved_evidence(RunContext& run) {
  auto db = run.store->connection();
  if (!db) return std::unexpected(db.error());
  auto rows = read_resumable_evidence(**db, run.run_id);
  if (!rows) return std::unexpected(rows.error());
  restore_saved_evidence(run, *rows);
  return {};
}

TEST(EvidenceIndex, SavedEvidenceReadsBackIdenticallyAfterARestart) {
  EvidenceFixture f;
  for (const auto& recording : f.history.recordings()) {
    ASSERT_TRUE(f.admit(f.history.passage(recording.key, {},
                                          recording.key == "tasting" ? FoundBy::similar : FoundBy::direct)));
  }
  // Twelve keys: E10 to E12 sort before E2 as text; the reload keeps number order.
  const auto before_entries = f.run.evidence.entries();
  const auto before_recordings = f.run.recordings;
  const auto run_id = f.run.run_id;

  f.history.reopen();
  RunContext resumed;
  resumed.run_id = run_id;
  resumed.store = &f.history.store();
  ASSERT_TRUE(reload_saved_evidence(resumed));
  EXPECT_EQ(resumed.evidence.entries(), before_entries);
  EXPECT_EQ(resumed.recordings, before_recordings);
  EXPECT_EQ(resumed.evidence.next_number(), before_entries.size() + 1);
  EXPECT_EQ(resumed.evidence.chunk_keys(), f.run.evidence.chunk_keys());
}

// The resume reads saved rows strictly: a column of the wrong type or text that is not UTF-8 stops the
// reload with the column named, and the found-by word is read as the run view reads it.
TEST(EvidenceIndex, SavedEvidenceIsReadStrictly) {
  struct Case {
    std::string name, sql;
    std::optional<std::string> error;  // none: the reload succeeds
  };
  const std::vector<Case> cases{
      {"found-by word with spaces and capitals",
       "UPDATE research_evidence SET found_by = ' Recording ' WHERE evidence_key = 'E1'", std::nullopt},
      {"score as text", "UPDATE research_evidence SET score = 'high' WHERE evidence_key = 'E2'",
       "collect resumable evidence: Invalid column type at index: 2, name: score"},
      {"speaker not UTF-8",
       "UPDATE utterances SET speaker = CAST(x'ff' AS TEXT) WHERE stable_id IN (SELECT stable_id FROM "
       "research_evidence WHERE evidence_key = 'E1')",
       "collect resumable evidence: Invalid UTF-8 in column 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EvidenceFixture f;
    ASSERT_EQ(f.admit(f.history.passage("kickoff", {"k1"}, FoundBy::direct)), "E1");
    ASSERT_EQ(f.admit(f.history.passage("budget", {"b1"}, FoundBy::direct)), "E2");
    const auto run_id = f.run.run_id;
    f.history.reopen();
    testing::execute_sql(f.history.store(), c.sql);

    RunContext resumed;
    resumed.run_id = run_id;
    resumed.store = &f.history.store();
    auto loaded = reload_saved_evidence(resumed);
    if (c.error) {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().text(), *c.error);
      EXPECT_TRUE(resumed.evidence.entries().empty());
    } else {
      ASSERT_TRUE(loaded) << loaded.error();
      ASSERT_EQ(resumed.evidence.entries().size(), 2u);
      EXPECT_EQ(resumed.evidence.entries()[0].passage.match_kind, FoundBy::recording);
    }
  }
}

TEST(EvidenceIndex, AWriteThatFailsHalfwayLeavesNothingBehind) {
  EvidenceFixture f;
  ASSERT_EQ(f.admit(f.history.passage("kickoff", {"k1"}, FoundBy::word_form, "c1")), "E1");

  // A new passage whose second row names no saved utterance: its insert fails after the first.
  auto broken = f.history.passage("budget", {"b1", "b2"}, FoundBy::direct, "c2");
  broken.rows[1].stable_id = "missing";
  auto refused = EvidenceIndex::admit(f.run, broken);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with(kRecordEvidencePrefix)) << refused.error();
  EXPECT_EQ(f.saved_count(), 1);
  EXPECT_FALSE(f.run.evidence.chunk_keys().contains("c2"));
  EXPECT_FALSE(f.run.recordings.contains(f.history.recording("budget").id));
  // The key was not used up and the chunk can be offered again.
  EXPECT_EQ(f.admit(f.history.passage("budget", {"b1", "b2"}, FoundBy::direct, "c2")), "E2");

  // A failed rewrite of a held key keeps its old rows and its old passage.
  auto replacing = f.history.passage("kickoff", {"k1", "k2"}, FoundBy::direct, "c1");
  replacing.rows[1].stable_id = "missing";
  ASSERT_FALSE(EvidenceIndex::admit(f.run, replacing));
  EXPECT_EQ(f.saved("E1"), (std::vector<std::string>{"0:k1:0-8:variant:c1"}));
  EXPECT_EQ(f.run.evidence.entries()[0].passage.match_kind, FoundBy::word_form);
}

}  // namespace
}  // namespace corvalune::discover
