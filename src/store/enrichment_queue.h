#pragma once
// The queue of finished recordings whose memory enrichment has windows left to read, as the summary
// backlog's catch-up works through it: most recently ended first, each found by an index. The store's
// triggers queue a recording whenever the words its passes read change; the catch-up takes it out once
// both passes have recorded every window they read without a failure. A recording whose windows failed
// (or whose pass could not finish) stays, waiting for another model or for its back-off, so a model that
// answers nothing useful is not asked about it again on every sweep.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"

namespace corvalune::store {

class StoreHandle;

// How long a recording whose windows failed waits before the same model is asked again; each failure in a
// row doubles it, up to the longest.
inline constexpr std::chrono::seconds kEnrichmentFirstRetry = std::chrono::hours(6);
inline constexpr std::chrono::seconds kEnrichmentLongestRetry = std::chrono::days(7);

// A queued recording as it was picked: its queue entry stands for the words of that source revision.
struct QueuedRecording {
  std::int64_t id = 0;
  std::int64_t source_revision = 0;
};

// What both passes have recorded of a recording against what they read.
struct EnrichmentProgress {
  std::int64_t rows = 0;           // transcript rows the passes read (at most kEnrichmentRowLimit)
  bool complete = false;           // every window of both passes recorded
  std::int64_t windows = 0;        // windows recorded, both passes
  std::int64_t failed = 0;         // of them, failed

  // Nothing is left to read, now or with another model.
  bool settled() const { return rows == 0 || (complete && failed == 0); }
  // Every window recorded so far failed: the model answered nothing that could be kept.
  bool nothing_usable() const { return windows > 0 && failed == windows; }
};

// The most recently ended recording due now, or none.
Result<std::optional<QueuedRecording>> next_due_for_enrichment(StoreHandle& store);

// Makes due again every waiting recording whose model was another than `model` or whose retry time has
// come by `now` (unix seconds), dropping its failed windows so the passes read them again; how many.
Result<std::int64_t> release_waiting_enrichment(StoreHandle& store, std::string_view model, std::int64_t now);

Result<EnrichmentProgress> enrichment_progress(StoreHandle& store, std::int64_t recording_id);

// After a look at or a run over a picked recording: settled, it leaves the queue; otherwise it waits for a
// model other than `model`, or the back-off after its failures in a row. A recording whose words changed
// since it was picked was queued again by them and is left as it is.
Result<void> settle_enrichment(StoreHandle& store, const QueuedRecording& picked, const EnrichmentProgress& progress,
                               std::string_view model, std::int64_t now);

}  // namespace corvalune::store
