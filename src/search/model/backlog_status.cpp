#include "search/model/backlog_status.h"

#include <mutex>
#include <optional>

#include "search/index/identity.h"
#include "search/index/worker.h"
#include "store/full_text.h"
#include "store/store_handle.h"

namespace corvalune::search::model {
namespace {

Result<std::int64_t> count(store::Connection& db, const char* sql) {
  auto statement = TRY(db.prepare(sql));
  if (!TRY(statement.step())) return 0;
  return statement.column_int64(0);
}

// The counts behind the status. Counting the recordings reads every one of them, so the last counts are
// kept while the database stays as it was: the Meetings page asks for the status often, mostly at rest.
struct Counts {
  std::int64_t unindexed = 0;  // queued recordings whose words were never indexed
  std::int64_t pending = 0;
  std::optional<std::int64_t> total;  // none when it could not be read
};

Result<Counts> read_counts(store::Connection& db) {
  Counts counts;
  // Queued recordings with rows whose words were never indexed: a recording queued again for its
  // vectors (or after an edit) already has its words in the index.
  counts.unindexed = TRY(count(db,
                               "SELECT COUNT(*) FROM index_outbox o "
                               "WHERE EXISTS (SELECT 1 FROM utterances u WHERE u.session_id = o.session_id) "
                               "AND NOT EXISTS (SELECT 1 FROM index_chunk_rows r WHERE r.session_id = o.session_id)"));
  counts.pending = TRY(count(db, "SELECT COUNT(*) FROM index_outbox"));
  auto total = count(db,
                     "SELECT COUNT(*) FROM sessions s "
                     "WHERE EXISTS (SELECT 1 FROM utterances u WHERE u.session_id = s.id)");
  if (total) counts.total = *total;
  return counts;
}

Result<Counts> counts_of(store::Connection& db) {
  struct Memo {
    store::ChangeStamp stamp;
    Counts counts;
  };
  static std::mutex mutex;
  static std::optional<Memo> memo;
  const auto stamp = db.change_stamp();
  if (stamp && *stamp) {
    std::lock_guard lock(mutex);
    if (memo && memo->stamp == **stamp) return memo->counts;
  }
  const Counts counts = TRY(read_counts(db));
  if (stamp && *stamp && counts.total) {
    std::lock_guard lock(mutex);
    memo = Memo{**stamp, counts};
  }
  return counts;
}

}  // namespace

Result<BacklogStatus> backlog_status(store::StoreHandle& store) {
  BacklogStatus status;
  std::int64_t unindexed = 0;
  bool full_text_waiting = false;
  {
    auto db = TRY(store.connection());
    auto counts = counts_of(*db);
    if (!counts) return fail("read transcript search backlog: " + counts.error());
    unindexed = counts->unindexed;
    status.pending = counts->pending;
    // Only a guide for the progress shown; the queue length stands in when it cannot be read.
    status.total = counts->total.value_or(status.pending);
    // An import's transcript rows still without their full-text rows (built once it has returned).
    full_text_waiting = store::full_text_pending(*db).value_or(false);
  }
  if (status.pending < 0) return fail("transcript search backlog count is negative");
  const index::SearchWorker* worker = index::running_worker(store);
  status.available = worker != nullptr && !worker->stopping();
  const bool finished = status.available && index::identity_matches(store.search_index_dir());
  status.ready = status.pending == 0 && !full_text_waiting && finished;
  status.words_ready = unindexed == 0 && !full_text_waiting && finished;
  if (status.total < status.pending) status.total = status.pending;
  status.error = store.search_error();
  if (!status.error && status.available) {
    auto notice = worker->notice();
    status.error = notice.paused ? std::move(notice.paused) : std::move(notice.words_only);
  }
  return status;
}

}  // namespace corvalune::search::model
