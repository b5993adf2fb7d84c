// Retrieval on the kit's history: each route's passages as a case table, a branch's period applied to its
// evidence and to its nominated recordings (with the notices, and nothing of the question on standard
// error), briefing gathering spread over recordings, what one named speaker said, and the compaction of
// briefing candidates with a batch screen that drops, fails open, or fails.

#include <functional>
#include <gtest/gtest.h>

#include "base/environment.h"
#include "discover/retrieval/briefing_gathering.h"
#include "discover/retrieval/briefing_packets.h"
#include "discover/retrieval/query_retrieval.h"
#include "discover/retrieval_fixture.h"
#include "discover/retrieval/speaker_passages.h"
#include "store/sqlite.h"

namespace corvalune::discover {
namespace {

using testing::hit;

constexpr std::int64_t kMarch10 = 1741564800;  // 2025-03-10 00:00 UTC
// Ten days, 864000 seconds, after kMarch10. A window's end is the first moment outside it: the
// window from kMarch10 to kMarch20 is worded in the notices as 2025-03-10 to 2025-03-19.
constexpr std::int64_t kMarch20 = 1742428800;
constexpr std::int64_t kApril1 = 1743465600;
constexpr std::int64_t kMay1 = 1746057600;

// Records every drop and forgets the passage as qualification would.
struct DropLog {
  std::vector<std::pair<std::string, std::string>> dropped;  // (key, reason)
  // The returned callback holds a pointer to this log, so the log must outlive the call it is
  // passed to. It reports success after each drop, which lets the caller carry on with the next
  // key.
  DropPassage callback() {
    return [this](RunContext& run, std::uint64_t, const std::string& key, const DropReason& why) -> Result<void> {
      dropped.emplace_back(key, std::string(why.reason));
      // Once forgotten, the key no longer leads to a passage in the run. The tests therefore
      // compare dropped keys and reasons from the log, not from the run's evidence.
      run.evidence.forget(key);
      return ok();
    };
  }
};

// Googletest builds a new fixture for each test, so scripted searches, word counts and stored rows
// never leak from one test to another. Within one test they are shared by every run that start()
// makes.
class RetrievalRoutes : public ::testing::Test, public fixture::RetrievalHistory {
 protected:
  RunContext start(std::string_view question = "What happened?") {
    RunContext run = history().new_run(question);
    run.question = std::string(question);
    return run;
  }
  // Admits one passage made of the named rows and returns its evidence key. The result has two
  // layers, an error or a possibly absent key. Either failure is recorded, and an empty string
  // comes back so that the test can go on without reading a missing value.
  std::string admit(RunContext& run, std::string_view recording, std::vector<std::string> rows,
                    FoundBy found_by = FoundBy::direct, float score = 1.0f) {
    auto key = EvidenceIndex::admit(run, history().passage(recording, std::move(rows), found_by, std::nullopt, score));
    EXPECT_TRUE(key && *key);
    return key && *key ? **key : std::string();
  }
};

TEST_F(RetrievalRoutes, EachRouteReturnsItsPassages) {
  struct Case {
    std::string_view route;
    std::function<Result<std::vector<std::string>>(RunContext&)> retrieve;
    std::vector<std::string> expected;
  };
  // With a limit of 3, the two queries take turns: budget gives b1, launch gives l1, then budget
  // gives k3. The limit is reached there, so x1 and x2 stay out although both were found.
  worker().on_search("budget", {hit("chunk-b1", 0.9f), hit("chunk-k3", 0.8f), hit("chunk-x2", 0.7f)});
  worker().on_search("launch", {hit("chunk-l1", 0.9f), hit("chunk-x1", 0.8f)});
  // Words not listed here count 0 in transcript search. These four make up the search text
  // scripted on the next line, whose hit puts m3 ahead of m1 and m2 in the scope briefing case.
  spoken({"cold", "soups", "salads", "summer"});
  worker().on_search("cold soups salads summer", {hit("chunk-m3")});
  const std::vector<Case> cases{
      {"queries in turn",
       [](RunContext& run) {
         const std::vector<std::string> queries{"budget", "launch"};
         return interleave_query_passages(run, queries, PassageSearch{}, 3);
       },
       {"budget:b1", "launch-moved:l1", "kickoff:k3"}},
      {"scope top-up",
       [this](RunContext& run) {
         // The scope alone supplies the rows here: no key is held beforehand, and the top-up runs
         // through the hiring meeting in row order until it has three.
         run.scope = RecordingScope{RecordingScope::Kind::about, {id("hiring")}};
         return fill_from_scope(run, {}, 3);
       },
       {"hiring:h1", "hiring:h2", "hiring:h3"}},
      {"nominated by title",
       [](RunContext& run) { return nominate_entity_passages(run, "How did volunteer hiring go?", {}, {}, 2, false, false); },
       {"hiring:h1", "hiring:h2"}},
      {"nominated by entity words",
       [](RunContext& run) {
         // The question is empty, so the extra word is the sole lead. It brings one passage from
         // each of two recordings, which together fill the limit of 2.
         const std::vector<std::string> extras{"Malik"};
         return nominate_entity_passages(run, "", extras, {}, 2, true, false);
       },
       {"russian:r2", "empty-title:e1"}},
      {"scope briefing, summary lines first",
       [this](RunContext& run) {
         run.scope = RecordingScope{RecordingScope::Kind::about, {id("summer")}};
         return scope_briefing_passages(run);
       },
       {"summer:m3", "summer:m1", "summer:m2"}},
      {"speaker bound",
       [this](RunContext& run) {
         // The anchor is stored under the branch's index, so this branch must be number 0. The
         // passages returned are not limited to the rows held: finance is held by f2 alone, yet f1
         // and the pair f2,f3 both come back.
         run.branches.push_back(fixture::make_branch("What Tomás said"));
         run.contracts.speaker_anchors[0] = "Tomás";
         const std::vector<std::string> keys{admit(run, "budget", {"b1"}), admit(run, "finance", {"f2"})};
         return speaker_bound_passages(run, 0, keys, "What did Tomás say about the budget?");
       },
       {"budget:b1,b2", "finance:f1", "finance:f2,f3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    // A new run for each case keeps the scope, branches and evidence set by one route away from
    // the next.
    RunContext run = start();
    auto keys = c.retrieve(run);
    ASSERT_TRUE(keys) << keys.error();
    // Comparing recordings and rows instead of keys keeps the table independent of the order in
    // which a route numbers its evidence.
    EXPECT_EQ(describe(run, *keys), c.expected);
  }
}

TEST_F(RetrievalRoutes, CancelledAndRestrictedRuns) {
  RunContext run = start();
  const std::vector<std::string> queries{"budget"};
  worker().on_search("budget", {hit("chunk-b1")});
  run.cancel_flag->store(true);
  // Cancelling is not an error: although a hit is scripted for this query, the result is an empty
  // list. The caller has to look at the cancel flag to tell this from a search that found nothing.
  EXPECT_EQ(interleave_query_passages(run, queries, PassageSearch{}, 3), Result<std::vector<std::string>>{});
  // Cleared so that the results below come from the scope and from the worker, not from the
  // cancelled run.
  run.cancel_flag->store(false);
  run.scope = RecordingScope{RecordingScope::Kind::selected, {id("budget")}};
  const std::vector<std::string> held{"E7"};
  // A selected scope closes the run to other recordings. The words would nominate the hiring
  // meeting and the limit of 3 leaves room for two more, yet the held keys come back as they were.
  // E7 was never admitted in this run, so held keys pass through without needing a passage.
  EXPECT_EQ(nominate_entity_passages(run, "volunteer hiring", {}, held, 3, false, false),
            Result<std::vector<std::string>>(held));
  worker().fail_search("launch", "transcript search worker is not running");
  const std::vector<std::string> failing{"launch"};
  // A failed search comes back as an error with the worker's own text, unlike the empty list of a
  // cancelled run.
  EXPECT_EQ(interleave_query_passages(run, failing, PassageSearch{}, 3),
            Result<std::vector<std::string>>(fail(uncoded, "transcript search worker is not running")));
}

TEST_F(RetrievalRoutes, SpeakerBoundReadKeepsOnlyThatSpeakersRows) {
  RunContext run = start();
  run.branches.push_back(fixture::make_branch("What Priya said"));
  run.contracts.speaker_anchors[0] = "Priya Shah";  // the anchor's first name is the stored speaker
  // One row is held from each of three meetings, and it need not be the speaker's own: b2 is there
  // as the line before her b3.
  const std::vector<std::string> keys{admit(run, "kickoff", {"k1"}), admit(run, "budget", {"b2"}),
                                      admit(run, "tasting", {"t3"})};
  auto bound = speaker_bound_passages(run, 0, keys, "What did Priya Shah say?");
  ASSERT_TRUE(bound) << bound.error();
  for (const auto* entry : run.evidence_by_keys(*bound)) {
    // A bound passage ends on the speaker's own row. A row before it, such as k1 before k2, is
    // there as the context she was answering.
    EXPECT_EQ(entry->passage.rows.back().speaker, "Priya");
    EXPECT_TRUE(entry->passage.chunk_id.starts_with("speaker:"));
  }
  EXPECT_EQ(describe(run, *bound), (std::vector<std::string>{"kickoff:k1,k2", "kickoff:k3,k4", "budget:b1",
                                                             "budget:b2,b3", "tasting:t1,t2"}));
  // Without an anchor, or for a numbered speaker label, nothing changes.
  EXPECT_EQ(speaker_bound_passages(run, 1, keys, "x"), Result<std::vector<std::string>>(keys));
  // Names are compared without regard to case, and a stored first name matches an anchor that also
  // has a surname.
  EXPECT_TRUE(speaker_matches_anchor("Priya", "priya shah"));
  // The name has to match as a whole word. Priyanka merely begins with Priya, and a prefix test
  // would mix up two people.
  EXPECT_FALSE(speaker_matches_anchor("Priyanka", "Priya"));
}

TEST_F(RetrievalRoutes, BranchPeriodDropsEvidenceOutsideIt) {
  struct Case {
    std::string_view name;
    BranchTimeframe timeframe;
    bool switch_on;
    std::vector<std::string> kept;  // by recording key; "?" for the key without a passage
    std::size_t drops;
    std::optional<std::string> notice;
  };
  // Four keys go into each case, three with a passage and one without. In the March window the
  // kickoff is dropped and logged, while the key without a passage disappears without counting as
  // a drop, so drops is 1 and not 2. With the period emptied, a notice is written for the window
  // with an end date but not for the open one. With the switch off, all four keys come back
  // untouched.
  const std::vector<Case> cases{
      {"inside March 10–19", BranchTimeframe::window(kMarch10, kMarch20), true, {"budget", "launch-retro"}, 1, {}},
      {"April, bounded", BranchTimeframe::window(kApril1, kMay1), true, {}, 3,
       "No recording between 2025-04-01 and 2025-04-30 covers this subject."},
      {"since April, open", BranchTimeframe::window(kApril1, kOpenEnd), true, {}, 3, {}},
      {"switch off", BranchTimeframe::window(kApril1, kMay1), false, {"kickoff", "budget", "launch-retro", "?"}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunContext run = start();
    base::Environment environment;
    if (!c.switch_on) environment.set("CORVALUNE_DISCOVER_TIMEFRAME", "off");
    run.switches = Switches(environment);
    run.contracts.branch_timeframes[0] = c.timeframe;
    // E99 was never admitted, so it has no recording whose date could be compared with the period.
    std::vector<std::string> keys{admit(run, "kickoff", {"k2"}), admit(run, "budget", {"b1"}),
                                  admit(run, "launch-retro", {"x1"}), "E99"};
    DropLog log;
    auto kept = enforce_branch_timeframe(run, 0, keys, log.callback());
    ASSERT_TRUE(kept) << kept.error();
    std::vector<std::string> recordings;
    for (const auto& key : *kept) {
      // Keys are looked up one at a time because a key without a passage gives no entry. A single
      // lookup of the whole list would lose the place of E99 instead of showing it as a question
      // mark.
      const auto entries = run.evidence_by_keys(std::vector<std::string>{key});
      recordings.push_back(entries.empty() ? "?" : key_of(entries.front()->passage.recording_id));
    }
    EXPECT_EQ(recordings, c.kept);
    EXPECT_EQ(log.dropped.size(), c.drops);
    for (const auto& drop : log.dropped) EXPECT_EQ(drop.second, "outside the question's timeframe");
    if (c.notice) {
      EXPECT_EQ(run.scope_notices.at(0), *c.notice);
    } else {
      EXPECT_FALSE(run.scope_notices.contains(0));
    }
  }
}

TEST_F(RetrievalRoutes, NominatedRecordingsNarrowToThePeriodNewestFirst) {
  RunContext run = start("What was the budget between March 10 and 19?");
  run.branches.push_back(fixture::make_branch("Budget talk in mid March"));
  run.contracts.branch_timeframes[0] = BranchTimeframe::window(kMarch10, kMarch20);
  // The nominations are deliberately not in date order, with budget ahead of launch-retro. The
  // result has the later launch-retro first, so the order comes from the recordings' dates and not
  // from this list.
  const std::vector<std::int64_t> nominated{id("kickoff"), id("budget"), id("launch-retro"), id("summer"),
                                            id("finance")};
  ::testing::internal::CaptureStderr();
  auto inside = timeframe_notice(run, 0, nominated);
  // Collected before the first assertion, since a failing ASSERT_TRUE leaves the test at once and
  // would leave standard error captured.
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(inside) << inside.error();
  EXPECT_EQ(*inside, (std::vector<std::int64_t>{id("launch-retro"), id("budget")}));
  // The two counts add up to the five nominated recordings. As long as something lies inside the
  // period, the branch gets this coverage note and no scope notice.
  EXPECT_EQ(run.coverage_notes.at(0),
            "The question limits the time, so this branch read only the 2 recordings between 2025-03-10 and "
            "2025-03-19. 3 outside that were not read. Say what the answer covers rather than implying it covers "
            "everything.");
  EXPECT_FALSE(run.scope_notices.contains(0));
  // The diagnostic names the branch by its quoted label, as the other branch lines do.
  EXPECT_EQ(diagnostics,
            "[corvalune] Discover branch \"Budget talk in mid March\": the question limits the time to between "
            "2025-03-10 and 2025-03-19; 2 recordings read, 3 outside it left unread\n");

  // The same run and nominations with a period that none of them falls in: the list is empty and
  // the branch now gets the scope notice instead.
  run.contracts.branch_timeframes[0] = BranchTimeframe::window(kApril1, kMay1);
  ::testing::internal::CaptureStderr();
  auto none = timeframe_notice(run, 0, nominated);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(run.scope_notices.at(0), "No recording between 2025-04-01 and 2025-04-30 covers this subject.");
}

TEST_F(RetrievalRoutes, EntityCandidatesOfABriefingBranch) {
  RunContext run = start();
  run.branches.push_back(fixture::make_branch("Green Valley", {"Green Valley"}, true));
  run.branch_claim_acts[0] = ClaimAct::entity_description;
  // A search hit in a recording whose transcript names Green Valley, one that does not, a similar one.
  const std::vector<std::string> keys{admit(run, "kickoff", {"k1"}), admit(run, "supplier", {"s3"}),
                                      admit(run, "summer", {"m1"}, FoundBy::similar)};
  auto candidates = entity_candidates(run, 0, keys, 6);
  ASSERT_TRUE(candidates) << candidates.error();
  EXPECT_EQ(*candidates, std::vector<std::int64_t>{id("supplier")});

  // Queries without content words nominate the recordings of every search hit, never a similar one.
  run.branches[0].queries = {"x"};
  EXPECT_EQ(entity_candidates(run, 0, keys, 6),
            (Result<std::vector<std::int64_t>>(std::vector<std::int64_t>{id("kickoff"), id("supplier")})));
  // The claim act decides whether candidates are nominated at all. With the same keys and queries
  // as before, this act gives an empty list, not an error.
  run.branch_claim_acts[0] = ClaimAct::decision_or_agreement;
  EXPECT_EQ(entity_candidates(run, 0, keys, 6), Result<std::vector<std::int64_t>>{});
}

TEST_F(RetrievalRoutes, GatheringSpreadsTheBudgetOverRecordings) {
  RunContext run = start();
  // Hiring is listed twice but counts as one recording, so it gets two passages, not four. The
  // budget of 6 is used up by 2 + 2 + 2.
  auto keys = gather_briefing_passages(run, std::vector<std::int64_t>{id("hiring"), id("kickoff"), id("hiring"),
                                                                      id("budget"), id("finance")},
                                       6, {});
  ASSERT_TRUE(keys) << keys.error();
  // Four recordings, two each in id order: the sixth key fills the budget before the finance review.
  EXPECT_EQ(describe(run, *keys), (std::vector<std::string>{"kickoff:k2", "kickoff:k4", "budget:b1", "budget:b2",
                                                            "hiring:h1", "hiring:h2"}));
  // Passages read this way are marked as found by recording, and their chunk id is built from the
  // recording id and the first row's stable id. Compaction relies on the mark, since it does not
  // send such passages to the batch screen.
  for (const auto* entry : run.evidence_by_keys(*keys)) {
    EXPECT_EQ(entry->passage.match_kind, FoundBy::recording);
    EXPECT_EQ(entry->passage.chunk_id,
              "recording:" + std::to_string(entry->passage.recording_id) + ":" + entry->passage.rows[0].stable_id);
  }
  // This run has no branches, so index 0 is out of range. The answer is an empty list.
  EXPECT_EQ(branch_search_terms(run, 0), std::vector<std::string>{});
}

TEST_F(RetrievalRoutes, GatheringChoosesEachSummaryLinesSearchWordsFromOneCountRequest) {
  // Counts that decide each line's search words: the rarer words of a line are searched, so a count
  // read for the wrong word would search other words and find nothing.
  for (const auto& [word, count] : std::vector<std::pair<std::string, std::uint64_t>>{
           {"spring", 5}, {"menu", 4}, {"launch", 2}, {"planned", 3}, {"march", 1}, {"3rd", 1},
           {"budget", 6}, {"set", 7}, {"40k", 1}, {"raised", 1}, {"52k", 2}})
    worker().set_count(word, count);
  // The scripted search text has to match exactly. Its words are not sorted by count: launch (2)
  // and planned (3) stand before march (1), so counts choose the words but do not order them.
  worker().on_search("launch planned march 3rd", {hit("chunk-k2")});
  worker().on_search("budget set 40k", {hit("chunk-k3")});
  worker().on_search("budget raised 52k", {hit("chunk-b1")});
  RunContext run = start();
  auto keys = gather_briefing_passages(run, std::vector<std::int64_t>{id("kickoff"), id("budget")}, 4, {});
  ASSERT_TRUE(keys) << keys.error();
  // The k3 shows that the scripted searches took effect: without them, the gathering test above
  // reads k2 and k4 from the kickoff. The budget meeting has one scripted hit, b1, and b2 fills
  // its second place.
  EXPECT_EQ(describe(run, *keys), (std::vector<std::string>{"kickoff:k2", "kickoff:k3", "budget:b1", "budget:b2"}));
  // One request carries the words of both recordings. Asking per line or per recording would give
  // the same passages but raise this number.
  EXPECT_EQ(worker().requests_of(testing::ScriptedWorker::Kind::count_words).size(), 1u);
}

TEST_F(RetrievalRoutes, PacketsReuseCoveringPassagesAndStopAtTheLimit) {
  RunContext run = start();
  const std::string whole = admit(run, "hiring", {});  // every row of the hiring meeting
  const RecordingScope hiring{RecordingScope::Kind::selected, {id("hiring")}};
  // The whole-meeting passage already covers each row that would be read, so its key is returned
  // alone although the limit is 3. Nothing new is admitted, and the entry count below stays at 1.
  auto reused = admit_branch_passages(run, hiring, {}, 3);
  ASSERT_TRUE(reused) << reused.error();
  EXPECT_EQ(*reused, std::vector<std::string>{whole});
  EXPECT_EQ(run.evidence.entries().size(), 1u);
  const std::vector<std::string> full{"E7", "E8"};
  // Held keys count towards the limit. With two held and a limit of 2 the list is returned as it
  // came, and hiring is not read.
  EXPECT_EQ(admit_branch_passages(run, hiring, full, 2), Result<std::vector<std::string>>(full));

  RecordingRows group{history().recording("kickoff").rows, "Spring menu kickoff", id("kickoff"), 1741002000, 0.5f};
  // The uneven spacing must not count as words. The row has four, okay, so, we and agreed, which
  // is why word_end is 4 further down.
  group.rows[0].text = "  okay   so we  agreed ";
  std::vector<std::string> keys{whole};
  ASSERT_TRUE(recording_passage_packet(run, group, keys, 3));
  // The key held beforehand counts towards the limit of 3, which leaves room for two rows of the
  // kickoff, k1 and k2. New keys are added after the held one.
  ASSERT_EQ(keys.size(), 3u);
  const auto entries = run.evidence_by_keys(std::vector<std::string>{keys[1], keys[2]});
  EXPECT_EQ(entries[0]->passage.chunk_id, "recording:" + std::to_string(id("kickoff")) + ":k1");
  EXPECT_EQ(entries[0]->passage.rows[0].word_end, 4);
  EXPECT_EQ(entries[1]->passage.chunk_id, "recording:" + std::to_string(id("kickoff")) + ":k2");
}

class Compaction : public RetrievalRoutes {
 protected:
  // Seven one-row candidates: four of the kickoff, three of the budget check-in.
  std::vector<std::string> seven(RunContext& run, FoundBy budget_found_by = FoundBy::recording) {
    std::vector<std::string> keys;
    // The order of admission fixes the keys in a new run: k1 to k4 become E1 to E4, and b1 to b3
    // become E5 to E7. The batch screen cases below name E5 directly, so a change of order here
    // would make them drop another row.
    for (const char* row : {"k1", "k2", "k3", "k4"}) keys.push_back(admit(run, "kickoff", {row}, FoundBy::recording));
    for (const char* row : {"b1", "b2", "b3"}) keys.push_back(admit(run, "budget", {row}, budget_found_by));
    return keys;
  }
  RunContext briefing_run() {
    RunContext run = start();
    run.branches.push_back(fixture::make_branch("Overview", {}, true));
    run.branch_claim_acts[0] = ClaimAct::status_or_report;
    return run;
  }
};

TEST_F(Compaction, CutsToSixSharedBetweenRecordings) {
  RunContext run = briefing_run();
  const auto keys = seven(run);
  std::vector<std::string> screened_keys;
  DropLog log;
  // Stands in for the screening stage and notes which keys it was asked about. The set it returns
  // holds the keys to drop, so an empty set keeps them all.
  const ScreenBatch screen = [&](RunContext&, std::span<const std::string> asked, std::string_view,
                                 const std::optional<std::string>&, std::string_view) -> Result<std::set<std::string>> {
    screened_keys.assign(asked.begin(), asked.end());
    return std::set<std::string>{};
  };
  auto kept = compact_briefing_candidates(run, 0, keys, "Overview", std::nullopt, {}, screen, log.callback());
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_TRUE(screened_keys.empty());  // every candidate was read from its recording
  // By substance (words), three per recording: the kickoff's shortest line is cut.
  EXPECT_EQ(describe(run, *kept), (std::vector<std::string>{"kickoff:k2", "budget:b1", "budget:b2", "kickoff:k4",
                                                            "kickoff:k3", "budget:b3"}));
  ASSERT_EQ(log.dropped.size(), 1u);
  // The first key is k1. A cut passage is reported through the drop callback with its reason, just
  // like a screened one.
  EXPECT_EQ(log.dropped[0], (std::pair<std::string, std::string>{keys[0], "compaction cut to the branch budget"}));
}

TEST_F(Compaction, BatchScreenDropsFailsOpenOrFails) {
  struct Case {
    std::string_view name;
    Result<std::set<std::string>> screen_result;
    std::size_t kept;
    std::vector<std::string> reasons;
  };
  // Seven candidates meet a budget of six. If the screen removes E5, six are left and no cut
  // follows. If it removes nothing, the cut takes one, so the size is again 6 and the reason tells
  // the two apart. An error from the screen ends the compaction with no list at all.
  const std::vector<Case> cases{
      {"drops one", std::set<std::string>{"E5"}, 6, {"compaction screened as off-subject"}},
      {"its stage failed: nothing screened", std::set<std::string>{}, 6, {"compaction cut to the branch budget"}},
      {"its own error", fail(uncoded, "screen the batch: database is locked"), 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunContext run = briefing_run();
    // Marking the budget rows as direct hits makes them the part that needs screening. The kickoff
    // rows keep their recording mark and are not sent.
    const auto keys = seven(run, FoundBy::direct);
    std::vector<std::string> asked;
    const ScreenBatch screen = [&](RunContext&, std::span<const std::string> batch, std::string_view,
                                   const std::optional<std::string>&, std::string_view mode) {
      EXPECT_EQ(mode, "exhaustive");
      asked.assign(batch.begin(), batch.end());
      return c.screen_result;
    };
    DropLog log;
    auto kept = compact_briefing_candidates(run, 0, keys, "Overview", std::nullopt, {}, screen, log.callback());
    EXPECT_EQ(asked, (std::vector<std::string>{keys[4], keys[5], keys[6]}));
    if (!c.screen_result) {
      EXPECT_EQ(kept, Result<std::vector<std::string>>(fail(uncoded, "screen the batch: database is locked")));
      // A failed result holds no list, so the size and reasons below have nothing to check.
      continue;
    }
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept->size(), c.kept);
    std::vector<std::string> reasons;
    for (const auto& drop : log.dropped) reasons.push_back(drop.second);
    EXPECT_EQ(reasons, c.reasons);
  }
}

TEST_F(Compaction, OverviewDropsShortSpeakerOnlyPassages) {
  RunContext run = start();
  run.branches.push_back(fixture::make_branch("Overview", {}, true));
  run.branch_claim_acts[0] = ClaimAct::overview_or_summary;
  // The text is replaced before admission because the evidence keeps the passage as it is
  // admitted. Unlike admit(), a failure is not recorded here and shows as an empty key in the
  // comparisons below.
  auto with_text = [&](std::string_view recording, std::string row, std::string text) {
    auto passage = history().passage(recording, {row});
    passage.rows[0].text = std::move(text);
    auto key = EvidenceIndex::admit(run, std::move(passage));
    return key && *key ? **key : std::string();
  };
  // The first two texts have two words each, so length alone does not decide. The second stays
  // because it contains a word from the list below, which is matched without regard to case.
  const std::vector<std::string> keys{with_text("launch-moved", "l2", "Yes, sure."),
                                      with_text("tasting", "t1", "Zhenya agrees."),
                                      admit(run, "russian", {"r1"})};
  const std::vector<std::string> words{"zhenya"};
  DropLog log;
  // No screen is passed, so the drop has to come from the compaction's own rule for short
  // passages. Three candidates are also well under the budget of six.
  auto kept = compact_briefing_candidates(run, 0, keys, "Overview", std::nullopt, words, {}, log.callback());
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(*kept, (std::vector<std::string>{keys[1], keys[2]}));
  EXPECT_EQ(log.dropped, (std::vector<std::pair<std::string, std::string>>{
                             {keys[0], "too short to state a discussion point"}}));
}

TEST(BriefingPackets, SegmentsAndSubstanceRanks) {
  // The heading, the empty line and the line of spaces give no segment, and the carriage return
  // does not produce one either. What remains is the bullet line.
  const auto segments = passage_segments("# Summary\r\n\n- Budget raised to 52k\n   \n");
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_NE(segments[0].find("Budget raised to 52k"), std::string::npos);
  // E3 and E4 differ in their last number alone, and the smaller one, -950, goes first. E1 has the
  // largest third value, 24, and still ends last, so that number does not decide the order by
  // itself.
  std::vector<BriefingRank> ranks{{"E1", 1, 24, false, 0, -900}, {"E2", 1, 3, true, 2, -100},
                                  {"E3", 2, 10, true, 0, -200}, {"E4", 2, 10, true, 0, -950}};
  sort_briefing_ranks(ranks);
  std::vector<std::string> order;
  for (const auto& rank : ranks) order.push_back(rank.key);
  EXPECT_EQ(order, (std::vector<std::string>{"E4", "E3", "E2", "E1"}));
}

}  // namespace
}  // namespace corvalune::discover
