/*
 * Writes accepted follow-up changes into the workflow tables and returns a JSON summary of what
 * was created and changed. Each change passes check_change before any statement for it runs. A new
 * follow-up is then stored as a finished run through three inserts, while an edit loads the stored
 * steps of its target run, alters the action item inside them and writes the whole text back if
 * the revision still matches. An error returns at once and leaves the rows of earlier loop passes
 * written, so the set is all or nothing only through the transaction around it.
 */
#include "meeting_followups/save.h"

#include <algorithm>

#include "base/json.h"
#include "base/text.h"
#include "role_workflows/action_item.h"
#include "store/sqlite.h"

namespace corvalune::meeting_followups {
namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// An absent value passes, because it means the change does not touch that field. Present text must
// have no white space at either end: "Call Bob " trims from 9 bytes to 8, so the sizes differ and
// it is refused. The limit counts characters, not bytes.
bool field_ok(const std::optional<std::string>& value, std::size_t limit, bool empty_allowed) {
  if (!value) return true;
  if (value->empty() && empty_allowed) return true;
  const std::string_view trimmed = base::trim(*value);
  return !trimmed.empty() && trimmed.size() == value->size() && base::scalar_count(*value) <= limit &&
         value->find('\0') == std::string::npos;
}

Ordered optional_text(const std::optional<std::string>& value) {
  return value ? Ordered(*value) : Ordered();
}

// The node ids must equal the step keys built in save_to_workflow_run, "meeting" and "task", since
// the graph and the steps are stored side by side in one row.
Ordered follow_up_graph() {
  Ordered meeting = Ordered::object();
  meeting["id"] = "meeting";
  meeting["label"] = "Meeting";
  meeting["x"] = 0;
  meeting["y"] = 0;
  meeting["operation"] = Ordered{{"kind", "meeting"}};
  Ordered task = Ordered::object();
  task["id"] = "task";
  task["label"] = "Follow-up";
  task["x"] = 250;
  task["y"] = 0;
  Ordered operation = Ordered::object();
  operation["kind"] = "action_item";
  operation["item_type"] = "task";
  operation["title"] = "{{meeting}}";
  task["operation"] = std::move(operation);
  Ordered edge = Ordered::object();
  edge["from"] = "meeting";
  edge["to"] = "task";
  edge["port"] = "next";
  Ordered graph = Ordered::object();
  graph["version"] = 1;
  graph["name"] = "Meeting follow-ups";
  graph["role"] = "Owner";
  graph["nodes"] = Ordered::array({std::move(meeting), std::move(task)});
  graph["edges"] = Ordered::array({std::move(edge)});
  return graph;
}

Ordered step(Ordered output) {
  Ordered out = Ordered::object();
  out["status"] = "completed";
  out["output"] = std::move(output);
  out["branch"] = nullptr;
  return out;
}

// A key the item lacks is written as null, so the summary has the same keys whether the item was
// just built or came from stored JSON.
Ordered item_summary(const std::string& id, const Ordered& item) {
  Ordered out = Ordered::object();
  out["id"] = id;
  for (const char* key : {"title", "text", "owner", "due", "local_status"}) {
    const auto value = item.find(key);
    out[key] = value != item.end() ? *value : Ordered();
  }
  return out;
}

}  // namespace

// The field checks run first for both modes. An empty owner or due is legal only in an edit, where
// it clears the stored value; a new follow-up has to leave the field out instead.
Result<void> check_change(const Change& change, bool create, const std::vector<ExistingFollowUp>& existing) {
  if (!field_ok(change.title, 200, false) || !field_ok(change.text, 8000, false) ||
      !field_ok(change.owner, 120, !create) || !field_ok(change.due, 120, !create)) {
    return fail(uncoded, std::string(kInvalidField));
  }
  if (change.status && *change.status != "open" && *change.status != "done" && *change.status != "cancelled") {
    return fail(uncoded, std::string(kInvalidState));
  }
  if (create) {
    // A new follow-up must not carry an id, since the id is formed from the run it is stored in.
    // "open" is the one state it may name, and it is stored as open anyway.
    if (change.id || !change.title || !change.text || (change.status && *change.status != "open")) {
      return fail(uncoded, std::string(kInvalidNew));
    }
    return ok();
  }
  // With no change.id the predicate is false for every item, so an edit without an id ends as
  // kNotInMeeting. Success therefore guarantees an id that matches an entry of existing, and
  // save_to_workflow_run depends on that.
  auto found = std::find_if(existing.begin(), existing.end(),
                            [&](const ExistingFollowUp& item) { return change.id && item.id == *change.id; });
  if (found == existing.end()) return fail(uncoded, std::string(kNotInMeeting));
  if (!found->editable) return fail(uncoded, std::string(kNotEditable));
  // These tests ask whether the optional is set, not whether it holds text, so an edit that only
  // clears the due date with "" counts as a change.
  if (!change.title && !change.text && !change.owner && !change.due && !change.status) {
    return fail(uncoded, std::string(kNoChange));
  }
  return ok();
}

Ordered citation_value(const PromptSource& source, std::int64_t recording, std::string_view title) {
  Ordered out = Ordered::object();
  out["session_id"] = recording;
  out["session_title"] = std::string(title);
  // An unknown start stays null, which keeps it apart from a real start at 0.
  out["start_ms"] = source.start_ms ? Ordered(*source.start_ms) : Ordered();
  out["text"] = source.text;
  out["speaker"] = source.name;
  return out;
}

Result<Ordered> save_to_workflow_run(store::Connection& db, std::int64_t recording, const FollowUpContext& context,
                                     const ProposalSet& proposals, std::string_view trigger, std::string_view key,
                                     const Json& inputs) {
  Ordered items = Ordered::array();
  std::uint64_t created = 0;
  std::uint64_t updated = 0;
  const std::string graph_text = base::json::to_compact_string(follow_up_graph());
  const std::string input_text = base::json::to_compact_string(inputs);
  for (const auto& accepted : proposals.accepted) {
    const Change& change = accepted.change;
    // This guards the dereferences of title, text and id further down; they have no checks of
    // their own.
    TRY(check_change(change, proposals.create, context.existing));
    if (proposals.create) {
      // The stored title, text and type are read from the validated result, not from the change
      // itself.
      const Json built =
          TRY(role_workflows::validate_action_item(*change.title, *change.text, role_workflows::ItemType::task, std::nullopt));
      Ordered item = Ordered::object();
      for (const char* field : {"title", "text", "item_type"}) item[field] = Ordered(built.at(field));
      item["owner"] = optional_text(change.owner);
      item["due"] = optional_text(change.due);
      item["local_status"] = "open";
      item["created_from"] = std::string(trigger);
      Ordered citations = Ordered::array();
      // The primary source comes first and its context rows follow. Without a verification the
      // citations stay an empty array.
      if (accepted.verified) {
        citations.push_back(citation_value(accepted.verified->source, recording, context.title));
        for (const auto& row : accepted.verified->context) citations.push_back(citation_value(row, recording, context.title));
      }
      Ordered meeting_output = Ordered::object();
      meeting_output["meeting"] = context.title;
      meeting_output["sessions"] = Ordered::array({recording});
      // Copied before meeting_output is moved into its own step, so that the task step carries the
      // meeting and sessions too.
      Ordered task_output = meeting_output;
      task_output["action_item"] = item;
      task_output["citations"] = std::move(citations);
      Ordered steps = Ordered::object();
      steps["meeting"] = step(std::move(meeting_output));
      steps["task"] = step(std::move(task_output));
      auto insert = TRY(db.prepare(
          "INSERT INTO workflow_runs(workflow_id,session_id,status,graph,steps) VALUES(0,?1,'completed',?2,?3)"));
      TRY(insert.bind_all(recording, graph_text, base::json::to_compact_string(steps)));
      TRY(insert.execute());
      // Has to be read before the next insert, which would replace the connection's last row id.
      // Both rows below refer to this run.
      const std::int64_t run = db.last_insert_rowid();
      auto input = TRY(db.prepare("INSERT INTO workflow_run_inputs(run_id,origin,event_key,input) VALUES(?1,?2,?3,?4)"));
      // The counter is still the zero-based position here: three new items under key "k" get
      // "k:0", "k:1" and "k:2".
      TRY(input.bind_all(run, std::string(trigger), std::string(key) + ":" + std::to_string(created), input_text));
      TRY(input.execute());
      auto source = TRY(db.prepare("INSERT INTO workflow_run_sources(run_id,session_id) VALUES(?1,?2)"));
      TRY(source.bind_all(run, recording));
      TRY(source.execute());
      ++created;
      items.push_back(item_summary("builder:" + std::to_string(run) + ":task", item));
      continue;
    }
    const ExistingFollowUp& target = *std::find_if(context.existing.begin(), context.existing.end(),
                                                   [&](const ExistingFollowUp& e) { return e.id == *change.id; });
    // Read afresh for every change, so a second edit of the same run sees the steps and revision
    // left by the first.
    auto read = TRY(db.prepare("SELECT revision,steps FROM workflow_runs WHERE id=?1"));
    TRY(read.bind(1, target.run_id));
    if (!TRY(read.step())) return fail(uncoded, std::string("Query returned no rows"));
    const std::int64_t revision = read.column_int64(0);
    Ordered steps = TRY(base::json::parse_ordered(read.column_text(1)));
    Ordered* item = nullptr;
    // Each level is tested before it is indexed, because operator[] on a mutable object would add
    // a missing key. The pointer leads into steps, so the assignments below change the text that
    // is written back.
    if (steps.is_object() && steps.contains(target.node) && steps[target.node].is_object() &&
        steps[target.node].contains("output") && steps[target.node]["output"].contains("action_item")) {
      item = &steps[target.node]["output"]["action_item"];
    }
    if (!item || !item->is_object()) return fail(uncoded, std::string(kFollowUpChanged));
    if (change.title) (*item)["title"] = *change.title;
    if (change.text) (*item)["text"] = *change.text;
    // Three cases: absent keeps the stored owner, "" sets null, other text replaces it. The due
    // date works alike.
    if (change.owner) (*item)["owner"] = change.owner->empty() ? Ordered() : Ordered(*change.owner);
    if (change.due) (*item)["due"] = change.due->empty() ? Ordered() : Ordered(*change.due);
    if (change.status) (*item)["local_status"] = *change.status;
    // If revision 5 was read, the row is written only while it is still 5 and then becomes 6. Zero
    // affected rows mean another writer came first, and its change is kept.
    auto update = TRY(db.prepare("UPDATE workflow_runs SET revision=revision+1,steps=?3 WHERE id=?1 AND revision=?2"));
    TRY(update.bind_all(target.run_id, revision, base::json::to_compact_string(steps)));
    if (TRY(update.execute()) == 0) return fail(uncoded, std::string(kFollowUpChanged));
    ++updated;
    items.push_back(item_summary(target.id, *item));
  }
  Ordered result = Ordered::object();
  result["created"] = created;
  result["updated"] = updated;
  result["skipped"] = proposals.skipped;
  result["unchecked"] = proposals.unsupported;
  result["items"] = std::move(items);
  return result;
}

}  // namespace corvalune::meeting_followups
