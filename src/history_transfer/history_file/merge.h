#pragma once
// The three merges that carry a history file's content into the store inside the import's
// transaction. Each recognises what the store already holds and copies only the rest, with new ids
// and rewritten references:
// - recordings (with utterances and labels) match on their import digest, else on start time plus
//   the digest of their transcript;
// - summary templates are inserted unless their key exists;
// - research runs match on creation time plus question; only the children of runs this import
//   added are copied, their recording references rewritten through the recording map.
// Only the columns both the store and the file know are copied ("shared" columns).

#include "history_transfer/history_file/attached_file.h"
#include "history_transfer/history_file/history_file.h"
#include "history_transfer/history_file/history_format.h"
#include "history_transfer/history_file/merge_keys.h"
#include "history_transfer/history_file/store_writer.h"
#include "history_transfer/history_file/transfer_error.h"

namespace corvalune::store::transfer {

// The store's columns of `table` that the file's table also has, in the store's order; empty when
// either side lacks the table.
Result<Columns> shared_columns(HistoryFile& file, StoreWriter& store, std::string_view table);

// Refuses a file whose rows do not hold together, before anything is merged: a transcript row or label
// of no recording in the file, a research row of no run in the file, a run whose parent is not in the
// file, or a blob where the store keeps text. The merges would leave each of these out and import the
// rest in part.
Result<void> check_file_consistency(HistoryFile& file, StoreWriter& store);

// Recordings with their utterances and labels; the recording map of every file recording that was
// matched or inserted. With the file attached to the store's connection, transcripts are copied
// through it.
Result<IdRemap> merge_recordings(HistoryFile& file, StoreWriter& store, ImportCounters& counters,
                                 AttachedFile* attached = nullptr);

Result<void> merge_templates(HistoryFile& file, StoreWriter& store, ImportCounters& counters);

Result<void> merge_research_runs(HistoryFile& file, StoreWriter& store, const IdRemap& recording_map,
                                 ImportCounters& counters);

}  // namespace corvalune::store::transfer
