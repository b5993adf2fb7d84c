// Briefings over several recordings: the turn map on the kit's history (candidates, the model's choice,
// passages with their context turn, the branch outcome, a diagnostic line with counts only), its small
// helpers, and the thread reduction's strict reading of its reply.

#include <filesystem>

#include <gtest/gtest.h>

#include "discover/answer/answer_facts.h"
#include "discover/answer/briefing_map.h"
#include "discover/answer/briefing_threads.h"
#include "discover/run/run_context.h"
#include "store/sqlite.h"
#include "store/store_handle.h"
#include "support/discover_kit.h"
#include "support/golden.h"

namespace corvalune::discover {
namespace {

using testing::DiscoverHistory;
using testing::ScriptedStageModel;

// The briefing code is checked at three levels: small text and ordering helpers, the reduction of
// findings into threads, and the map that picks turns from recordings. Reduction and map run
// against a scripted model, so replies are queued before the call and results are read from the
// run's answer, exhaustive and contracts state. Requests sent to the model are compared with
// golden texts in this directory, while diagnostics are captured from stderr around the one call
// under test. The map saves through a function passed in, which lets tests record or fail the
// save.
const std::filesystem::path kBriefingGolden = std::filesystem::path(CORVALUNE_DISCOVER_GOLDEN_DIR) / "answer";

TEST(BriefingHelpers, SpreadChunksAndSummaryCitations) {
  // The order is that of counting with the bits reversed over the next power of two, leaving out
  // indexes past the end. For 5 that is 0, 4, 2, 6, 1, 5, 3, 7 without 6, 5 and 7. Any prefix is
  // therefore spread over the whole range.
  EXPECT_EQ(spread_order(0), std::vector<std::size_t>{});
  EXPECT_EQ(spread_order(1), std::vector<std::size_t>{0});
  EXPECT_EQ(spread_order(5), (std::vector<std::size_t>{0, 4, 2, 1, 3}));
  EXPECT_EQ(spread_order(10), (std::vector<std::size_t>{0, 8, 4, 2, 6, 1, 9, 5, 3, 7}));

  std::string long_sentence;
  // Each word is followed by a space, so the full stop added below stands apart and counts as a
  // word of its own.
  for (int i = 0; i < 40; ++i) long_sentence += "w" + std::to_string(i) + " ";
  const auto chunks = turn_chunks("Short one. " + long_sentence + ". Tail here.");
  // The long sentence (41 words with its full stop) becomes two windows, the second from word 24.
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(chunks[0], "Short one.");
  // The first window holds 32 words, w0 to w31. The next starts 24 words on, so w24 to w31 appear
  // in both and a point near the cut is not lost.
  EXPECT_TRUE(chunks[1].starts_with("w0 ") && chunks[1].ends_with(" w31"));
  EXPECT_TRUE(chunks[2].starts_with("w24 ") && chunks[2].ends_with(" w39 .")) << chunks[2];
  EXPECT_EQ(chunks[3], "Tail here.");

  // Commas and semicolons separate citations, and a sign is accepted, so "#+7;#7" gives 7 once.
  // Trailing text, a missing number, an unclosed bracket or a value too large for 64 bits gives no
  // time at all.
  struct Case {
    std::string_view summary;
    std::set<std::int64_t> times;
  };
  const Case cases[] = {
      {"- Launch moved [#12, #15]", {12, 15}},   {"- Point [#12 plain] and [#]", {}},
      {"- Point [#-4][#+7;#7]", {-4, 7}},        {"- Unclosed [#12", {}},
      {"- Too big [#99999999999999999999]", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(summary_cited_times(c.summary), c.times) << c.summary;
}

TEST(BriefingThreads, RepliesAreReadStrictly) {
  // No threads at all is a result of its own, different from an empty list: it means the earlier
  // threads were cleared. Findings are numbered from F1 in replies and from 0 in the stored
  // threads.
  struct Case {
    std::size_t findings;
    std::string reply;
    std::optional<std::vector<BriefingThread>> threads;
  };
  // One thread holding all findings separates nothing, so the threads are cleared. In the second
  // case F2 stays with the first thread that claimed it and the unclaimed F4 goes to a thread
  // without a name. In the third, " f2 " is read as F2 and the other entries of that list add
  // nothing. In the last, eight threads become six, with F6, F7 and F8 gathered under "t6".
  const Case cases[] = {
      {4, R"({"threads":[{"name":"all","findings":["F1","F2","F3","F4"]}]})", std::nullopt},
      {4, R"({"threads":[{"name":"a","findings":["F1","F2"]},{"name":"b","findings":["F2","F3"]}]})",
       std::vector<BriefingThread>{{"a", {0, 1}}, {"b", {2}}, {"", {3}}}},
      {4,
       R"({"threads":[{"name":"a","findings":[" f2 ","F+2","F2","F0","F-2","F 2","2","F5"]},)"
       R"({"name":"  second   thread ","findings":["F4","F1","F3"]}]})",
       std::vector<BriefingThread>{{"a", {1}}, {"second thread", {0, 2, 3}}}},
      {8,
       R"({"threads":[{"name":"t1","findings":["F1"]},{"name":"t2","findings":["F2"]},{"name":"t3","findings":["F3"]},)"
       R"({"name":"t4","findings":["F4"]},{"name":"t5","findings":["F5"]},{"name":"t6","findings":["F6"]},)"
       R"({"name":"t7","findings":["F7"]},{"name":"t8","findings":["F8"]}]})",
       std::vector<BriefingThread>{
           {"t1", {0}}, {"t2", {1}}, {"t3", {2}}, {"t4", {3}}, {"t5", {4}}, {"t6", {5, 6, 7}}}},
  };
  for (const auto& c : cases) {
    DiscoverHistory history;
    RunContext run = history.new_run("What did we discuss with Priya?");
    // An old thread is put in place first, so a cleared result can be told from one that was never
    // written.
    run.answer.briefing_threads = std::vector<BriefingThread>{{"old", {0}}};
    auto model = std::make_shared<ScriptedStageModel>();
    testing::attach(run, model);
    model->reply("reduce-threads", c.reply);
    std::vector<MemberRow> rows;
    for (std::size_t i = 0; i < c.findings; ++i) rows.push_back({"E1", "finding " + std::to_string(i)});
    reduce_threads(run, rows);
    EXPECT_EQ(run.answer.briefing_threads, c.threads) << c.reply;
  }

  // An unreadable reply (no `threads`) leaves the earlier threads.
  DiscoverHistory history;
  RunContext run = history.new_run("What did we discuss with Priya?");
  // Two threads are used so that a rewrite of any kind would show.
  const std::vector<BriefingThread> earlier = {{"old", {0}}, {"older", {1}}};
  run.answer.briefing_threads = earlier;
  auto model = std::make_shared<ScriptedStageModel>();
  testing::attach(run, model);
  model->reply("reduce-threads", R"({"groups":[]})");
  reduce_threads(run, std::vector<MemberRow>(4, MemberRow{"E1", "x"}));
  EXPECT_EQ(run.answer.briefing_threads, earlier);
}

TEST(BriefingThreads, ReductionPromptMatchesGolden) {
  DiscoverHistory history;
  RunContext run = history.new_run("What did we discuss with Priya?");
  run.question = "What did we discuss with Priya?";
  run.evidence.restore({"E1", history.passage("budget", {"b1", "b2"})});
  run.evidence.restore({"E2", history.passage("untitled", {"u1"})});
  // The rows cover what the prompt has to lay out: a line break and quote marks inside a finding,
  // a key without a passage, and one key used by two findings.
  const std::vector<MemberRow> rows = {{"E1", "Prices went up. I can live with 52k"},
                                       {"E2", "Quick note to self:\n \"order\" more flour."},
                                       {"E9", "A finding without a passage"},
                                       {"E1", "Fine, no saffron."}};
  // Exchanges are looked up by evidence key together with the exact finding text, so only the
  // first E1 row has one and the last E1 row does not.
  run.answer.canonical_exchanges[{"E1", rows[0].text}] = {{"Priya", "Prices went up."},
                                                          {"Tomás", "I can live with  52k"}};
  auto model = std::make_shared<ScriptedStageModel>();
  testing::attach(run, model);
  // F3 is left out of the reply, which is why the diagnostic below counts a third, unnamed thread:
  // 2 + 1 + 1 makes the 4 findings.
  model->reply("reduce-threads",
               R"({"threads":[{"name":"budget","findings":["F1","F4"]},{"name":"x","findings":["F2"]}]})");
  ::testing::internal::CaptureStderr();
  reduce_threads(run, rows);
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  testing::expect_golden(kBriefingGolden / "reduce_threads.txt", model->describe_requests(),
                         "tests/discover/rebaseline_answer.sh");
  EXPECT_EQ(diagnostics,
            "[corvalune] Discover: reduced 4 findings into 3 threads: \"budget\" \u00d72, \"x\" \u00d71, "
            "\"\" \u00d71\n");
}

// The history is declared before the run because the constructor builds the run from it. Contracts
// and the saved list use branch index 0, the only branch.
struct MapFixture {
  DiscoverHistory history;
  RunContext run;
  std::shared_ptr<ScriptedStageModel> model = std::make_shared<ScriptedStageModel>();
  std::vector<std::uint64_t> saved;
  // This saver writes nothing to the store; it notes the index and reports success. It captures
  // this, so it is tied to the fixture object it was created in.
  BranchSaver saver = [this](RunContext&, std::uint64_t branch) -> Result<void> {
    saved.push_back(branch);
    return {};
  };

  MapFixture() : run(history.new_run("What did we discuss with Priya?")) {
    run.question = "What did we discuss with Priya?";
    // A fixed time keeps text that depends on it equal from one test run to the next.
    run.now = 1743100000;
    ResearchBranch branch;
    branch.label = "Discussions with Priya";
    branch.coverage_all = true;
    run.branches.push_back(branch);
    run.contracts.subject_anchors[0] = "Priya";
    testing::attach(run, model);
  }
  // The IDs come back in the order of the keys given, which need not be the order in which the map
  // numbers the recordings.
  std::vector<std::int64_t> ids(std::initializer_list<std::string_view> keys) const {
    std::vector<std::int64_t> out;
    for (auto key : keys) out.push_back(history.recording(key).id);
    return out;
  }
};

TEST(BriefingMap, ChoosesTurnsAndRecordsFindings) {
  MapFixture f;
  {
    auto db = f.history.store().connection();
    ASSERT_TRUE(db);
    // The summary cites a time in the form summary_cited_times reads. It is written before the map
    // runs so that the kickoff carries it.
    auto update = (*db)->prepare("UPDATE sessions SET summary = '- Launch planned [#4000]' WHERE id = ?1");
    ASSERT_TRUE(update);
    ASSERT_TRUE(update->bind_all(f.history.recording("kickoff").id));
    ASSERT_TRUE(update->execute());
  }
  // R1 launch change (T1), R2 budget check-in (T2–T4), R3 kickoff (T5–T8): a lower-case ID under the
  // wrong recording still goes to its own, a third choice for one recording is dropped.
  f.model->reply("qualify-map-overview",
                 R"({"recordings":[{"id":"R1","turns":["T1","t6"]},{"id":"R2","turns":[" T3 ","T2","T4"]},)"
                 R"({"id":"R3","turns":["T99"]}]})");
  ::testing::internal::CaptureStderr();
  // The recordings are passed with the kickoff first, yet it is R3 in the prompt, so the order of
  // this list does not decide the numbering.
  const auto keys = map_briefing_turns(f.run, 0, f.ids({"kickoff", "budget", "launch-moved"}), f.saver);
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(keys) << keys.error();
  testing::expect_golden(kBriefingGolden / "briefing_map.txt", f.model->describe_requests(),
                         "tests/discover/rebaseline_answer.sh");

  const auto& branch = f.run.branches[0];
  EXPECT_EQ(branch.status, BranchStatus::supported);
  EXPECT_FALSE(branch.status_reason);
  EXPECT_EQ(branch.rounds, 1u);
  // The returned keys and those on the branch must be the same list, and the single saved index
  // below shows that the branch was saved once.
  EXPECT_EQ(*keys, branch.evidence_keys);
  EXPECT_EQ(f.saved, std::vector<std::uint64_t>{0});
  EXPECT_TRUE(f.run.answer.briefing_map_branches.contains(0));

  const auto& rows = f.run.exhaustive.member_rows.at(0);
  ASSERT_EQ(rows.size(), 4u);  // first choices of each recording, then the budget check-in's second
  // Four findings remain of the six turns named: T1, T3, T6 and T2. T4 is a third choice for its
  // recording and T99 does not exist.
  EXPECT_EQ(rows[0].text, "The oven repair slipped, so the launch moves to March 17th.");
  EXPECT_EQ(rows[1].text,
            "Prices went up, so the ingredient budget is now 52k instead of 40k. I can live with 52k "
            "if we drop the saffron dish.");
  EXPECT_EQ(rows[2].text,
            "Welcome everyone, this is the spring menu kickoff. We moved the launch to March 3rd. "
            "That gives the suppliers two weeks.");
  EXPECT_EQ(rows[3].text, "Prices went up, so the ingredient budget is now 52k instead of 40k.");
  // The finding text carries no names. The exchange stored under the same key and text gives each
  // sentence back to its speaker.
  const auto exchange = canonical_exchange_text(f.run, rows[1].evidence_key, rows[1].text);
  EXPECT_EQ(exchange,
            "Priya: \"Prices went up, so the ingredient budget is now 52k instead of 40k.\" Tomás: \"I can "
            "live with 52k if we drop the saffron dish.\"");
  bool exchange_chunk = false;
  for (const auto& entry : f.run.evidence.entries())
    exchange_chunk |= entry.passage.chunk_id.starts_with("exchange:");
  EXPECT_TRUE(exchange_chunk);
  // The branch has one verified quote for several findings, so they are joined with a separator.
  EXPECT_EQ(f.run.contracts.verified_quotes.at(0).find(" | ") != std::string::npos, true);

  // The branch by its quoted label, and of the meetings only counts: no title, speaker or quote.
  EXPECT_NE(diagnostics.find("[corvalune] Discover branch \"Discussions with Priya\": map-reduce mapped 3 of 3 "
                             "recordings in 1 passes; 4 findings from 3 recordings\n"),
            std::string::npos)
      << diagnostics;
  // These words occur in the recordings' titles, speakers and turns, so finding one would mean
  // meeting content had reached the log.
  for (std::string_view secret : {"oven", "Budget check-in", "Tomás", "saffron"})
    EXPECT_EQ(diagnostics.find(secret), std::string::npos) << diagnostics;
}

TEST(BriefingMap, OutcomeWhenNothingOrNotEverythingIsMapped) {
  {
    MapFixture f;  // no recordings: complete and empty
    const auto keys = map_briefing_turns(f.run, 0, {}, f.saver);
    ASSERT_TRUE(keys);
    EXPECT_EQ(f.run.branches[0].status, BranchStatus::missing);
    EXPECT_EQ(f.run.branches[0].status_reason,
              "The recordings this subject appears in held no substantive discussion point.");
    // With nothing left unread, the empty result is final, and it is reached without asking the
    // model.
    EXPECT_TRUE(f.run.exhaustive.definitively_empty.contains(0));
    EXPECT_TRUE(f.model->requests().empty());
  }
  {
    MapFixture f;  // a reply that is not JSON twice: the pass maps nothing, the branch is partial
    // Both the first call and its retry get prose, so the recording stays unread.
    f.model->reply("qualify-map-overview", "I would pick the second turn.");
    f.model->reply("qualify-map-overview-retry", "Still prose.");
    const auto keys = map_briefing_turns(f.run, 0, f.ids({"budget"}), f.saver);
    ASSERT_TRUE(keys);
    // The call itself succeeds with no keys. Partial, not missing, is the outcome because an
    // unread recording may still hold a discussion point.
    EXPECT_TRUE(keys->empty());
    EXPECT_EQ(f.run.branches[0].status, BranchStatus::partial);
    EXPECT_EQ(f.run.branches[0].status_reason,
              "Some of the recordings this subject appears in could not be read.");
    EXPECT_FALSE(f.run.exhaustive.definitively_empty.contains(0));
    // An unreadable reply is asked for once more and not again.
    EXPECT_EQ(f.model->labels(),
              (std::vector<std::string>{"qualify-map-overview", "qualify-map-overview-retry"}));
  }
  {
    MapFixture f;  // a failing save ends the map with its error
    // The map is given no recordings here, which shows that even the empty outcome is saved and
    // that its failure reaches the caller unchanged.
    const BranchSaver failing = [](RunContext&, std::uint64_t) -> Result<void> { return fail(uncoded, "disk full"); };
    const auto keys = map_briefing_turns(f.run, 0, {}, failing);
    ASSERT_FALSE(keys);
    EXPECT_EQ(keys.error().text(), "disk full");
  }
}

}  // namespace
}  // namespace corvalune::discover
