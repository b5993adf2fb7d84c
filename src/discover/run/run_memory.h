#pragma once
// The memory snapshot of a run: the first pass of a run freezes the revision counters of the remembered
// claims into its row, and every later pass (a continuation, a resume) reads the same two values back,
// so a run sees the same memory throughout. Also the other values a pass captures once when its context
// is built.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "discover/run/switches.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::discover {

struct MemorySnapshot {
  std::int64_t source_revision = 0;
  std::int64_t ledger_revision = 0;
  bool operator==(const MemorySnapshot&) const = default;

  // {"source_revision":N,"ledger_revision":M}
  std::string to_json() const;
  // Exactly the two members (any order; missing, repeated or unknown fails) or a two-value array.
  static Result<MemorySnapshot> from_json(std::string_view text);
};

// The run's snapshot: read back when stored, else frozen now from memory_state and written. Any failure
// (poisoned lock, no run row, unreadable text, failed read or write) gives none and repairs nothing.
std::optional<MemorySnapshot> freeze_memory_snapshot(store::StoreHandle& store, std::int64_t run_id);

// Values one pass of a run reads from its context, captured once when the context is built.
struct PassValues {
  std::int64_t now = 0;                 // Unix seconds, 0 before 1970
  std::int32_t utc_offset_seconds = 0;  // the local zone's offset at that moment
  bool span_subject_binding = true;     // Switches::span_subject_binding_enabled, read now
};
PassValues capture_pass_values(const Switches& switches);

}  // namespace corvalune::discover
