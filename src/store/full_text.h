#pragma once
// Full-text rows that an import of a history file leaves to be built after it has returned.
//
// The transcript's full-text index is kept by triggers on each written row. An import writes its rows with
// the triggers off and commits them with a mark naming the range of row ids that still lack their
// full-text rows; the rows are then built on a thread of their own, a batch at a time, each under the
// write gate. Writers that add rows pass the gate between two batches; a writer that changes or deletes
// saved transcript rows has the rest built first (StoreHandle::finish_full_text), so no such change can
// reach the index before the rows it would change are in it. The search index's queue is written by the
// import itself, so search reports that it is indexing from the moment the import returns. A mark still
// there when the store opens (the process ended first, or the build failed) has the whole index rebuilt
// from the rows, whatever happened to them meanwhile.

#include <cstdint>
#include <stop_token>
#include <string_view>

#include "base/result.h"

namespace corvalune::store {

class Connection;

// The settings row holding the mark: "<after> <through>" (the ids in between lack their full-text rows),
// or "rebuild" when a second range was marked before the first was built.
inline constexpr std::string_view kFullTextPendingKey = "store.full_text_pending";

// Marks the transcript rows with ids above `after` up to `through` as lacking their full-text rows. Runs
// inside the caller's transaction.
Result<void> mark_full_text_pending(Connection& db, std::int64_t after, std::int64_t through);

// Whether a mark is there.
Result<bool> full_text_pending(Connection& db);

// Rows per transaction while the marked rows are built: between two, the build lets the other writers of
// the database in, and each statement writes a few segments of the index.
inline constexpr std::int64_t kFullTextRowsPerBatch = 50'000;

// Builds the next `rows_per_batch` of the marked rows' full-text rows in a transaction of its own, moving
// the mark on, and removes it with the last; answers whether marked rows are left. Only for a holder of the
// write gate, while no writer changes a marked row.
Result<bool> build_pending_full_text_batch(Connection& db,
                                           std::int64_t rows_per_batch = kFullTextRowsPerBatch);

// All of the marked rows, a batch at a time; stops between batches when `stop` is requested, leaving the
// rest marked.
Result<void> build_pending_full_text(Connection& db, std::stop_token stop = {},
                                     std::int64_t rows_per_batch = kFullTextRowsPerBatch);

// At open: when a mark is left, rebuilds the whole full-text index from the transcript rows and removes the
// mark, in one transaction. Failure: "rebuild the transcript full-text index: {}".
Result<void> rebuild_full_text_if_marked(Connection& db);

}  // namespace corvalune::store
