// How the summary backlog's enrichment catch-up finds its next recording in a large history: histories of
// 5,000, 20,000 and 40,000 finished recordings (or the sizes given as arguments) of five rows each, none
// enriched yet, as a history is after its first start with memory enrichment. The catch-up works newest
// first; here each step takes the next recording from the queue, records a failed window for each pass
// (what a model that answers nothing useful leaves) and settles it, as the catch-up does. Printed: p50 and
// p95 of the step (pick, look at its windows, settle), wall and CPU, at the start and once half of the
// history has been read; beside it the reference, the count over every recording that used to pick
// it (rows and windows of each counted, newest first) at the same two points. Goal: the step <= 1 ms at
// 40,000, flat with the history.

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "store/enrichment_limits.h"
#include "store/enrichment_queue.h"
#include "store/sql.h"
#include "store/sqlite.h"
#include "store/store_handle.h"
#include "support/bench_support.h"
#include "support/indexed_history.h"

namespace {

using namespace corvalune;
using bench::Clock;
using bench::must;

constexpr int kDefaultSizes[] = {5000, 20000, 40000};
constexpr int kRowsPerRecording = 5;
constexpr int kSteps = 200;
constexpr int kReferenceCalls = 5;
constexpr double kGoalMs = 1.0;

// Finished recordings with a few rows each, written with the store's triggers, so each is queued.
void fill(store::StoreHandle& store, int recordings) {
  auto db = must(store.connection());
  must(db->execute_batch(fmt::format(
      "BEGIN;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0}) "
      "INSERT INTO sessions(id, started_at, ended_at, title) "
      "SELECT i, 1700000000 + i * 7200, 1700003600 + i * 7200, 'Meeting ' || i FROM n;"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {0} * {1} - 1) "
      "INSERT INTO utterances(session_id, idx, stable_id, source, start_ms, end_ms, ts, speaker, text) "
      "SELECT i / {1} + 1, i % {1}, 'u' || (i % {1}), 'system', (i % {1}) * 7000, (i % {1}) * 7000 + 6000, 0, "
      "'Ana', 'line ' || i FROM n;"
      "DELETE FROM index_outbox;"
      "COMMIT",
      recordings, kRowsPerRecording)));
}

// One step of the catch-up over a model that answers nothing useful.
void step(store::StoreHandle& store) {
  const auto next = must(store::next_due_for_enrichment(store));
  if (!next) bench::stop_run("the queue ran out");
  const auto before = must(store::enrichment_progress(store, next->id));
  if (before.settled()) bench::stop_run("a recording read already");
  {
    auto db = must(store.connection());
    must(store::execute_with_id(*db,
                                "INSERT INTO memory_enrichment_windows(session_id, pass, window_index, first_row, "
                                "last_row, source_revision, protocol, outcome, attempts, facts) "
                                "SELECT ?1, p.pass, 0, 0, 4, 0, 'bench', 'failed', 2, 0 "
                                "FROM (SELECT 'facts' AS pass UNION ALL SELECT 'acts') p",
                                next->id));
  }
  const auto after = must(store::enrichment_progress(store, next->id));
  must(store::settle_enrichment(store, *next, after, "bench:model", 1'800'000'000));
}

// The count the catch-up picked its next recording by, over every recording.
void count_every_recording(store::StoreHandle& store) {
  auto db = must(store.connection());
  auto query = must(db->prepare(
      "SELECT s.id FROM sessions s WHERE s.ended_at IS NOT NULL "
      "AND (SELECT COUNT(*) FROM utterances u WHERE u.session_id=s.id) > 0 "
      "AND EXISTS(SELECT 1 FROM (SELECT 'facts' AS pass UNION ALL SELECT 'acts') p "
      "WHERE (SELECT COUNT(*) FROM memory_enrichment_windows w WHERE w.session_id=s.id AND w.pass=p.pass) < "
      "(MIN((SELECT COUNT(*) FROM utterances u WHERE u.session_id=s.id), ?3) + ?1 - 1) / ?1) "
      "ORDER BY s.ended_at DESC LIMIT 1"));
  must(query.bind_all(std::int64_t{store::kEnrichmentWindowStride}, std::int64_t{1},
                      std::int64_t{store::kEnrichmentRowLimit}));
  if (!must(query.step())) bench::stop_run("nothing left to count");
}

void run(int recordings) {
  bench::TempFolder folder;
  auto store = must(store::StoreHandle::open(folder.path()));
  fill(*store, recordings);
  for (const char* when : {"at the start", "half-way"}) {
    if (std::string(when) == "half-way") {
      // The newer half read, each as a step would leave it.
      auto db = must(store->connection());
      must(db->execute_batch(fmt::format(
          "BEGIN;"
          "INSERT INTO memory_enrichment_windows(session_id, pass, window_index, first_row, last_row, "
          "source_revision, protocol, outcome, attempts, facts) "
          "SELECT q.session_id, p.pass, 0, 0, 4, 0, 'bench', 'failed', 2, 0 FROM memory_enrichment_queue q, "
          "(SELECT 'facts' AS pass UNION ALL SELECT 'acts') p WHERE q.waiting_for IS NULL AND q.session_id > {0};"
          "UPDATE memory_enrichment_queue SET waiting_for = 'bench:model', retry_at = 1900000000, failures = 1 "
          "WHERE waiting_for IS NULL AND session_id > {0};"
          "COMMIT",
          recordings / 2)));
    }
    bench::CallFigures steps;
    for (int i = 0; i < kSteps; ++i) steps.take([&] { step(*store); });
    bench::CallFigures reference;
    for (int i = 0; i < kReferenceCalls; ++i) reference.take([&] { count_every_recording(*store); });
    fmt::print("{} recordings, {}: a step of the catch-up {} {}\n", recordings, when, steps.line(),
               bench::percentile(steps.wall, 0.95) <= kGoalMs ? "ok" : "MISSED");
    fmt::print("{} recordings, {}:   the count over every recording (reference) {}\n", recordings, when,
               reference.line());
  }
}

}  // namespace

int main(int argc, char** argv) {
  fmt::print("the enrichment catch-up's next recording (goal: a step p95 <= {:.0f} ms, flat with the history)\n",
             kGoalMs);
  for (const int size : corvalune::bench::history_sizes(argc, argv, kDefaultSizes)) run(size);
  return 0;
}
