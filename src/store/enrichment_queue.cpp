/*
 * Picks recordings from memory_enrichment_queue, measures how far their passes have got, and takes
 * them out or makes them wait. A row is due while waiting_for is NULL: settle_enrichment fills
 * that column to park a recording, and release_waiting_enrichment clears it again. The revision
 * that next_due_for_enrichment returns has to reach settle_enrichment unchanged, since its
 * statements touch only a row still at that revision.
 */
#include "store/enrichment_queue.h"

#include <algorithm>

#include "store/enrichment_limits.h"
#include "store/sql.h"
#include "store/sqlite.h"
#include "store/store_handle.h"

namespace corvalune::store {

Result<std::optional<QueuedRecording>> next_due_for_enrichment(StoreHandle& store) {
  auto db = TRY(store.connection());
  auto query = TRY(db->prepare(
      "SELECT session_id, source_revision FROM memory_enrichment_queue WHERE waiting_for IS NULL "
      "ORDER BY ended_at DESC, session_id DESC LIMIT 1"));
  if (!TRY(query.step())) return std::nullopt;
  return QueuedRecording{.id = query.column_int64(0), .source_revision = query.column_int64(1)};
}

Result<std::int64_t> release_waiting_enrichment(StoreHandle& store, std::string_view model, std::int64_t now) {
  auto db = TRY(store.connection());
  std::int64_t released = 0;
  // The windows go first: both statements find their recordings through kReleased, and the update
  // clears waiting_for, after which the same query would no longer find them and their failed
  // windows would stay.
  TRY(in_immediate_transaction(*db, [&]() -> Result<void> {
    constexpr const char* kReleased =
        "SELECT session_id FROM memory_enrichment_queue WHERE waiting_for IS NOT NULL "
        "AND ((waiting_for <> '' AND waiting_for <> ?1) OR retry_at <= ?2)";
    auto windows = TRY(db->prepare(std::string("DELETE FROM memory_enrichment_windows WHERE outcome = 'failed' "
                                               "AND session_id IN (") + kReleased + ")"));
    TRY(windows.bind_all(model, now));
    TRY(windows.execute());
    auto due = TRY(db->prepare(std::string("UPDATE memory_enrichment_queue SET waiting_for = NULL "
                                           "WHERE session_id IN (") + kReleased + ")"));
    TRY(due.bind_all(model, now));
    released = TRY(due.execute());
    return ok();
  }));
  return released;
}

Result<EnrichmentProgress> enrichment_progress(StoreHandle& store, std::int64_t recording_id) {
  auto db = TRY(store.connection());
  // SUM over no rows is NULL, and so is MIN with it, which COALESCE turns into 0 rows.
  auto query = TRY(db->prepare(
      "SELECT COALESCE((SELECT MIN(SUM(lines), ?2) FROM recording_line_counts WHERE session_id = ?1), 0), "
      "(SELECT COUNT(*) FROM memory_enrichment_windows WHERE session_id = ?1 AND pass = 'facts'), "
      "(SELECT COUNT(*) FROM memory_enrichment_windows WHERE session_id = ?1 AND pass = 'acts'), "
      "(SELECT COUNT(*) FROM memory_enrichment_windows WHERE session_id = ?1 AND outcome = 'failed')"));
  TRY(query.bind_all(recording_id, std::int64_t{kEnrichmentRowLimit}));
  if (!TRY(query.step())) return EnrichmentProgress{};
  const std::int64_t rows = query.column_int64(0);
  // Rounds up: 15 rows give (15 + 6) / 7 = 3 windows, 14 give 2 and none give 0. Facts and acts
  // windows are each held against this number, so one pass cannot make up for the other.
  const std::int64_t needed = (rows + kEnrichmentWindowStride - 1) / kEnrichmentWindowStride;
  const std::int64_t facts = query.column_int64(1);
  const std::int64_t acts = query.column_int64(2);
  return EnrichmentProgress{.rows = rows,
                            .complete = facts >= needed && acts >= needed,
                            .windows = facts + acts,
                            .failed = query.column_int64(3)};
}

Result<void> settle_enrichment(StoreHandle& store, const QueuedRecording& picked, const EnrichmentProgress& progress,
                               std::string_view model, std::int64_t now) {
  auto db = TRY(store.connection());
  if (progress.settled()) {
    auto done = TRY(db->prepare("DELETE FROM memory_enrichment_queue WHERE session_id = ?1 AND source_revision = ?2"));
    TRY(done.bind_all(picked.id, picked.source_revision));
    TRY(done.execute());
    return ok();
  }
  // The wait doubles with each failure in a row: 2^failures times the first, capped (the shift is capped
  // first, so it cannot overflow).
  auto wait = TRY(db->prepare(
      "UPDATE memory_enrichment_queue SET waiting_for = ?3, failures = failures + 1, "
      "retry_at = ?4 + MIN(?5 << MIN(failures, 20), ?6) WHERE session_id = ?1 AND source_revision = ?2"));
  // SQLite computes the new values from the old row, so a recording with no failures behind it
  // waits 21,600 seconds and the next time twice that; at 5 earlier failures, 192 hours are cut to
  // 168.
  TRY(wait.bind_all(picked.id, picked.source_revision, model, now, std::int64_t{kEnrichmentFirstRetry.count()},
                    std::int64_t{kEnrichmentLongestRetry.count()}));
  TRY(wait.execute());
  return ok();
}

}  // namespace corvalune::store
