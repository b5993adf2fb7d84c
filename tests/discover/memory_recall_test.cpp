// Recall of remembered claims over the kit's history: the frozen ledger revision, the recording scope,
// the number filter, the limits and their "more" flag, claims whose words moved, and a stored payload
// that no longer reads (skipped by id, the rest recalled). Also the number tokens.

#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "discover/dialogue_fixture.h"
#include "memory/recall.h"

namespace corvalune::memory {
namespace {

using testing::budget_claim;
using testing::DiscoverHistory;
using testing::fixture_passage;
using testing::memory_revisions;
using testing::source_of;

// A claim on one turn of a fixture recording: the candidate in the turn's text.
Proposal claim_on(const DiscoverHistory& history, std::string_view recording, std::size_t row,
                  std::string candidate, std::string property) {
  const auto passage = fixture_passage(history, recording, "E1");
  Proposal proposal;
  proposal.sources = {source_of(passage, row)};
  proposal.property = {property, {{0, property}}};
  proposal.value = {candidate, {{0, candidate}}};
  proposal.candidate = std::move(candidate);
  proposal.assertion_basis = "statement";
  proposal.provenance = {"test-v1:digest", "ollama:test", std::nullopt};
  return proposal;
}

struct RecallFixture {
  std::int64_t learn(const Proposal& proposal) {
    return learn_claim(history.store(), memory_revisions(history).source_revision, proposal).value();
  }
  MemoryRecall recall(MemoryQuery query) {
    auto db = history.store().connection().value();
    return recall_claims(*db, query).value();
  }
  MemoryQuery query(std::string match) {
    MemoryQuery q;
    q.match = std::move(match);
    q.revisions = memory_revisions(history);
    return q;
  }
  DiscoverHistory history;
};

std::vector<std::int64_t> ids(const MemoryRecall& recall) {
  std::vector<std::int64_t> out;
  for (const auto& claim : recall.claims) out.push_back(claim.id);
  return out;
}

TEST(MemoryRecall, FrozenRevisionScopeAndLimits) {
  RecallFixture f;
  const auto frozen = f.query(R"("budget")");
  const auto kickoff = f.learn(claim_on(f.history, "kickoff", 2, "40k", "ingredient budget"));
  const auto after = f.query(R"("budget")");
  const auto budget = f.learn(budget_claim(f.history));
  const auto finance = f.learn(claim_on(f.history, "finance", 1, "52k", "budget"));

  // Claims learned after the frozen revision are not seen.
  EXPECT_EQ(ids(f.recall(frozen)), std::vector<std::int64_t>{});
  EXPECT_EQ(ids(f.recall(after)), std::vector<std::int64_t>{kickoff});

  // Three matches with two asked for: two, and more.
  auto all = f.query(R"("budget")");
  all.row_limit = 10;
  auto found = f.recall(all);
  EXPECT_EQ(found.claims.size(), 2u);
  EXPECT_TRUE(found.more);
  // Exactly row_limit rows matched: more, even when fewer claims survive.
  all.row_limit = 1;
  found = f.recall(all);
  EXPECT_EQ(found.claims.size(), 1u);
  EXPECT_TRUE(found.more);

  // A recording scope.
  auto scoped = f.query(R"("budget")");
  scoped.row_limit = 10;
  scoped.claim_limit = 5;
  scoped.scope_json = "[" + std::to_string(f.history.recording("finance").id) + "]";
  scoped.scope_recordings = std::vector<std::int64_t>{f.history.recording("finance").id};
  EXPECT_EQ(ids(f.recall(scoped)), std::vector<std::int64_t>{finance});
  // Numbers: 52k is the token 52 with k after it; a numeric query for 40 finds the kickoff claim only.
  auto numeric = f.query(R"("budget")");
  numeric.row_limit = 129;
  numeric.claim_limit = 5;
  numeric.numbers = {"40"};
  EXPECT_EQ(ids(f.recall(numeric)), std::vector<std::int64_t>{kickoff});
  numeric.numbers = {"52"};
  auto both = ids(f.recall(numeric));
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, (std::vector<std::int64_t>{budget, finance}));
}

TEST(MemoryRecall, NumbersCompareAsWrittenAndNeedDigits) {
  RecallFixture f;
  // "about two thousand" carries no digits; "49.8k" carries 49.8.
  f.learn(claim_on(f.history, "launch-retro", 1, "about two thousand", "budget"));
  const auto spent = f.learn(claim_on(f.history, "finance", 0, "49.8k", "spent on ingredients"));
  auto query = f.query(R"("budget" OR "spent")");
  query.row_limit = 129;
  query.claim_limit = 5;
  query.numbers = {"49.8"};
  EXPECT_EQ(ids(f.recall(query)), std::vector<std::int64_t>{spent});
  query.numbers = {"498"};
  EXPECT_TRUE(f.recall(query).claims.empty());
}

TEST(MemoryRecall, ClaimWhoseWordsMovedIsSkippedAndNextTakesItsPlace) {
  RecallFixture f;
  const auto moved = f.learn(claim_on(f.history, "kickoff", 2, "40k", "ingredient budget"));
  const auto kept = f.learn(budget_claim(f.history));
  {
    // Changed behind the store's back (triggers off), so the claim stays while its words do not.
    auto db = f.history.store().connection().value();
    (void)db->set_triggers_enabled(false);
    auto edit = db->prepare("UPDATE utterances SET text='The ingredient budget is 45k.' WHERE stable_id='k3'")
                    .value();
    (void)edit.execute();
    (void)db->set_triggers_enabled(true);
  }
  auto query = f.query(R"("budget")");
  query.claim_limit = 1;
  const auto found = f.recall(query);
  EXPECT_EQ(ids(found), std::vector<std::int64_t>{kept});
  EXPECT_NE(kept, moved);
}

// One damaged payload used to end the whole recall; it is now skipped and named by its id only.
TEST(MemoryRecall, UnreadablePayloadIsSkippedByIdAndTheRestRecalled) {
  RecallFixture f;
  const auto damaged = f.learn(claim_on(f.history, "kickoff", 2, "40k", "ingredient budget"));
  const auto invalid = f.learn(claim_on(f.history, "finance", 1, "52k", "budget"));
  const auto good = f.learn(budget_claim(f.history));
  {
    auto db = f.history.store().connection().value();
    auto extra = db->prepare(
                       "UPDATE memory_claims SET payload=replace(payload, '\"candidate\"', "
                       "'\"secret\":\"Tomás said 40k\",\"candidate\"') WHERE id=?1")
                     .value();
    (void)extra.bind(1, damaged);
    (void)extra.execute();
    auto unwitnessed = db->prepare(
                             "UPDATE memory_claims SET payload=replace(payload, '\"quote\":\"52k\"', "
                             "'\"quote\":\"held\"') WHERE id=?1")
                           .value();
    (void)unwitnessed.bind(1, invalid);
    (void)unwitnessed.execute();
  }
  auto query = f.query(R"("budget")");
  query.row_limit = 10;
  query.claim_limit = 5;
  ::testing::internal::CaptureStderr();
  const auto found = f.recall(query);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(ids(found), std::vector<std::int64_t>{good});
  EXPECT_NE(log.find("claim " + std::to_string(damaged)), std::string::npos) << log;
  EXPECT_NE(log.find("claim " + std::to_string(invalid)), std::string::npos) << log;
  EXPECT_EQ(log.find("40k"), std::string::npos) << "no claim text in the log";
  EXPECT_EQ(log.find("Tomás"), std::string::npos) << "no claim text in the log";
}

TEST(MemoryNumbers, Tokens) {
  struct Case {
    std::string text;
    std::vector<std::string> tokens;
  };
  const Case cases[] = {
      {"about -5,000 by 12:30, not 3/4.", {"-5,000", "12:30", "3/4"}},
      {"+1 and \u2212 2", {"+1", "2"}},
      {"\u22125", {"\u22125"}},
      {"49.8k and 52k", {"49.8", "52"}},
      {"2,500 vs 2500", {"2,500", "2500"}},
      {"v2-", {"2"}},
      {"٣ and ½", {"٣", "½"}},
      {"no digits", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_numbers(c.text), c.tokens) << c.text;
}

}  // namespace
}  // namespace corvalune::memory
