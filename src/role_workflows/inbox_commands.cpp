// The review inbox of workflow runs: the newest runs that wait for the user or have ended and were not
// dismissed, with the automation scheduler's last error; dismissal; the decision on an approval pause;
// and the action a service action node prepared. Follow-ups found in meetings are listed here as
// completed runs.

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "command/args.h"
#include "integrations/draft.h"
#include "role_workflows/commands.h"
#include "role_workflows/manager.h"
#include "role_workflows/runs.h"
#include "role_workflows/service_steps.h"
#include "store/sqlite.h"
#include "store/store_handle.h"

namespace corvalune::role_workflows {
namespace {

using command::CommandCall;
using command::CommandValue;
using Ordered = nlohmann::ordered_json;

RunAnswer workflow_inbox(CommandServices& services, const CommandCall&) {
  auto store = TRY(store::require_open(services.store));
  std::vector<std::int64_t> ids;
  {
    auto db = TRY(store->connection());
    auto rows = TRY(db->prepare(
        "SELECT r.id FROM workflow_runs r LEFT JOIN workflow_run_inputs i ON i.run_id=r.id WHERE "
        "coalesce(i.dismissed,0)=0 AND "
        "r.status IN('awaiting_approval','awaiting_action','failed','interrupted','completed','cancelled') "
        "ORDER BY r.id DESC LIMIT ?1"));
    TRY(rows.bind(1, kInboxRuns));
    while (TRY(rows.step())) ids.push_back(rows.column_int64(0));
  }
  Ordered runs = TRY(read_listed_runs(*store, ids));
  std::string status_text;
  {
    auto db = TRY(store->connection());
    auto status = TRY(
        db->prepare("SELECT coalesce((SELECT value FROM settings WHERE key='workflow.scheduler.error'),'')"));
    if (TRY(status.step())) status_text = status.column_text(0);
  }
  Ordered reply = Ordered::object();
  reply["runs"] = std::move(runs);
  reply["status"] = status_text;
  return CommandValue{base::json::to_compact_string(reply)};
}

RunAnswer workflow_inbox_dismiss(CommandServices& services, const CommandCall& call) {
  const std::int64_t id = TRY(command::Args(call).int64("id"));
  auto store = TRY(store::require_open(services.store));
  auto db = TRY(store->connection());
  auto read = TRY(db->prepare("SELECT status FROM workflow_runs WHERE id=?1"));
  TRY(read.bind(1, id));
  if (!TRY(read.step())) return fail(uncoded, std::string("Query returned no rows"));
  const std::string status = read.column_text(0);
  if (status == "awaiting_approval" || status == "awaiting_action") return fail(uncoded, std::string(kReviewPending));
  auto write =
      TRY(db->prepare("INSERT INTO workflow_run_inputs(run_id,origin,dismissed) VALUES(?1,'manual',1) "
                      "ON CONFLICT(run_id) DO UPDATE SET dismissed=1"));
  TRY(write.bind(1, id));
  TRY(write.execute());
  return CommandValue{};
}

RunAnswer workflow_approve(CommandServices& services, const CommandCall& call) {
  const command::Args args(call);
  const std::int64_t id = TRY(args.int64("id"));
  const std::int64_t revision = TRY(args.int64("revision"));
  const bool accept = TRY(args.boolean("accept"));
  auto store = TRY(store::require_open(services.store));
  WorkflowRun run = TRY(load_run(*store, id));
  if (run.revision != revision || run.status != "awaiting_approval")
    return fail(uncoded, std::string(kApprovalNotCurrent));
  // The map is in ascending byte order of node id: the first waiting step is decided.
  auto waiting = std::find_if(run.steps.begin(), run.steps.end(),
                              [](const auto& entry) { return entry.second.status == "awaiting_approval"; });
  if (waiting == run.steps.end()) return fail(uncoded, std::string(kNoApprovalPending));
  waiting->second.status = accept ? "completed" : "rejected";
  run.status = accept ? "queued" : "rejected";
  WorkflowRun saved = run;
  TRY(save_run(*store, saved));
  if (accept && services.runs) {
    if (auto manager = services.runs->get()) manager->start_next_queued_run();
  }
  // Answered as decided, at the revision the decision was made on.
  return CommandValue{base::json::to_compact_string(TRY(write_run(run)))};
}

Result<nlohmann::json, RunError> stored_action_draft(CommandServices& services, const CommandCall& call) {
  const command::Args args(call);
  const std::int64_t id = TRY(args.int64("id"));
  const std::string node = TRY(args.string("node"));
  auto store = TRY(store::require_open(services.store));
  const WorkflowRun run = TRY(load_waiting_service_step(*store, id, node));
  return run.steps.at(node).output.at("action_item").at("draft");
}

command::CommandResult workflow_action_draft(CommandServices& services, const CommandCall& call) {
  auto stored = stored_action_draft(services, call);
  if (!stored) return std::unexpected(run_failure(std::move(stored).error()));
  // The stored draft goes through the one draft reader, so the composer gets exactly the form a send
  // accepts (every field of its kind, in order) and a damaged one is refused here with the reason.
  auto draft = integrations::draft_from_json(*stored);
  if (!draft) return fail(uncoded, base::sentence(kInvalidStoredDraft, draft.error().text()));
  return CommandValue{base::json::to_compact_string(integrations::draft_to_json(*draft))};
}

}  // namespace

Result<void> install_inbox_commands(command::Registrar& registrar, CommandServices& services) {
  return command::install<CommandServices>(registrar, services,
                                           {{"workflow_inbox", run_handler<workflow_inbox>},
                                            {"workflow_inbox_dismiss", run_handler<workflow_inbox_dismiss>},
                                            {"workflow_approve", run_handler<workflow_approve>},
                                            {"workflow_action_draft", workflow_action_draft}});
}

}  // namespace corvalune::role_workflows
