// The automation record, its listing and its save. A save freezes the definition's graph at the revision
// the editor showed, checks the automation's own revision, chooses where its walk over completed meetings
// starts, and cancels the automatic runs still queued when the trigger goes off.

#include "role_workflows/automations.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/json.h"
#include "base/text.h"
#include "command/args.h"
#include "role_workflows/commands.h"
#include "role_workflows/graph.h"
#include "role_workflows/validation.h"
#include "store/sql.h"
#include "store/store_handle.h"
#include "store/titles_labels.h"

namespace corvalune::role_workflows {
namespace {

using command::CommandCall;
using command::CommandValue;
using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// The order matters as well as the names: read_automation gives the elements of an array their
// meaning by position in this list. Moving an entry changes how arrays are read, and a new entry
// also needs a branch in read_member and a value in write_automation.
constexpr std::array<std::string_view, 11> kAutomationKeys = {
    "workflow_id",  "revision",      "enabled",      "mode",           "intent_rule", "intent_condition",
    "label_filter", "meeting_scope", "title_filter", "interval_hours", "next_due"};

// Accepts only JSON integers, so 3.0 is refused as a wrong type even though its value is whole.
Result<std::int64_t> read_integer(const Json& value, std::string_view key) {
  if (!value.is_number_integer()) return fail(uncoded, fmt::format("invalid type for `{}`, expected i64", key));
  // The JSON library keeps parsed non-negative integers as unsigned, and converting one above
  // INT64_MAX would turn it negative. 9223372036854775807 passes; 9223372036854775808 is refused.
  if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return fail(uncoded, fmt::format("invalid value for `{}`, expected i64", key));
  }
  return value.get<std::int64_t>();
}

Result<std::string> read_text(const Json& value, std::string_view key) {
  if (!value.is_string()) return fail(uncoded, fmt::format("invalid type for `{}`, expected a string", key));
  return value.get<std::string>();
}

// Sets the one field the key names. A key with no branch here falls through to ok() and changes
// nothing, so callers pass only keys from kAutomationKeys.
Result<void> read_member(Automation& out, std::string_view key, const Json& value) {
  if (key == "workflow_id")
    out.workflow_id = TRY(read_integer(value, key));
  else if (key == "revision")
    out.revision = TRY(read_integer(value, key));
  else if (key == "enabled") {
    if (!value.is_boolean()) return fail(uncoded, "invalid type for `enabled`, expected a boolean");
    out.enabled = value.get<bool>();
  } else if (key == "mode")
    out.mode = TRY(read_text(value, key));
  else if (key == "intent_rule")
    out.intent_rule = TRY(read_text(value, key));
  else if (key == "intent_condition")
    out.intent_condition = TRY(read_text(value, key));
  else if (key == "label_filter")
    out.label_filter = TRY(read_text(value, key));
  else if (key == "meeting_scope")
    out.meeting_scope = TRY(read_text(value, key));
  else if (key == "title_filter")
    out.title_filter = TRY(read_text(value, key));
  else if (key == "interval_hours")
    out.interval_hours = TRY(read_integer(value, key));
  else if (key == "next_due")
    out.next_due = TRY(read_integer(value, key));
  return ok();
}

// Keys an object may leave out, in which case the field keeps the default Automation gives it. The
// array form has no such allowance.
bool optional_key(std::string_view key) {
  return key == "intent_condition" || key == "label_filter" || key == "meeting_scope";
}

}  // namespace

// Reads an automation from either an object with named fields or an array with all 11 values in
// kAutomationKeys order. It checks shape and types only; ranges and allowed words are left to
// automation_in_bounds.
Result<Automation> read_automation(const Json& value) {
  Automation out;
  if (value.is_array()) {
    // Checked before any element is read, since the loop below indexes value up to the full key
    // count.
    if (value.size() != kAutomationKeys.size()) {
      return fail(uncoded, 
          fmt::format("invalid length {}, expected struct Automation with 11 elements", value.size()));
    }
    for (std::size_t i = 0; i < kAutomationKeys.size(); ++i)
      TRY(read_member(out, kAutomationKeys[i], value[i]));
    return out;
  }
  if (!value.is_object()) return fail(uncoded, "invalid type, expected struct Automation");
  for (const auto& [key, member] : value.items()) {
    // Unknown names are refused instead of ignored, so a misspelt optional key cannot silently
    // leave its default in place.
    if (std::find(kAutomationKeys.begin(), kAutomationKeys.end(), key) == kAutomationKeys.end()) {
      return fail(uncoded, fmt::format("unknown field `{}`", key));
    }
    TRY(read_member(out, key, member));
  }
  // Runs after the members are read, so an object with both a wrongly typed field and a missing
  // one reports the wrong type.
  for (const std::string_view key : kAutomationKeys) {
    if (!optional_key(key) && !value.contains(std::string(key)))
      return fail(uncoded, fmt::format("missing field `{}`", key));
  }
  return out;
}

// Uses the ordered JSON type so that the fields come out in the order they are set here, the same
// order as kAutomationKeys; the plain type would sort them by name.
Ordered write_automation(const Automation& automation) {
  Ordered out = Ordered::object();
  out["workflow_id"] = automation.workflow_id;
  out["revision"] = automation.revision;
  out["enabled"] = automation.enabled;
  out["mode"] = automation.mode;
  out["intent_rule"] = automation.intent_rule;
  out["intent_condition"] = automation.intent_condition;
  out["label_filter"] = automation.label_filter;
  out["meeting_scope"] = automation.meeting_scope;
  out["title_filter"] = automation.title_filter;
  out["interval_hours"] = automation.interval_hours;
  out["next_due"] = automation.next_due;
  return out;
}

// Gives the highest arrival number so far, the point after which only later meetings count as new.
// An aggregate without grouping returns exactly one row, and coalesce turns the null of an empty
// table into 0, so the result of step needs no test.
Result<std::int64_t> latest_arrival_seq(store::Connection& db) {
  auto select = TRY(db.prepare("SELECT coalesce(max(seq),0) FROM workflow_arrivals"));
  TRY(select.step());
  return select.column_int64(0);
}

namespace {

Result<CommandValue> workflow_automations(CommandServices& services, const CommandCall&) {
  auto store = TRY(store::require_open(services.store));
  auto db = TRY(store->connection());
  // The last three columns are selected out of the record's order, hence the indexes 8, 9 and 10
  // among the fields below. A column added in the middle would shift them. There is no ORDER BY,
  // so callers get no promised order.
  auto select = TRY(db->prepare(
      "SELECT workflow_id, revision, enabled, mode, intent_rule, title_filter, interval_hours, next_due, "
      "intent_condition, label_filter, meeting_scope FROM workflow_automation"));
  Ordered list = Ordered::array();
  while (TRY(select.step())) {
    list.push_back(write_automation(Automation{.workflow_id = select.column_int64(0),
                                               .revision = select.column_int64(1),
                                               .enabled = select.column_int64(2) != 0,
                                               .mode = select.column_text(3),
                                               .intent_rule = select.column_text(4),
                                               .intent_condition = select.column_text(8),
                                               .label_filter = select.column_text(9),
                                               .meeting_scope = select.column_text(10),
                                               .title_filter = select.column_text(5),
                                               .interval_hours = select.column_int64(6),
                                               .next_due = select.column_int64(7)}));
  }
  return CommandValue{base::json::to_compact_string(list)};
}

// The record's own bounds; the first that fails refuses the save.
bool automation_in_bounds(const Automation& a, std::int64_t now) {
  static constexpr std::array<std::string_view, 4> kModes = {"manual", "meeting", "schedule", "intent"};
  if (std::find(kModes.begin(), kModes.end(), a.mode) == kModes.end()) return false;
  // Text limits apply to the values as sent, because save_checked trims only afterwards: a label
  // of 78 letters with three spaces around it counts as 81 and is refused.
  if (base::scalar_count(a.title_filter) > 200) return false;
  if (base::scalar_count(a.label_filter) > 80) return false;
  if (a.meeting_scope != "new" && a.meeting_scope != "all") return false;
  if (base::scalar_count(a.intent_condition) > 600) return false;
  // A blank condition is accepted while the trigger is off or in another mode, so an unfinished
  // intent automation can be saved disabled.
  if (a.mode == "intent" && a.enabled && base::is_blank(a.intent_condition)) return false;
  // One hour, one day or one week. This holds in every mode, so even a manual automation must send
  // one of the three.
  if (a.interval_hours != 1 && a.interval_hours != 24 && a.interval_hours != 168) return false;
  // The due time must lie strictly ahead: with now at 1000, 1000 is refused and 1001 passes. A
  // disabled schedule may keep a past time.
  if (a.mode == "schedule" && a.enabled && a.next_due <= now) return false;
  return true;
}

// The parts of the saved row that decide whether a save is current and whether its cursor may be
// kept.
struct ExistingAutomation {
  std::int64_t revision = 0;
  bool enabled = false;
  std::int64_t cursor = 0;
  std::string mode;
  std::string meeting_scope;
};

// Reads the definition and the saved row, then writes on the strength of both, so it must run
// inside one transaction. A failure at any step returns before the later writes.
Result<void> save_automation(store::Connection& db, const Automation& a, std::int64_t definition_revision) {
  std::string graph_text;
  {
    auto select = TRY(db.prepare("SELECT graph FROM workflow_definitions WHERE id=?1 AND revision=?2"));
    TRY(select.bind_all(a.workflow_id, definition_revision));
    // No row means the definition is gone or has moved to another revision than the one the caller
    // saw; either way the save stops here.
    if (!TRY(select.step())) return fail(uncoded, std::string("Query returned no rows"));
    graph_text = select.column_text(0);
  }
  // Strict validation applies to disabled automations too, so no graph that fails it is stored
  // with one.
  TRY(validate_graph(TRY(parse_graph_text(graph_text)), Strictness::strict));
  std::optional<ExistingAutomation> existing;
  {
    auto select =
        TRY(db.prepare("SELECT revision, enabled, cursor, mode, meeting_scope FROM workflow_automation WHERE "
                       "workflow_id=?1"));
    TRY(select.bind(1, a.workflow_id));
    if (TRY(select.step())) {
      existing = ExistingAutomation{select.column_int64(0), select.column_int64(1) != 0,
                                    select.column_int64(2), select.column_text(3), select.column_text(4)};
    }
  }
  // Guards against overwriting someone else's save. With revision 4 stored, a save sending 4 is
  // accepted and stores 5; a second save still sending 4 gets kTriggerChanged. A workflow with no
  // automation yet must send 0, and its first row gets 1.
  if ((existing ? existing->revision : 0) != a.revision) return fail(uncoded, std::string(kTriggerChanged));
  std::int64_t cursor = 0;
  // Through save_checked this scope arrives only with schedule mode, as the other modes are set to
  // "new". Zero is also what latest_arrival_seq gives when nothing has arrived.
  if (a.meeting_scope == "all") {
    cursor = 0;
  } else if (existing && existing->enabled && a.enabled && existing->mode == a.mode &&
             existing->meeting_scope == a.meeting_scope) {
    cursor = existing->cursor;  // a trigger that stays on neither skips nor repeats a meeting
  } else {
    // Covers a first save, a trigger switched on or off, and a change of mode or scope. If the
    // latest arrival is 57, the cursor becomes 57 and meetings up to it are left behind.
    cursor = TRY(latest_arrival_seq(db));
  }
  // One row per workflow: the first save inserts it and later ones replace every other column. The
  // graph text goes in exactly as it was read, so later edits of the definition do not reach this
  // automation until it is saved again.
  auto upsert = TRY(db.prepare(
      "INSERT INTO workflow_automation(workflow_id, revision, enabled, mode, intent_rule, title_filter, "
      "interval_hours, next_due, cursor, graph, intent_condition, label_filter, meeting_scope) "
      "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) ON CONFLICT(workflow_id) DO UPDATE SET "
      "revision=excluded.revision, enabled=excluded.enabled, mode=excluded.mode, "
      "intent_rule=excluded.intent_rule, title_filter=excluded.title_filter, "
      "interval_hours=excluded.interval_hours, next_due=excluded.next_due, cursor=excluded.cursor, "
      "graph=excluded.graph, intent_condition=excluded.intent_condition, label_filter=excluded.label_filter, "
      "meeting_scope=excluded.meeting_scope"));
  TRY(upsert.bind_all(a.workflow_id, (existing ? existing->revision : 0) + 1, std::int64_t{a.enabled ? 1 : 0},
                      a.mode, a.intent_rule, a.title_filter, a.interval_hours, a.next_due, cursor, graph_text,
                      a.intent_condition, a.label_filter, a.meeting_scope));
  TRY(upsert.execute());
  if (!a.enabled || a.mode == "manual") {
    // Runs this trigger queued and that have not started yet go with it; manual starts stay.
    TRY(store::execute_with_id(db,
                               "UPDATE workflow_runs SET status='cancelled', revision=revision+1 WHERE "
                               "workflow_id=?1 AND status='queued' AND id IN (SELECT run_id FROM "
                               "workflow_run_inputs WHERE origin<>'manual')",
                               a.workflow_id));
  }
  return ok();
}

// Turns the call's arguments into a normalized automation and saves it. The order counts: the
// bounds judge the values as sent, then the text is trimmed and the mode rules applied, and only
// then does the transaction open.
Result<CommandValue> save_checked(CommandServices& services, const CommandCall& call) {
  const command::Args args(call);
  const Json raw = TRY(args.raw("automation"));
  auto read = read_automation(raw);
  if (!read) {
    // Wraps the reader's message so the error names the command and the argument as well as the
    // field.
    return fail(command::invalid_args_text(call.name, "automation", read.error().text()));
  }
  Automation automation = std::move(*read);
  const std::int64_t definition_revision = TRY(args.int64("definitionRevision"));
  auto store = TRY(store::require_open(services.store));
  if (!automation_in_bounds(automation, base::clock().unix_seconds()))
    return fail(uncoded, std::string(kTriggerInvalid));
  automation.intent_condition = std::string(base::trim(automation.intent_condition));
  const std::string label = std::string(base::trim(automation.label_filter));
  // A blank label is stored as an empty string and never goes through normalize_label; any other
  // label takes its normalized form, and a failure there ends the save.
  automation.label_filter = label.empty() ? std::string() : TRY(store::normalize_label(label));
  // A manual automation is stored as off, whatever the caller sent.
  if (automation.mode == "manual") automation.enabled = false;
  if (automation.mode != "schedule") automation.meeting_scope = "new";
  auto db = TRY(store->connection());
  // An immediate transaction takes SQLite's write lock at the start, so no other writer can change
  // the revision between its check and the upsert. The upsert and the cancelling of queued runs
  // also take effect together or not at all.
  TRY(store::in_immediate_transaction(*db,
                                      [&] { return save_automation(*db, automation, definition_revision); }));
  return CommandValue{};
}

Result<CommandValue> workflow_automation_save(CommandServices& services, const CommandCall& call) {
  // The result is held, not unwrapped with TRY, because TRY would return on a failed save before
  // the callback below could run.
  auto saved = save_checked(services, call);
  // Intent automations are offered to the meeting workflows, which read them again whatever happened.
  if (services.automations_changed) services.automations_changed();
  return saved;
}

}  // namespace

Result<void> install_automation_commands(command::Registrar& registrar, CommandServices& services) {
  return command::install<CommandServices>(registrar, services,
                                           {{"workflow_automations", workflow_automations},
                                            {"workflow_automation_save", workflow_automation_save}});
}

}  // namespace corvalune::role_workflows
