// The run commands: the newest runs, one run, a manual start over one finished meeting, a retry of a
// failed or interrupted run, cancelling and removing. Each releases the store before it asks the queue to
// start, since starting takes the store itself.

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/json.h"
#include "command/args.h"
#include "role_workflows/commands.h"
#include "role_workflows/manager.h"
#include "role_workflows/runs.h"
#include "role_workflows/validation.h"
#include "store/sql.h"
#include "store/store_handle.h"

namespace corvalune::role_workflows {
namespace {

using command::CommandCall;
using command::CommandValue;
using Ordered = nlohmann::ordered_json;

// A missing runs slot or an empty one makes this a no-op: the queued row stays in the database
// until a later call starts it. The caller learns nothing of the outcome, because
// start_next_queued_run reports none.
void start_queue(CommandServices& services) {
  if (!services.runs) return;
  if (auto manager = services.runs->get()) manager->start_next_queued_run();
}

// Reaches a run only while it is the active one; for any other id cancel_active_run finds no match
// and does nothing, so callers must still change the row themselves.
void signal_runner(CommandServices& services, std::int64_t run) {
  if (!services.runs) return;
  if (auto manager = services.runs->get()) manager->cancel_active_run(run);
}

// Reads the run back from the store instead of reusing the caller's copy, so after start_queue the
// reply can already say "running" where the caller had saved "queued".
RunAnswer respond_run(store::StoreHandle& store, std::int64_t id) {
  const WorkflowRun run = TRY(load_run(store, id));
  return CommandValue{base::json::to_compact_string(TRY(write_run(run)))};
}

RunAnswer workflow_runs(CommandServices& services, const CommandCall&) {
  auto store = TRY(store::require_open(services.store));
  std::vector<std::int64_t> ids;
  {
    // The ids are gathered in a scope of their own, so the statement and the connection are gone
    // before read_listed_runs is handed the store.
    auto db = TRY(store->connection());
    auto select = TRY(db->prepare("SELECT id FROM workflow_runs ORDER BY id DESC LIMIT ?1"));
    TRY(select.bind(1, kListedRuns));
    while (TRY(select.step())) ids.push_back(select.column_int64(0));
  }
  return CommandValue{base::json::to_compact_string(TRY(read_listed_runs(*store, ids)))};
}

RunAnswer workflow_run(CommandServices& services, const CommandCall& call) {
  const std::int64_t id = TRY(command::Args(call).int64("id"));
  auto store = TRY(store::require_open(services.store));
  return respond_run(*store, id);
}

RunAnswer workflow_start(CommandServices& services, const CommandCall& call) {
  const command::Args args(call);
  const std::int64_t id = TRY(args.int64("id"));
  const std::int64_t revision = TRY(args.int64("revision"));
  const std::int64_t session = TRY(args.int64("sessionId"));
  auto store = TRY(store::require_open(services.store));
  std::int64_t run_id = 0;
  {
    auto db = TRY(store->connection());
    // The immediate transaction takes SQLite's write lock before the select, so the definition
    // cannot change between the revision check and the insertion of the run.
    TRY(store::in_immediate_transaction(*db, [&]() -> Result<void> {
      // Both values must match: a page that still holds revision 3 of a definition now at 4 gets
      // no row, and nothing is queued.
      auto select = TRY(db->prepare("SELECT graph FROM workflow_definitions WHERE id=?1 AND revision=?2"));
      TRY(select.bind_all(id, revision));
      if (!TRY(select.step())) return fail(uncoded, std::string("Query returned no rows"));
      const std::string graph_text = select.column_text(0);
      const Graph graph = TRY(parse_graph_text(graph_text));
      TRY(validate_graph(graph, Strictness::strict));
      // The run gets the stored text itself, not a rewritten form of the parsed graph, which
      // serves only for validation. An invalid graph has returned by now, before any run exists.
      run_id = TRY(base::as_text(queue_run(*db, QueuedRun{.workflow_id = id,
                                            .graph_text = graph_text,
                                            .meetings = {session},
                                            .origin = "manual",
                                            .event_key = std::nullopt,
                                            .input = "{}"})));
      return ok();
    }));
  }
  start_queue(services);
  return respond_run(*store, run_id);
}

RunAnswer workflow_retry(CommandServices& services, const CommandCall& call) {
  const command::Args args(call);
  const std::int64_t id = TRY(args.int64("id"));
  const std::int64_t revision = TRY(args.int64("revision"));
  auto store = TRY(store::require_open(services.store));
  WorkflowRun run = TRY(load_run(*store, id));
  // A second retry of the same run is refused here, since the first has already moved its status
  // to "queued".
  if (run.revision != revision || (run.status != "failed" && run.status != "interrupted")) {
    return fail(uncoded, std::string(kCannotRetry));
  }
  // Finished work is kept and everything else forgotten: with steps a completed, b skipped and c
  // failed, a and b stay and c is erased, so c has no recorded state when the run starts again.
  std::erase_if(run.steps, [](const auto& entry) {
    return entry.second.status != "completed" && entry.second.status != "skipped";
  });
  run.error.reset();
  run.status = "queued";
  // The save has to succeed before the queue is started, because the manager picks its next run
  // from the stored rows and loads it afresh.
  TRY(save_run(*store, run));
  start_queue(services);
  return respond_run(*store, id);
}

RunAnswer workflow_cancel(CommandServices& services, const CommandCall& call) {
  const std::int64_t id = TRY(command::Args(call).int64("id"));
  // The runner hears the cancel first; marking the row raises its revision, so the runner's later write
  // cannot undo it.
  signal_runner(services, id);
  auto store = TRY(store::require_open(services.store));
  auto db = TRY(store->connection());
  auto select = TRY(db->prepare("SELECT status FROM workflow_runs WHERE id=?1"));
  TRY(select.bind(1, id));
  if (!TRY(select.step())) return run_refusal(RunRefusal::removed);
  const std::string status = select.column_text(0);
  // The statuses of a run that has not ended. An ended one, such as "completed" or "failed", is
  // refused and its row keeps its status and revision.
  static constexpr std::array<std::string_view, 5> kCancellable = {"queued", "starting", "running",
                                                                   "awaiting_approval", "awaiting_action"};
  if (std::find(kCancellable.begin(), kCancellable.end(), status) == kCancellable.end()) {
    return fail(uncoded, std::string(kNothingToCancel));
  }
  // When cancel_rows is set it takes the place of the plain update below; its failure fails the
  // command.
  if (services.cancel_rows) {
    TRY(services.cancel_rows(*db, id));
  } else {
    TRY(store::execute_with_id(
        *db, "UPDATE workflow_runs SET status='cancelled',revision=revision+1 WHERE id=?1", id));
  }
  return CommandValue{};
}

RunAnswer workflow_remove_run(CommandServices& services, const CommandCall& call) {
  const std::int64_t id = TRY(command::Args(call).int64("id"));
  // The active run is told to stop before its row goes, so that it ends at its next check instead
  // of working on for a deleted run.
  signal_runner(services, id);
  auto store = TRY(store::require_open(services.store));
  auto db = TRY(store->connection());
  // Removing a run that is already gone removes nothing, and says so.
  if (TRY(store::execute_with_id(*db, "DELETE FROM workflow_runs WHERE id=?1", id)) == 0) {
    return run_refusal(RunRefusal::removed);
  }
  return CommandValue{};
}

}  // namespace

// run_handler adapts functions that return a RunAnswer to the handler form the registrar takes.
Result<void> install_run_commands(command::Registrar& registrar, CommandServices& services) {
  return command::install<CommandServices>(registrar, services,
                                           {{"workflow_runs", run_handler<workflow_runs>},
                                            {"workflow_run", run_handler<workflow_run>},
                                            {"workflow_start", run_handler<workflow_start>},
                                            {"workflow_retry", run_handler<workflow_retry>},
                                            {"workflow_cancel", run_handler<workflow_cancel>},
                                            {"workflow_remove_run", run_handler<workflow_remove_run>}});
}

}  // namespace corvalune::role_workflows
