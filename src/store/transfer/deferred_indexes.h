#pragma once
// The transcript's lookup indexes built once at the end of an import into an empty store.
//
// Into an empty store every transcript row of the file is new, and keeping the indexes on each row's
// recording and time in order while the rows go in costs a descent and a write per row and index;
// building an index afterwards sorts the rows once and writes it page by page. Both happen inside the
// import's transaction, so a failed import rolls the indexes back with the rows, and each index is
// created again from its own stored definition, so the schema ends as it began. The unique index on
// (recording, stable id) stays throughout: it refuses a duplicated row where it is inserted and is the
// way the merge reads a saved recording's rows.

#include <string>
#include <vector>

#include "base/result.h"
#include "store/transfer/store_writer.h"

namespace corvalune::store::transfer {

class DeferredIndexes {
 public:
  // Drops the deferred indexes when the store holds no transcript rows; otherwise defers nothing. Runs
  // before any other statement of the import is left open (a running read keeps an index from being
  // dropped).
  static Result<DeferredIndexes> start(StoreWriter& store);
  // Creates the dropped indexes again; before anything else reads the transcript by recording or time.
  Result<void> finish(StoreWriter& store);

 private:
  std::vector<std::string> definitions_;  // as the schema stored them
};

}  // namespace corvalune::store::transfer
