/*
 * Stores workflow runs in the database and reads them back, both as objects for the runner and as
 * JSON for a list. A run is spread over three tables: its state, the input that triggered it and
 * the meetings it covers. queue_run creates the rows, load_run and save_run carry a run through
 * its work, and write_run shapes it for readers. Writers are kept apart by the revision, which a
 * save must match and then raises by one.
 */
#include "role_workflows/runs.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/state_revision.h"
#include "role_workflows/templates.h"
#include "store/sqlite.h"
#include "store/store_handle.h"

namespace corvalune::role_workflows {

// The inserts use the caller's connection and no transaction is opened here, so whether a failure
// halfway undoes the earlier rows depends on the caller. The checks come before the first insert,
// so a refusal writes nothing.
Result<std::int64_t, QueueError> queue_run(store::Connection& db, const QueuedRun& run) {
  if (run.meetings.empty() || run.meetings.size() > kMaxMeetings) return fail(uncoded, std::string(kMeetingCount));
  // An event is queued once.
  if (run.event_key) {
    // Looked up before the queue limit, so a repeated event gets the id of its existing run even
    // when the queue is full.
    auto existing = TRY(db.prepare("SELECT run_id FROM workflow_run_inputs WHERE event_key=?1"));
    TRY(existing.bind(1, *run.event_key));
    if (TRY(existing.step())) return existing.column_int64(0);
  }
  {
    auto queued = TRY(db.prepare("SELECT count(*) FROM workflow_runs WHERE status='queued'"));
    TRY(queued.step());
    if (queued.column_int64(0) >= kMaxQueuedRuns) return fail(QueueRefusal::queue_full, std::string(kQueueFull));
  }
  // One meeting that has not ended or has no utterances refuses the whole run; the others are not
  // queued without it.
  for (const std::int64_t meeting : run.meetings) {
    auto completed = TRY(db.prepare(
        "SELECT EXISTS(SELECT 1 FROM sessions WHERE id=?1 AND ended_at IS NOT NULL AND EXISTS(SELECT 1 FROM "
        "utterances WHERE session_id=?1))"));
    TRY(completed.bind(1, meeting));
    TRY(completed.step());
    if (completed.column_int64(0) == 0) return fail(uncoded, std::string(kMeetingNotCompleted));
  }
  auto insert = TRY(db.prepare(
      "INSERT INTO workflow_runs(workflow_id,session_id,status,graph,steps) VALUES(?1,?2,'queued',?3,'{}')"));
  // The first meeting given becomes the run's own session, which names a single-meeting run and
  // serves run_sources when no source rows exist.
  TRY(insert.bind_all(run.workflow_id, run.meetings.front(), run.graph_text));
  TRY(insert.execute());
  // Has to be read before the next insert on this connection, which would replace the value.
  const std::int64_t run_id = db.last_insert_rowid();
  auto input =
      TRY(db.prepare("INSERT INTO workflow_run_inputs(run_id,origin,event_key,input) VALUES(?1,?2,?3,?4)"));
  TRY(input.bind_all(run_id, run.origin, run.event_key, run.input));
  TRY(input.execute());
  for (const std::int64_t meeting : run.meetings) {
    auto source = TRY(db.prepare("INSERT INTO workflow_run_sources(run_id,session_id) VALUES(?1,?2)"));
    TRY(source.bind_all(run_id, meeting));
    TRY(source.execute());
  }
  return run_id;
}

// An absent run is an empty optional, not a failure, so read_listed_runs can pass over it while
// load_run turns it into a refusal. A graph or steps text that does not parse is a failure.
Result<std::optional<WorkflowRun>> find_run(store::StoreHandle& store, std::int64_t run_id) {
  WorkflowRun run;
  std::string graph_text;
  std::string steps_text;
  {
    auto db = TRY(store.connection());
    auto select =
        TRY(db->prepare("SELECT workflow_id, session_id, created_at, revision, status, graph, steps, error "
                        "FROM workflow_runs "
                        "WHERE id=?1"));
    TRY(select.bind(1, run_id));
    if (!TRY(select.step())) return std::optional<WorkflowRun>();
    run.id = run_id;
    run.workflow_id = select.column_int64(0);
    run.session_id = select.column_int64(1);
    run.created_at = select.column_int64(2);
    run.revision = select.column_int64(3);
    run.status = select.column_text(4);
    graph_text = select.column_text(5);
    steps_text = select.column_text(6);
    run.error = select.column_optional_text(7);
  }
  // Parsed after the lock is released: a steps document may be large.
  run.graph = TRY(parse_graph_text(graph_text));
  run.steps = TRY(parse_steps_text(steps_text));
  return std::optional<WorkflowRun>(std::move(run));
}

Result<WorkflowRun, RunError> load_run(store::StoreHandle& store, std::int64_t run_id) {
  auto run = TRY(find_run(store, run_id));
  if (!run) return run_refusal(RunRefusal::removed);
  return std::move(*run);
}

// Steps go through the text form that save_run stores, so a reader gets the same document. A run
// without an error has a null member, and the sentence is added only if a step's error equals the
// run's word for word.
Result<nlohmann::ordered_json> write_run(const WorkflowRun& run) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = run.id;
  out["workflow_id"] = run.workflow_id;
  out["session_id"] = run.session_id;
  out["created_at"] = run.created_at;
  out["revision"] = run.revision;
  out[base::kStateRevisionMember] = run.revision;  // the same count, under the name every state's page reads
  out["status"] = run.status;
  out["graph"] = graph_to_json(run.graph);
  out["steps"] = TRY(base::json::parse_ordered(TRY(steps_to_text(run.steps))));
  out["error"] = run.error ? nlohmann::ordered_json(*run.error) : nlohmann::ordered_json();
  // The run's failure is its failed step's: that step saved the sentence beside the same words.
  if (run.error) {
    for (const auto& [id, step] : run.steps) {
      const auto& output = step.output;
      if (!output.is_object() || !output.contains("error_sentence") ||
          output.value("error", "") != *run.error)
        continue;
      out["error_sentence"] = output["error_sentence"];
      break;
    }
  }
  return out;
}

// Keeps the order of the ids and drops runs that no longer exist, so the list can be shorter than
// the ids and must not be matched to them by position.
Result<nlohmann::ordered_json> read_listed_runs(store::StoreHandle& store,
                                                const std::vector<std::int64_t>& ids) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const std::int64_t id : ids) {
    const auto run = TRY(find_run(store, id));
    if (!run) continue;
    auto entry = TRY(write_run(*run));
    // The meetings' titles as they are now: the steps keep the titles the run saw, which a rename
    // since then makes stale. A meeting deleted since is left out.
    nlohmann::ordered_json titles = nlohmann::ordered_json::object();
    for (const std::int64_t meeting : TRY(run_sources(store, *run))) {
      auto db = TRY(store.connection());
      auto read = TRY(db->prepare("SELECT coalesce(title,calendar_title,'') FROM sessions WHERE id=?1"));
      TRY(read.bind(1, meeting));
      if (TRY(read.step())) titles[std::to_string(meeting)] = read.column_text(0);
    }
    entry["meeting_titles"] = std::move(titles);
    list.push_back(std::move(entry));
  }
  return list;
}

// Compares and writes in one statement: a run held at revision 4 updates the row only while that
// is still 4, and both then become 5. The graph is not written, since a run keeps the copy it was
// queued with.
Result<void, RunError> save_run(store::StoreHandle& store, WorkflowRun& run) {
  const std::string steps = TRY(steps_to_text(run.steps));
  // Measured in bytes of the serialized steps, before the database is touched.
  if (steps.size() > kMaxStepsBytes) return fail(uncoded, std::string(kResultTooLarge));
  auto db = TRY(store.connection());
  auto update =
      TRY(db->prepare("UPDATE workflow_runs SET revision=revision+1, status=?3, steps=?4, error=?5 WHERE "
                      "id=?1 AND revision=?2"));
  TRY(update.bind_all(run.id, run.revision, run.status, steps, run.error));
  // No row matches when another writer raised the revision, and equally when the run was deleted;
  // both are reported as changed.
  if (TRY(update.execute()) != 1) return run_refusal(RunRefusal::changed);
  // Raised only after the update succeeded. A refused save leaves the old number, so trying again
  // with the same object is refused too.
  ++run.revision;
  return ok();
}

// Never returns an empty list, because a run without source rows falls back to its own session.
// The order is by session id, so the first entry need not be the run's lead meeting.
Result<std::vector<std::int64_t>> run_sources(store::StoreHandle& store, const WorkflowRun& run) {
  std::vector<std::int64_t> meetings;
  auto db = TRY(store.connection());
  auto select =
      TRY(db->prepare("SELECT session_id FROM workflow_run_sources WHERE run_id=?1 ORDER BY session_id"));
  TRY(select.bind(1, run.id));
  while (TRY(select.step())) meetings.push_back(select.column_int64(0));
  if (meetings.empty()) meetings.push_back(run.session_id);
  return meetings;
}

// The lowest id counts as the oldest, so runs start in the order they were queued. This only
// reads; the status stays "queued" until a caller changes it.
Result<std::optional<std::int64_t>> oldest_queued_run(store::StoreHandle& store) {
  auto db = TRY(store.connection());
  auto select = TRY(db->prepare("SELECT id FROM workflow_runs WHERE status='queued' ORDER BY id LIMIT 1"));
  if (!TRY(select.step())) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(select.column_int64(0));
}

}  // namespace corvalune::role_workflows
