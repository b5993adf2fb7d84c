// The memory ledger over the kit's history: the proposal's validation rules as one case table, its
// payload bytes, learning (deduplication, stale revisions, unfinished recordings, rollback), and a
// learned claim read back through recall across a restart until its recording is deleted.

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "discover/dialogue_fixture.h"
#include "memory/ledger.h"
#include "memory/recall.h"
#include "memory/texts.h"

namespace corvalune::memory {
namespace {

using testing::budget_claim;
using testing::DiscoverHistory;
using testing::memory_revisions;

// Claims, taken from budget_claim or built by hand, go through validation, the JSON round trip,
// learning, source reloading and recall, and the database is then read directly to see what was
// really stored. Each test that needs a history opens its own, so no state passes between tests.
// Learning takes a source revision read beforehand; the ledger tests therefore read the revisions,
// learn, and read them again to tell a write from a refusal. The counting helper returns the first
// column of the first row, so it serves for COUNT(*) and for a single stored value alike.
std::int64_t count(DiscoverHistory& history, std::string_view sql) {
  auto db = history.store().connection().value();
  auto read = db->prepare(sql).value();
  (void)read.step();
  return read.column_int64(0);
}

TEST(MemoryProposal, ValidationRulesInOrder) {
  DiscoverHistory history;
  // Every case alters a copy of this claim, so a refusal comes from that one change. The cases
  // lean on its shape: three sources (indexes 0 to 2) and an empty unit.
  const Proposal base = budget_claim(history);
  struct Case {
    std::string name;
    std::function<void(Proposal&)> change;
    std::optional<std::string_view> error;  // none: valid
  };
  const auto repeat = [](Proposal& p, std::size_t n) {
    // Copied by value, because clear() destroys the element that front() refers to.
    const Source first = p.sources.front();
    p.sources.clear();
    for (std::size_t i = 0; i < n; ++i) {
      p.sources.push_back(first);
      // Start and id keep the copies distinct, so the duplicate-source rule stays out of the 32
      // and 33 cases: i=0 gives start 0 and "b1-0", i=1 gives 1 and "b1-1", i=2 gives 0 and
      // "b1-2".
      p.sources.back().word_start = static_cast<std::int64_t>(i % 2);
      p.sources.back().stable_id = "b1-" + std::to_string(i);
    }
    // All sources now hold the first one's words, so a status quoted from a later source would
    // lose its witness. Clearing it leaves the number of sources as the only thing under test.
    p.status = {};
  };
  // Limits come in pairs, the last accepted size and one more: 32 and 33 sources, 640 and 641
  // bytes of field text. A candidate of 2,000 x's passes the bounds and fails on the value's
  // witness; with 2,001 the witness is just as wrong, yet kBounds is reported, which shows that
  // bounds are checked first.
  const Case cases[] = {
      {"the fixture claim", [](Proposal&) {}, std::nullopt},
      {"32 sources", [&](Proposal& p) { repeat(p, 32); }, std::nullopt},
      {"33 sources", [&](Proposal& p) { repeat(p, 33); }, texts::kBounds},
      {"no source", [](Proposal& p) { p.sources.clear(); }, texts::kBounds},
      {"2,000-byte candidate", [](Proposal& p) { p.candidate = std::string(2000, 'x'); },
       texts::kValueWitness},
      {"2,001-byte candidate", [](Proposal& p) { p.candidate = std::string(2001, 'x'); }, texts::kBounds},
      {"unknown assertion basis", [](Proposal& p) { p.assertion_basis = "hearsay"; }, texts::kBounds},
      {"blank protocol", [](Proposal& p) { p.provenance.protocol = " "; }, texts::kBounds},
      {"241-byte model", [](Proposal& p) { p.provenance.model = std::string(241, 'm'); }, texts::kBounds},
      {"duplicate source", [](Proposal& p) { p.sources.push_back(p.sources.front()); },
       texts::kDuplicateSource},
      {"640-byte field with a span", [](Proposal& p) { p.subject.text = std::string(640, 's'); },
       std::nullopt},
      {"641-byte field", [](Proposal& p) { p.subject.text = std::string(641, 's'); }, texts::kFieldWitnesses},
      {"stated field without span", [](Proposal& p) { p.unit.text = "thousand"; }, texts::kFieldWitnesses},
      {"blank field with a span",
       [](Proposal& p) {
         // Text and spans have to come together. The case above gives the unit text without a
         // span, this one a span without text; a unit with neither is valid, as in the unchanged
         // claim.
         p.unit.spans = {{0, "52k"}};
       },
       texts::kFieldWitnesses},
      {"span of no source",
       [](Proposal& p) {
         // Index 3 is one past the last of the three sources.
         p.subject.spans = {{3, "budget"}};
       },
       texts::kUnknownWitness},
      {"quote inside a word",
       [](Proposal& p) {
         // Quotes match whole words, so a plain substring search would wrongly accept this one.
         p.subject.spans = {{0, "rices"}};
       },
       texts::kWitnessNotInSource},
      {"blank quote",
       [](Proposal& p) {
         p.subject.spans = {{0, "  "}};
       },
       texts::kWitnessNotInSource},
      {"three events",
       [](Proposal& p) {
         // The first number is the event's source, the second the source of the candidate it
         // speaks about. An event may sit on its candidate's own source, as {0, 0} does, or on a
         // later one.
         p.events = {
             {0, 0, "asserted", "52k"}, {1, 0, "conditional", "if we drop"}, {2, 0, "accepted", "Fine"}};
       },
       std::nullopt},
      {"five events",
       [](Proposal& p) {
         // These five also share one source, but the limit on their number is reported first.
         p.events.assign(5, {0, 0, "asserted", "52k"});
       },
       texts::kTooManyEvents},
      {"event of no source",
       [](Proposal& p) {
         p.events = {{3, 0, "asserted", "52k"}};
       },
       texts::kUnknownEventSource},
      {"event of no candidate",
       [](Proposal& p) {
         // Source 0 exists, so only the candidate index 7 is out of range, and it has an error
         // text of its own.
         p.events = {{0, 7, "asserted", "52k"}};
       },
       texts::kUnknownEventCandidate},
      {"two events on one source",
       [](Proposal& p) {
         p.events = {{1, 0, "conditional", "52k"}, {1, 0, "accepted", "52k"}};
       },
       texts::kEventWitnesses},
      {"event before its candidate",
       [](Proposal& p) {
         // The event is on source 0 but its candidate is on source 1: nobody can assert a value
         // before it has been said.
         p.events = {{0, 1, "asserted", "52k"}};
       },
       texts::kEventWitnesses},
      {"unknown event state",
       [](Proposal& p) {
         p.events = {{2, 0, "agreed", "52k"}};
       },
       texts::kEventWitnesses},
      {"event quote not in its source",
       [](Proposal& p) {
         // Source 2 mentions saffron but no "saffron dish"; one shared word is not enough, the
         // whole quote must be there.
         p.events = {{2, 0, "accepted", "saffron dish"}};
       },
       texts::kEventWitnesses},
      {"value quoting other words",
       [](Proposal& p) {
         // The value's span has to quote the value itself, here 52k, so the error is the value's
         // own and not the general one for a missing quote.
         p.value.spans = {{0, "40k"}};
       },
       texts::kValueWitness},
      {"blank property", [](Proposal& p) { p.property = {}; }, texts::kValueWitness},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Proposal proposal = base;
    c.change(proposal);
    auto checked = validate_proposal(proposal);
    if (c.error) {
      // An assertion that ends the test, since error() on the next line may only be read from a
      // failed result.
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().text(), *c.error);
    } else {
      EXPECT_TRUE(checked) << checked.error();
    }
  }
}

TEST(MemoryProposal, PayloadBytesAndStrictReading) {
  Proposal proposal;
  proposal.subject = {"Priya / \"the lead\"", {{0, "Priya"}}};
  proposal.property = {"crates", {{0, "crates"}}};
  proposal.value = {"forty", {{0, "forty"}}};
  proposal.candidate = "forty";
  proposal.assertion_basis = "statement";
  proposal.sources = {{7, "q1", 1741000000, std::nullopt, "system", 0, 4000, 0, 3, "forty crates\tPriya é"}};
  // The empty model is written as "" and the missing digest as null, so the two stay distinct in
  // the payload.
  proposal.provenance = {"p:1", "", std::nullopt};
  // Compared byte for byte, which pins the member order, the escapes and the unescaped é. With no
  // events the payload has no "events" member at all.
  const std::string expected =
      R"({"subject":{"text":"Priya / \"the lead\"","spans":[{"source_index":0,"quote":"Priya"}]},)"
      R"("property":{"text":"crates","spans":[{"source_index":0,"quote":"crates"}]},)"
      R"("value":{"text":"forty","spans":[{"source_index":0,"quote":"forty"}]},)"
      R"("unit":{"text":"","spans":[]},"status":{"text":"","spans":[]},"timeframe":{"text":"","spans":[]},)"
      R"("candidate":"forty","assertion_basis":"statement","sources":[{"session_id":7,"stable_id":"q1",)"
      R"("recorded_at":1741000000,"speaker":null,"source":"system","start_ms":0,"end_ms":4000,"word_start":0,)"
      R"("word_end":3,"text":"forty crates\tPriya é"}],"provenance":{"protocol":"p:1","model":"","model_digest":null}})";
  EXPECT_EQ(proposal.to_json().value(), expected);
  EXPECT_EQ(Proposal::from_json(expected).value(), proposal);

  // With events present only the round trip is checked, not the bytes.
  proposal.events = {{0, 0, "asserted", "forty"}};
  EXPECT_EQ(Proposal::from_json(proposal.to_json().value()).value(), proposal);
  // A member the record does not declare, one given twice or a negative word position do not read.
  for (std::string_view broken :
       {R"("candidate":"forty","confidence":1,)", R"("candidate":"forty","candidate":"x",)"}) {
    // The replaced piece includes its trailing comma, so the text stays well-formed JSON and the
    // refusal comes from the extra or repeated member, not from a syntax error.
    std::string text = expected;
    const std::string_view member = R"("candidate":"forty",)";
    text.replace(text.find(member), member.size(), broken);
    EXPECT_FALSE(Proposal::from_json(text)) << broken;
  }
  std::string negative = expected;
  // 14 is the length of "word_start":0 with its quotes, so only that member is replaced and the
  // comma after it stays.
  negative.replace(negative.find(R"("word_start":0)"), 14, R"("word_start":-1)");
  EXPECT_FALSE(Proposal::from_json(negative));
}

TEST(MemoryProposal, SourceTextAndStatusText) {
  Source unnamed;
  unnamed.text = "ok";
  Source named;
  named.speaker = "Ann";
  named.text = "yes";
  // The leading space is what a missing speaker leaves: an empty name, a space, then "ok".
  EXPECT_EQ(claim_source_text({unnamed, named}), " ok Ann yes");
  EXPECT_EQ(base::collapse_white_space(" Mixed  Case "), "Mixed Case");
}

TEST(MemoryLedger, LearnsOnceAndRefusesStaleOrUnfinishedSources) {
  DiscoverHistory history;
  const Proposal proposal = budget_claim(history);
  const auto before = memory_revisions(history);

  const auto id = learn_claim(history.store(), before.source_revision, proposal);
  ASSERT_TRUE(id) << id.error();
  const auto after = memory_revisions(history);
  EXPECT_EQ(after.ledger_revision, before.ledger_revision + 1);
  EXPECT_EQ(count(history, "SELECT COUNT(*) FROM memory_sources"), 3);
  // Only one claim exists, so the query needs no WHERE. The stored revision is the one after the
  // write, which lets recall at an earlier revision leave the claim out.
  EXPECT_EQ(count(history, "SELECT learned_revision FROM memory_claims"), after.ledger_revision);

  // The same payload again: the same claim, nothing written.
  EXPECT_EQ(learn_claim(history.store(), before.source_revision, proposal).value(), *id);
  // Comparing the whole record shows that a repeated claim does not raise the ledger revision.
  EXPECT_EQ(memory_revisions(history), after);
  // Another model is another claim.
  Proposal other = proposal;
  other.provenance.model = "ollama:other-model";
  EXPECT_NE(learn_claim(history.store(), before.source_revision, other).value(), *id);

  // Value text differs from the candidate.
  Proposal unequal = proposal;
  // The span still quotes 52k; only the text grows beyond the candidate "52k".
  unequal.value.text = "52k euros";
  EXPECT_EQ((learn_claim(history.store(), after.source_revision, unequal).error()).text(),
            texts::kValueEqualsCandidate);

  // Extra white space in a source's text still reloads.
  Proposal spaced = proposal;
  // White space is collapsed before comparing, so the double space and the line break count as
  // single spaces. The status quote below gets the same treatment: "52k  it is." matches "52k it
  // is.".
  spaced.sources[2].text = "Fine,  no\nsaffron. 52k it is.";
  spaced.status.spans = {{2, "52k  it is."}};
  EXPECT_TRUE(learn_claim(history.store(), after.source_revision, spaced));

  // An edit of the recording after the revision was read: refused, ledger unchanged.
  {
    auto db = history.store().connection().value();
    // Plain SQL, not a ledger call: the claims still go, because triggers in the database remove
    // them.
    auto edit = db->prepare("UPDATE sessions SET title='Budget check-in (edited)' WHERE id=?1").value();
    (void)edit.bind(1, history.recording("budget").id);
    (void)edit.execute();
  }
  const auto edited = memory_revisions(history);
  EXPECT_EQ(count(history, "SELECT COUNT(*) FROM memory_claims"), 0) << "the edit purged the claims";
  EXPECT_EQ((learn_claim(history.store(), after.source_revision, proposal).error()).text(),
            texts::kHistoryChanged);
  EXPECT_EQ(memory_revisions(history), edited);

  // A recording that is still running.
  {
    auto db = history.store().connection().value();
    auto running = db->prepare("UPDATE sessions SET ended_at=NULL WHERE id=?1").value();
    (void)running.bind(1, history.recording("budget").id);
    (void)running.execute();
  }
  // Read after the update, so the revision is current and cannot cause the refusal. What is left
  // is the recording without an end, hence kSourceChanged and not kHistoryChanged.
  const auto now = memory_revisions(history);
  EXPECT_EQ((learn_claim(history.store(), now.source_revision, proposal).error()).text(),
            texts::kSourceChanged);
  EXPECT_EQ(memory_revisions(history), now);
  EXPECT_EQ(count(history, "SELECT COUNT(*) FROM memory_sources"), 0);
}

TEST(MemoryLedger, SourceReloadRules) {
  DiscoverHistory history;
  const Proposal proposal = budget_claim(history);
  const Source good = proposal.sources[0];
  struct Case {
    std::string name;
    std::function<void(Source&)> change;
    std::string_view error;
  };
  // An id that is not found makes the source unavailable; an utterance that is found but differs
  // in any checked detail counts as changed.
  const Case cases[] = {
      {"unknown stable id", [](Source& s) { s.stable_id = "b9"; }, texts::kSourceUnavailable},
      {"other start", [](Source& s) { s.recorded_at += 1; }, texts::kSourceChanged},
      {"other speaker", [](Source& s) { s.speaker = "Tomás"; }, texts::kSourceChanged},
      {"no speaker", [](Source& s) { s.speaker.reset(); }, texts::kSourceChanged},
      {"other times", [](Source& s) { s.end_ms += 1; }, texts::kSourceChanged},
      {"empty word span", [](Source& s) { s.word_end = s.word_start; }, texts::kSourceChanged},
      {"past the last word", [](Source& s) { s.word_end += 1; }, texts::kSourceChanged},
      {"other words", [](Source& s) { s.text = "Prices went down"; }, texts::kSourceChanged},
  };
  auto db = history.store().connection().value();
  auto loaded = load_claim_sources(*db, good);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->second.text, good.text);
  EXPECT_EQ(loaded->second.title, std::optional<std::string>("Budget check-in"));
  Source part = good;
  // Word positions start at 0 and the end is excluded: 4 to 7 covers words 4, 5 and 6, "the
  // ingredient budget". The claim's double space is accepted, and the text returned has a single
  // one.
  part.word_start = 4;
  part.word_end = 7;
  part.text = "the ingredient  budget";
  EXPECT_EQ(load_claim_sources(*db, part).value().second.text, "the ingredient budget");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Source source = good;
    c.change(source);
    auto result = load_claim_sources(*db, source);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.error);
  }
}

// A claim learned into the ledger reads back through recall with its source utterance and recording,
// survives a restart, and goes when its recording is deleted.
TEST(MemoryLedger, LearnedClaimIsRecalledAcrossRestartUntilItsRecordingGoes) {
  DiscoverHistory history;
  const Proposal proposal = budget_claim(history);
  const auto id = learn_claim(history.store(), memory_revisions(history).source_revision, proposal).value();

  // Revisions are read anew on each call, so the claim is never hidden by an older ledger
  // revision. The connection is local and is released before the history is reopened.
  const auto recall = [&] {
    MemoryQuery query;
    query.match = R"("budget")";
    query.revisions = memory_revisions(history);
    auto db = history.store().connection().value();
    return recall_claims(*db, query).value();
  };
  // ASSERT_EQ needs a function returning void and leaves only this lambda when it fails; it guards
  // the claims[0] reads below.
  const auto check = [&](const MemoryRecall& found) {
    ASSERT_EQ(found.claims.size(), 1u);
    EXPECT_EQ(found.claims[0].id, id);
    EXPECT_EQ(found.claims[0].proposal, proposal);
    EXPECT_EQ(found.claims[0].proposal.sources[0].stable_id, "b1");
    EXPECT_EQ(found.claims[0].proposal.sources[0].session_id, history.recording("budget").id);
    EXPECT_EQ(found.coverage, "partial");
  };
  check(recall());
  history.reopen();
  check(recall());

  {
    auto db = history.store().connection().value();
    auto erase = db->prepare("DELETE FROM sessions WHERE id=?1").value();
    (void)erase.bind(1, history.recording("budget").id);
    // The deletion must have run, or the checks below would fail for the wrong reason.
    ASSERT_TRUE(erase.execute());
  }
  EXPECT_TRUE(recall().claims.empty());
  // Empty tables show that the rows are gone and not merely filtered out by recall.
  EXPECT_EQ(count(history, "SELECT COUNT(*) FROM memory_claims"), 0);
  EXPECT_EQ(count(history, "SELECT COUNT(*) FROM memory_sources"), 0);
}

}  // namespace
}  // namespace corvalune::memory
