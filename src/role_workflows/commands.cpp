/*
 * Lists, saves and deletes the workflows kept in the store. A save turns its argument into a
 * Definition, checks the graph and writes it as text; the list turns stored rows back into the
 * same type and answers them as JSON. Changing or deleting a workflow names the revision the
 * caller last read, so if it was changed in between, the statement matches no row and the command
 * is refused with kDefinitionChanged.
 */
#include "role_workflows/commands.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/json.h"
#include "command/args.h"
#include "role_workflows/graph.h"
#include "role_workflows/validation.h"
#include "store/sql.h"
#include "store/store_handle.h"

namespace corvalune::role_workflows {
namespace {

using command::CommandCall;
using command::CommandValue;
using Ordered = nlohmann::ordered_json;

Result<CommandValue> workflow_definitions(CommandServices& services, const CommandCall&) {
  auto store = TRY(store::require_open(services.store));
  Ordered list = Ordered::array();
  {
    auto db = TRY(store->connection());
    // The limit equals kMaxDefinitions, which workflow_save enforces before an insert, so a
    // library filled through it is listed whole, highest id first.
    auto select =
        TRY(db->prepare("SELECT id, revision, graph FROM workflow_definitions ORDER BY id DESC LIMIT 200"));
    while (TRY(select.step())) {
      // One stored graph that cannot be read fails the whole list; rows are not skipped.
      const Definition definition =
          TRY(definition_row(select.column_int64(0), select.column_int64(1), select.column_text(2)));
      list.push_back(write_definition(definition));
    }
  }
  return CommandValue{base::json::to_compact_string(list)};
}

// A graph may take kMaxGraphBytes written out; its arguments, with every character escaped, still fit in
// this many. Larger ones are refused before they are read at all.
constexpr std::size_t kMaxSaveArgumentBytes = 1'048'576;

Result<CommandValue> workflow_save(CommandServices& services, const CommandCall& call) {
  if (call.args_json.size() > kMaxSaveArgumentBytes) return fail(uncoded, std::string(kInvalidSize));
  const command::Args args(call);
  const nlohmann::json raw = TRY(args.raw("definition"));
  auto read = read_definition(raw);
  if (!read) return fail(command::invalid_args_text(call.name, "definition", read.error().text()));
  Definition definition = std::move(*read);
  // The check and the text come first: an invalid graph is refused even while the store is unavailable.
  TRY(validate_graph(definition.graph, Strictness::lenient));
  const std::string graph_text = TRY(graph_to_text(definition.graph));

  auto store = TRY(store::require_open(services.store));
  auto db = TRY(store->connection());
  // An id of 0 means the workflow has no row yet. Any other id must match a row at the given
  // revision: a save carrying revision 4 leaves the row at 5 and answers 5, and a second save
  // still carrying 4 changes nothing and is refused.
  if (definition.id != 0) {
    auto update = TRY(db->prepare(
        "UPDATE workflow_definitions SET graph=?3, revision=revision+1 WHERE id=?1 AND revision=?2"));
    TRY(update.bind_all(definition.id, definition.revision, graph_text));
    if (TRY(update.execute()) != 1) return fail(uncoded, std::string(kDefinitionChanged));
    definition.revision += 1;
  } else {
    // With 200 rows stored a new workflow is refused, while saving over an existing one still
    // works, as that path does not count.
    auto count = TRY(db->prepare("SELECT count(*) FROM workflow_definitions"));
    TRY(count.step());
    if (count.column_int64(0) >= kMaxDefinitions) return fail(uncoded, std::string(kLibraryFull));
    auto insert = TRY(db->prepare("INSERT INTO workflow_definitions(revision, graph) VALUES(1, ?1)"));
    TRY(insert.bind(1, graph_text));
    TRY(insert.execute());
    // The answer carries the row's id and first revision, which the caller must send back to save
    // this workflow again instead of adding another.
    definition.id = db->last_insert_rowid();
    definition.revision = 1;
  }
  return CommandValue{base::json::to_compact_string(write_definition(definition))};
}

Result<CommandValue> workflow_delete(CommandServices& services, const CommandCall& call) {
  const command::Args args(call);
  const std::int64_t id = TRY(args.int64("id"));
  const std::int64_t revision = TRY(args.int64("revision"));
  auto store = TRY(store::require_open(services.store));
  auto db = TRY(store->connection());
  // A stale revision also undoes the cancellation of the queued runs.
  TRY(store::in_immediate_transaction(*db, [&]() -> Result<void> {
    // Runs in any status other than queued are left as they are. Raising the run's revision makes
    // the change visible to whoever holds the earlier one.
    TRY(store::execute_with_id(*db,
                               "UPDATE workflow_runs SET status='cancelled',revision=revision+1 WHERE "
                               "workflow_id=?1 AND status='queued'",
                               id));
    auto remove = TRY(db->prepare("DELETE FROM workflow_definitions WHERE id=?1 AND revision=?2"));
    TRY(remove.bind_all(id, revision));
    // A workflow that is already gone gives the same refusal as a stale revision, since both
    // remove no row.
    if (TRY(remove.execute()) != 1) return fail(uncoded, std::string(kDefinitionChanged));
    return ok();
  }));
  return CommandValue{};
}

}  // namespace

Result<void> install_definition_commands(command::Registrar& registrar, CommandServices& services) {
  return command::install<CommandServices>(registrar, services,
                                           {{"workflow_definitions", workflow_definitions},
                                            {"workflow_save", workflow_save},
                                            {"workflow_delete", workflow_delete}});
}

}  // namespace corvalune::role_workflows
