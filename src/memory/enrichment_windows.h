#pragma once
// The record of each transcript window a background pass over a finished recording has handled (the facts
// pass, "facts", and the speech-acts pass, "acts"), so a window is not asked of the model again while the
// transcript stays as it was read. The store's triggers drop a recording's records whenever its transcript
// or its row changes, and a record is written only while the recording's source revision is still the one
// the pass began with: stale outcomes never describe a newer transcript. The record sits with the memory
// because both passes write it: the speech-acts pass below Discover, and memory enrichment's facts pass,
// which builds on Discover's dialogue graph.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::memory {

inline constexpr std::size_t kDetailCharacters = 240;

// One row of memory_enrichment_windows.
struct WindowRecord {
  std::int64_t session_id = 0;
  std::string pass = {};  // "facts" or "acts"
  std::int64_t window_index = 0;
  std::int64_t first_row = 0;  // inclusive, 0-based transcript rows
  std::int64_t last_row = 0;
  std::int64_t source_revision = 0;  // read when the pass began
  std::string protocol = {};
  std::string outcome = {};  // "complete", "capped", "failed" or "oversize"
  std::int64_t attempts = 0;
  std::int64_t facts = 0;
  std::string detail = {};  // cut to its first 240 characters when written
};

// The window indexes of the recording and pass that have a record, whatever its outcome.
Result<std::set<std::int64_t>> recorded_windows(store::StoreHandle& store, std::int64_t session_id,
                                                std::string_view pass);

// Inserts or replaces the record, only while the recording's source revision still equals the record's;
// otherwise nothing is written and nothing is reported.
Result<void> record_window(store::StoreHandle& store, const WindowRecord& record);

}  // namespace corvalune::memory
