#include "search/model/backlog_status.h"

#include <optional>

#include "search/index/identity.h"
#include "search/index/worker.h"
#include "store/full_text.h"
#include "store/store_handle.h"

namespace corvalune::search::model {
namespace {

Result<std::int64_t> single_value(store::Connection& db, const char* sql) {
  auto statement = TRY(db.prepare(sql));
  if (!TRY(statement.step())) return 0;
  return statement.column_int64(0);
}

// The counts behind the status, as the store's triggers keep them while rows change: reading them costs
// the same at any history size, in a backlog or at rest.
struct Counts {
  std::int64_t pending = 0;
  std::int64_t total = 0;
};

Result<Counts> read_counts(store::Connection& db) {
  auto statement = TRY(db.prepare(
      "SELECT (SELECT value FROM store_counts WHERE name = 'index_queue'), "
      "(SELECT value FROM store_counts WHERE name = 'recordings_with_rows')"));
  if (!TRY(statement.step())) return Counts{};
  return Counts{.pending = statement.column_int64(0), .total = statement.column_int64(1)};
}

// The worker that keeps the index, when one runs; null while none does or it is stopping.
const index::SearchWorker* keeping_worker(store::StoreHandle& store) {
  const index::SearchWorker* worker = index::running_worker(store);
  return worker != nullptr && !worker->stopping() ? worker : nullptr;
}

// Whether the index is there for this build and a worker runs to keep it.
bool index_finished(store::StoreHandle& store, const index::SearchWorker* worker) {
  return worker != nullptr && index::identity_matches(store.search_index_dir());
}

}  // namespace

Result<BacklogStatus> backlog_status(store::StoreHandle& store) {
  BacklogStatus status;
  bool full_text_waiting = false;
  {
    // On a reader: the storage report never waits behind a writer holding the store's connection.
    auto db = TRY(store.reader());
    auto counts = read_counts(*db);
    if (!counts) return fail(uncoded, "read transcript search backlog: " + counts.error().text());
    status.pending = counts->pending;
    status.total = counts->total;
    // An import's transcript rows still without their full-text rows (built once it has returned).
    full_text_waiting = store::full_text_pending(*db).value_or(false);
  }
  if (status.pending < 0) return fail(uncoded, "transcript search backlog count is negative");
  // Looked up once: the worker may stop or be replaced between two looks.
  const index::SearchWorker* worker = keeping_worker(store);
  status.available = worker != nullptr;
  status.ready = status.pending == 0 && !full_text_waiting && index_finished(store, worker);
  if (status.total < status.pending) status.total = status.pending;
  status.error = store.search_error();
  if (!status.error && worker) {
    auto notice = worker->notice();
    status.error = notice.paused ? std::move(notice.paused) : std::move(notice.words_only);
  }
  return status;
}

Result<bool> words_ready(store::StoreHandle& store) {
  if (!index_finished(store, keeping_worker(store))) return false;
  auto db = TRY(store.connection());
  if (TRY(store::full_text_pending(*db))) return false;
  // A recording queued again for its vectors (or after an edit) already has its words in the index; one
  // with rows and no indexed words has not.
  const auto unindexed = single_value(
      *db,
      "SELECT EXISTS (SELECT 1 FROM index_outbox o "
      "WHERE EXISTS (SELECT 1 FROM utterances u WHERE u.session_id = o.session_id) "
      "AND NOT EXISTS (SELECT 1 FROM index_chunk_rows r WHERE r.session_id = o.session_id))");
  if (!unindexed) return fail(uncoded, "read transcript search backlog: " + unindexed.error().text());
  return *unindexed == 0;
}

}  // namespace corvalune::search::model
