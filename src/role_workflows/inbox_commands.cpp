// The review inbox of workflow runs: the newest finished or waiting runs that were not dismissed, and
// their dismissal. Follow-ups found in meetings are listed here as completed runs.

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "command/args.h"
#include "role_workflows/commands.h"
#include "store/sqlite.h"
#include "store/store_handle.h"

namespace corvalune::role_workflows {
namespace {

using command::CommandCall;
using command::CommandValue;
using Ordered = nlohmann::ordered_json;

constexpr std::string_view kReviewPending = "Approve or reject this review before dismissing it.";

Result<std::shared_ptr<store::StoreHandle>> inbox_store(CommandServices& services) {
  auto store = services.store.get();
  if (!store || !store->is_open()) return fail(std::string("Transcript storage is unavailable: the store is closed"));
  return store;
}

Ordered stored_json(const std::string& text) {
  auto parsed = base::json::parse(text);
  return parsed ? Ordered::parse(base::json::to_compact_string(*parsed)) : Ordered();
}

Result<CommandValue> workflow_inbox(CommandServices& services, const CommandCall&) {
  auto store = TRY(inbox_store(services));
  auto db = TRY(store->connection());
  auto rows = TRY(db->prepare(
      "SELECT r.id,r.workflow_id,r.status,r.revision,r.created_at,r.error,r.graph,r.session_id,r.steps "
      "FROM workflow_runs r LEFT JOIN workflow_run_inputs i ON i.run_id=r.id WHERE coalesce(i.dismissed,0)=0 "
      "AND r.status IN('awaiting_approval','awaiting_action','failed','interrupted','completed','cancelled') "
      "ORDER BY r.id DESC LIMIT 200"));
  Ordered runs = Ordered::array();
  while (TRY(rows.step())) {
    Ordered run = Ordered::object();
    run["id"] = rows.column_int64(0);
    run["workflow_id"] = rows.column_int64(1);
    run["status"] = rows.column_text(2);
    run["revision"] = rows.column_int64(3);
    run["created_at"] = rows.column_int64(4);
    run["error"] = rows.column_is_null(5) ? Ordered() : Ordered(rows.column_text(5));
    run["graph"] = stored_json(rows.column_text(6));
    run["session_id"] = rows.column_int64(7);
    run["steps"] = stored_json(rows.column_text(8));
    runs.push_back(std::move(run));
  }
  auto status = TRY(db->prepare(
      "SELECT coalesce((SELECT value FROM settings WHERE key='workflow.scheduler.error'),'')"));
  std::string status_text;
  if (TRY(status.step())) status_text = status.column_text(0);
  Ordered reply = Ordered::object();
  reply["runs"] = std::move(runs);
  reply["status"] = status_text;
  return CommandValue{base::json::to_compact_string(reply)};
}

Result<CommandValue> workflow_inbox_dismiss(CommandServices& services, const CommandCall& call) {
  const std::int64_t id = TRY(command::Args(call).int64("id"));
  auto store = TRY(inbox_store(services));
  auto db = TRY(store->connection());
  auto read = TRY(db->prepare("SELECT status FROM workflow_runs WHERE id=?1"));
  TRY(read.bind(1, id));
  if (!TRY(read.step())) return fail(std::string("Query returned no rows"));
  const std::string status = read.column_text(0);
  if (status == "awaiting_approval" || status == "awaiting_action") return fail(std::string(kReviewPending));
  auto write = TRY(db->prepare(
      "INSERT INTO workflow_run_inputs(run_id,origin,dismissed) VALUES(?1,'manual',1) "
      "ON CONFLICT(run_id) DO UPDATE SET dismissed=1"));
  TRY(write.bind(1, id));
  TRY(write.execute());
  return CommandValue{};
}

}  // namespace

Result<void> install_inbox_commands(command::Registrar& registrar, CommandServices& services) {
  return command::install<CommandServices>(registrar, services,
                                           {{"workflow_inbox", workflow_inbox},
                                            {"workflow_inbox_dismiss", workflow_inbox_dismiss}});
}

}  // namespace corvalune::role_workflows
