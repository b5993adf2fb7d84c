#pragma once
// The run record: queuing a run for one to fifty finished meetings, and the revision-checked load and save
// that every writer of a run uses, so two writers never overwrite each other silently.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "role_workflows/graph.h"

namespace corvalune::store {
class Connection;
class StoreHandle;
}  // namespace corvalune::store

namespace corvalune::role_workflows {

inline constexpr std::string_view kMeetingCount = "Choose between one and fifty completed meetings.";
inline constexpr std::string_view kQueueFull =
    "The workflow queue is full. Review pending runs before trying again.";
inline constexpr std::string_view kMeetingNotCompleted =
    "Choose a completed meeting with a saved transcript.";
inline constexpr std::string_view kRunRemoved =
    "This workflow run was removed or its source meeting changed.";
inline constexpr std::string_view kRunChanged = "This workflow run changed. Refresh it before continuing.";

// Why queuing a run was refused, where a caller acts on it: a full queue holds the scheduler's cursors;
// any other refusal belongs to the one meeting or report it was for.
enum class QueueRefusal {
  other,
  queue_full,  // kQueueFull
};
using QueueError = Error<QueueRefusal>;

// Why a run could not be read or written, where the page acts on it: it is gone (removed, or its source
// meeting changed), or another writer changed it since it was read. The message is the sentence above.
enum class RunRefusal {
  other,
  removed,  // kRunRemoved
  changed,  // kRunChanged
};
using RunError = Error<RunRefusal>;

// The code of a refusal as the page receives it; empty for `other`.
constexpr std::string_view run_refusal_code(RunRefusal refusal) {
  switch (refusal) {
    case RunRefusal::other: return {};
    case RunRefusal::removed: return "run_removed";
    case RunRefusal::changed: return "run_changed";
  }
  return {};
}

// A refusal of the kind, with its sentence as the message.
inline std::unexpected<RunError> run_refusal(RunRefusal refusal) {
  return fail(refusal, std::string(refusal == RunRefusal::changed ? kRunChanged : kRunRemoved));
}

inline constexpr std::size_t kMaxMeetings = 50;
inline constexpr std::int64_t kMaxQueuedRuns = 200;
inline constexpr std::size_t kMaxStepsBytes = 4000000;

struct WorkflowRun {
  std::int64_t id = 0;
  std::int64_t workflow_id = 0;
  std::int64_t session_id = 0;
  std::int64_t created_at = 0;
  std::int64_t revision = 0;  // the stored revision this record was read at (or last saved as)
  std::string status = {};
  Graph graph = {};
  StepsMap steps = {};
  std::optional<std::string> error = {};
};

struct QueuedRun {
  std::int64_t workflow_id = 0;
  std::string graph_text = {};
  std::vector<std::int64_t> meetings = {};
  std::string origin = {};  // "manual", "schedule", "meeting" or "intent"
  std::optional<std::string> event_key = {};
  std::string input = "{}";
};

// Inside the caller's transaction: the new run's id, or the existing run's id when the event key was
// queued before (nothing is written then).
Result<std::int64_t, QueueError> queue_run(store::Connection& db, const QueuedRun& run);

// The run, or none when it is gone (removed, or its source meeting changed).
Result<std::optional<WorkflowRun>> find_run(store::StoreHandle& store, std::int64_t run_id);
// The run; a run that is gone fails with RunRefusal::removed.
Result<WorkflowRun, RunError> load_run(store::StoreHandle& store, std::int64_t run_id);
// Reads the runs listed a moment ago, in the listed order, as the page sees them. A run removed since the
// listing (its meeting was edited or deleted meanwhile) is left out rather than failing the others.
Result<nlohmann::ordered_json> read_listed_runs(store::StoreHandle& store,
                                                const std::vector<std::int64_t>& ids);
// {"id","workflow_id","session_id","created_at","revision","status","graph","steps","error"}.
Result<nlohmann::ordered_json> write_run(const WorkflowRun& run);
// Saves status, steps and error at the record's revision; on success the record follows the stored
// revision, so it can be saved again. A record read before another writer's save fails with
// RunRefusal::changed.
Result<void, RunError> save_run(store::StoreHandle& store, WorkflowRun& run);
// The run's meetings in ascending id order; the run's own meeting when it has no source rows.
Result<std::vector<std::int64_t>> run_sources(store::StoreHandle& store, const WorkflowRun& run);

// The oldest queued run, if any.
Result<std::optional<std::int64_t>> oldest_queued_run(store::StoreHandle& store);

}  // namespace corvalune::role_workflows
