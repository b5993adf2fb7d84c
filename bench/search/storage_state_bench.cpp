// The search status that the storage report (storage_state, which the Meetings page asks for) reads, over
// histories of 500, 5,000, 20,000 and 40,000 recordings (or the sizes given as arguments), beside the
// counts it once read on the same connection in the same run (its reference: what each call cost when it
// counted them). p50 and p95 of 200 calls at rest, wall time and the thread's CPU time; then during a
// backlog: every recording queued for the index and the database changed before each call, as it is
// while the search worker and the enrichment catch-up work through a large history. Goals: p50 <= 2 ms
// at rest, p95 <= 1 ms during the backlog, flat with the history.

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "search/model/backlog_status.h"
#include "store/sql.h"
#include "store/sqlite.h"
#include "store/store_handle.h"
#include "support/bench_support.h"
#include "support/indexed_history.h"

namespace {

using namespace corvalune;
using bench::Clock;
using bench::must;

constexpr int kDefaultSizes[] = {500, 5000, 20000, 40000};
constexpr int kRowsPerRecording = 5;
constexpr int kCalls = 200;
constexpr double kGoalMs = 2.0;
constexpr double kBacklogGoalMs = 1.0;  // p95

// A store of `recordings` recordings with a few transcript rows each, all indexed (the outbox empty), as a
// history at rest is.
void fill(store::StoreHandle& store, int recordings) {
  auto db = must(store.connection());
  must(db->execute_batch("BEGIN"));
  auto session = must(db->prepare("INSERT INTO sessions(started_at, ended_at, title) VALUES (?1, ?2, ?3)"));
  auto utterance = must(db->prepare(
      "INSERT INTO utterances(session_id, idx, stable_id, source, start_ms, end_ms, ts, speaker, text) "
      "VALUES (?1, ?2, ?3, 'system', ?4, ?5, ?6, 'Ana', ?7)"));
  for (int r = 1; r <= recordings; ++r) {
    const std::int64_t started = 1'700'000'000 + std::int64_t{r} * 7200;
    session.reset();
    must(session.bind_all(started, started + 3600, fmt::format("Meeting {}", r)));
    must(session.execute());
    const std::int64_t id = db->last_insert_rowid();
    for (int i = 0; i < kRowsPerRecording; ++i) {
      utterance.reset();
      must(utterance.bind_all(id, std::int64_t{i}, fmt::format("u{}", i), std::int64_t{i} * 7000,
                              std::int64_t{i} * 7000 + 6000, started + i * 7, fmt::format("line {} of {}", i, r)));
      must(utterance.execute());
    }
  }
  must(db->execute_batch("DELETE FROM index_outbox; COMMIT"));
}

std::int64_t counted(store::Connection& db, const char* sql) {
  auto statement = must(db.prepare(sql));
  must(statement.step());
  return statement.column_int64(0);
}

// What the status once counted on every call after a change: the queued recordings whose words were never
// indexed, the queue, and the recordings with rows.
void count_every_time(store::StoreHandle& store) {
  auto db = must(store.connection());
  counted(*db,
          "SELECT COUNT(*) FROM index_outbox o "
          "WHERE EXISTS (SELECT 1 FROM utterances u WHERE u.session_id = o.session_id) "
          "AND NOT EXISTS (SELECT 1 FROM index_chunk_rows r WHERE r.session_id = o.session_id)");
  counted(*db, "SELECT COUNT(*) FROM index_outbox");
  counted(*db, "SELECT COUNT(*) FROM sessions s WHERE EXISTS (SELECT 1 FROM utterances u WHERE u.session_id = s.id)");
}

void run(int recordings) {
  bench::TempFolder folder;
  auto store = must(store::StoreHandle::open(folder.path()));
  fill(*store, recordings);
  bench::CallFigures status;
  bench::CallFigures reference;
  std::int64_t total = 0;
  for (int call = 0; call < kCalls; ++call) {
    status.take([&] { total = must(search::model::backlog_status(*store)).total; });
    reference.take([&] { count_every_time(*store); });
  }
  if (total != recordings) bench::stop_run(fmt::format("{} recordings counted of {}", total, recordings));
  // During a backlog: every recording queued, and a change (a title renamed, which queues its recording
  // again) before each call.
  {
    auto db = must(store->connection());
    must(db->execute_batch("INSERT INTO index_outbox(session_id, generation, queued_at) "
                           "SELECT id, 1, 0 FROM sessions WHERE true ON CONFLICT(session_id) DO NOTHING"));
  }
  bench::CallFigures backlog;
  bench::CallFigures backlog_reference;
  std::int64_t pending = 0;
  for (int call = 0; call < kCalls; ++call) {
    {
      auto db = must(store->connection());
      must(store::execute_with_text(*db, "UPDATE sessions SET title = ?1 WHERE id = 1", fmt::format("Renamed {}", call)));
    }
    backlog.take([&] { pending = must(search::model::backlog_status(*store)).pending; });
    if (call % 10 == 0) backlog_reference.take([&] { count_every_time(*store); });
  }
  if (pending != recordings) bench::stop_run(fmt::format("{} queued counted of {}", pending, recordings));
  const double p50 = bench::percentile(status.wall, 0.5);
  const double backlog_p95 = bench::percentile(backlog.wall, 0.95);
  fmt::print("{} recordings: search status at rest {} {}\n", recordings, status.line(),
             p50 <= kGoalMs ? "ok" : "MISSED");
  fmt::print("{} recordings:   its counts read every time (reference) {}\n", recordings, reference.line());
  fmt::print("{} recordings: during a backlog, changed before each call {} {}\n", recordings, backlog.line(),
             backlog_p95 <= kBacklogGoalMs ? "ok" : "MISSED");
  fmt::print("{} recordings:   the same counts read every time (reference) {}\n", recordings,
             backlog_reference.line());
}

}  // namespace

int main(int argc, char** argv) {
  fmt::print("search status of the storage report (goals: at rest p50 <= {:.0f} ms, during a backlog p95 <= {:.0f} ms, "
             "flat with the history)\n",
             kGoalMs, kBacklogGoalMs);
  for (const int size : corvalune::bench::history_sizes(argc, argv, kDefaultSizes)) run(size);
  return 0;
}
