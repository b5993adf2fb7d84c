// Memory enrichment as the summaries start it: after every end-of-recording summary attempt, failed or
// not, and in the backlog's catch-up, which takes the most recently ended recording with windows left to
// read and moves on once a long recording's windows up to the passes' row limit are all recorded.

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "base/clock.h"
#include "memory_enrichment/enrich.h"
#include "store/enrichment_limits.h"
#include "store/enrichment_queue.h"
#include "summary/summary_fixture.h"

namespace corvalune::testing {
namespace {

using Reply = ScriptedModel::Reply;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

class EnrichmentAfterSummaries : public SummaryFixture {
 protected:
  // The summaries again, with enrichment: `enrich` when given, else the real passes.
  void with_enrichment(std::function<Result<std::uint64_t>(std::int64_t)> enrich = {}, bool search_ready = true) {
    summaries_->stop();
    summaries_.reset();
    if (!enrich) {
      enrich = [this](std::int64_t recording) -> Result<std::uint64_t> {
        const auto counts = TRY(memory_enrichment::enrich_recording(enrichment_, recording));
        return counts.windows_recorded();
      };
    }
    summaries_ = std::make_unique<summary::Summaries>(
        summary::Services{.shell = shell_ref_,
                          .store = store_slot_,
                          .language_model = bridge_slot_,
                          .capture_listening = [this] { return listening_.load(); },
                          .search_ready = [search_ready] { return search_ready; },
                          .enrich_recording = std::move(enrich)});
  }
  // Every window of both passes answered: no facts, no speech acts.
  void answer_every_window() {
    nlohmann::json none = nlohmann::json::object();
    for (int i = 1; i <= 30; ++i)
      none["S" + std::to_string(i)] = {{"starts", ""}, {"act", "none"}, {"responds_to", nlohmann::json::array()},
                                       {"replaces", nlohmann::json::array()}};
    model_->add(Reply{.stage = "memory-acts-", .text = none.dump()});
    model_->add(Reply{.stage = "memory-enrichment-", .text = R"({"facts":[]})"});
  }
  std::int64_t windows_of(std::int64_t recording, const std::string& pass) {
    return int_of("SELECT count(*) FROM memory_enrichment_windows WHERE pass='" + pass +
                  "' AND session_id=" + std::to_string(recording));
  }
  std::vector<std::string> enrichment_requests() {
    std::vector<std::string> ids;
    for (const auto& request : model_->requests())
      if (request.consumer == "memory-enrichment") ids.push_back(request.id.substr(0, request.id.rfind('-')));
    return ids;
  }

  // The recordings the enrichment asked the model about from request `from` on.
  std::set<std::int64_t> recordings_asked(std::size_t from = 0) {
    std::set<std::int64_t> asked;
    const auto requests = model_->requests();
    for (std::size_t i = from; i < requests.size(); ++i) {
      if (requests[i].consumer != "memory-enrichment") continue;
      // memory-enrichment-<recording>-… or memory-acts-<recording>-…
      const std::string& id = requests[i].id;
      const auto start = id.find('-', id.find('-') + 1) + 1;
      asked.insert(std::stoll(id.substr(start, id.find('-', start) - start)));
    }
    return asked;
  }

  memory_enrichment::Services enrichment_{.store = store_slot_, .language_model = bridge_slot_};
};

TEST_F(EnrichmentAfterSummaries, EveryEndOfRecordingRunIsFollowedByEnrichment) {
  base::Guarded<std::vector<std::int64_t>> enriched;
  with_enrichment([&](std::int64_t recording) -> Result<std::uint64_t> {
    enriched.with_locked([&](auto& ids) { ids.push_back(recording); });
    return fail(uncoded, "the model crashed");  // logged with the id only; nothing else follows
  });
  const auto short_one = add_recording(12);  // nothing to summarize: the run succeeds
  const std::int64_t gone = 424242;          // the run fails: the recording does not exist
  summaries_->start_recording_summary(short_one);
  summaries_->start_recording_summary(gone);
  ASSERT_TRUE(summaries_->wait_idle(std::chrono::seconds(20)));
  EXPECT_THAT(enriched.with_locked([](auto& ids) { return ids; }),
              UnorderedElementsAre(short_one, gone));
}

TEST_F(EnrichmentAfterSummaries, TheCatchUpMovesPastALongRecordingOnceItsReadableWindowsAreRecorded) {
  with_enrichment({}, /*search_ready=*/false);  // the summary phase waits; the catch-up does not
  answer_every_window();
  const auto older = add_recording(20);  // two rows: one window per pass
  const auto longer = add_recording(20);
  run_sql("UPDATE sessions SET ended_at = ended_at + 60 WHERE id=" + std::to_string(longer));
  // More rows than the passes read, and every window of both passes recorded but the last one.
  const std::int64_t rows = store::kEnrichmentRowLimit + 10;
  const std::int64_t readable = (store::kEnrichmentRowLimit + store::kEnrichmentWindowStride - 1) /
                                store::kEnrichmentWindowStride;
  run_sql(fmt::format(
      "INSERT INTO utterances(session_id, idx, stable_id, source, start_ms, end_ms, ts, speaker, text) "
      "WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < {1}) "
      "SELECT {0}, i, 'u' || i, 'system', i * 5000, i * 5000 + 4000, 0, 'Ann', 'Line ' || i FROM n",
      longer, rows - 1));
  run_sql(fmt::format(
      "INSERT INTO memory_enrichment_windows(session_id, pass, window_index, first_row, last_row, source_revision, "
      "protocol, outcome, attempts, facts, detail) "
      "WITH RECURSIVE w(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM w WHERE i < {1}) "
      "SELECT {0}, p.pass, i, i * 7, i * 7 + 8, 0, 'earlier run', 'complete', 1, 0, '' "
      "FROM w, (SELECT 'facts' AS pass UNION ALL SELECT 'acts') p",
      longer, readable - 2));

  listening_ = true;  // a recording being captured comes first
  summaries_->summarize_backlog();
  EXPECT_TRUE(model_->requests().empty());

  listening_ = false;
  summaries_->summarize_backlog();
  const std::string last = std::to_string(longer) + "-" + std::to_string(readable - 1);
  EXPECT_THAT(enrichment_requests(),
              ElementsAre("memory-enrichment-" + last, "memory-acts-" + last + "-0",
                          "memory-enrichment-" + std::to_string(older) + "-0",
                          "memory-acts-" + std::to_string(older) + "-0-0"));
  EXPECT_EQ(windows_of(longer, "facts"), readable);
  EXPECT_EQ(windows_of(longer, "acts"), readable);
  EXPECT_EQ(windows_of(older, "facts"), 1);
  EXPECT_EQ(windows_of(older, "acts"), 1);

  // Nothing is left to read: a later start asks the model nothing.
  const auto asked = model_->requests().size();
  summaries_->summarize_backlog();
  EXPECT_EQ(model_->requests().size(), asked);
}

// A model that answers every window with nothing usable leaves each recording's windows failed. Such a
// recording is not asked about again on the next start of the backlog: it waits until another model
// answers, or until its back-off has passed. And after three such recordings in a row the catch-up leaves
// the rest of the history for a later start instead of asking about every recording in turn.
TEST_F(EnrichmentAfterSummaries, RecordingsWhoseWindowsFailedWaitForAnotherModelOrTheirBackOff) {
  base::ManualClock clock(1'800'000'000'000);
  const base::ScopedClockOverride clock_override(clock);
  with_enrichment({}, /*search_ready=*/false);
  model_->add(Reply{.stage = "memory-", .text = "not what was asked"});
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 4; ++i) {
    ids.push_back(add_recording(20));
    run_sql(fmt::format("UPDATE sessions SET ended_at = ended_at + {} WHERE id = {}", i, ids.back()));
  }
  const std::set<std::int64_t> newest_three(ids.begin() + 1, ids.end());
  const auto backlog = [&] {
    const auto from = model_->requests().size();
    summaries_->summarize_backlog();
    return recordings_asked(from);
  };

  EXPECT_EQ(backlog(), newest_three) << "three recordings in a row gave nothing usable";
  EXPECT_EQ(windows_of(ids[3], "facts"), 1);
  EXPECT_EQ(backlog(), std::set<std::int64_t>{ids[0]}) << "the rest, on the next start";
  EXPECT_EQ(backlog(), std::set<std::int64_t>{}) << "every recording waits";

  // Another model: each failed window is read again.
  auto other = ready_status();
  other.model = "another-model";
  bridge_->store_status(other);
  EXPECT_EQ(backlog(), newest_three);
  EXPECT_EQ(backlog(), std::set<std::int64_t>{ids[0]});
  EXPECT_EQ(windows_of(ids[0], "facts"), 1) << "the window's record replaced, not added";
  EXPECT_EQ(backlog(), std::set<std::int64_t>{});

  // The same model once the back-off has passed; the second failure in a row waits twice as long.
  clock.advance(store::kEnrichmentFirstRetry + std::chrono::seconds(1));
  EXPECT_EQ(backlog(), std::set<std::int64_t>{}) << "a second failure waits twice the first";
  clock.advance(store::kEnrichmentFirstRetry);
  EXPECT_EQ(backlog(), newest_three);

  // An edit makes a waiting recording due at once; the oldest was left due by the stop.
  run_sql(fmt::format("UPDATE utterances SET text = text || ' and more' WHERE session_id = {}", ids[3]));
  EXPECT_EQ(backlog(), (std::set<std::int64_t>{ids[0], ids[3]}));
}

// A model that answers usably empties the queue: nothing is left to wait.
TEST_F(EnrichmentAfterSummaries, RecordingsReadToTheirEndLeaveTheQueue) {
  with_enrichment({}, /*search_ready=*/false);
  answer_every_window();
  const auto first = add_recording(20);
  const auto second = add_recording(20);
  // The second was read to its end after its own summary: the catch-up asks nothing about it.
  ASSERT_TRUE(memory_enrichment::enrich_recording(enrichment_, second));
  const auto asked = model_->requests().size();
  summaries_->summarize_backlog();
  EXPECT_EQ(recordings_asked(asked), std::set<std::int64_t>{first});
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM memory_enrichment_queue"), 0);
}

}  // namespace
}  // namespace corvalune::testing
