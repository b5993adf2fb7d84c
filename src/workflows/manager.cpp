// The cached workflows state: its load, its one save with the intent automations' runs, the settings
// replacement and reset, and the intent automations presented as workflows.

#include "workflows/manager.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "role_workflows/runs.h"
#include "store/settings.h"
#include "store/sqlite.h"
#include "store/store_handle.h"

namespace corvalune::workflows {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kInvalidMeeting = "Invalid detected meeting.";

// The revision is part of the id, so a suggestion found under revision 3 of automation 7 carries
// "workflow-7-r3" and stops matching once the automation is at revision 4. Both the workflows
// offered to detection and the match in queue_intent_runs build their ids here, so the format must
// stay common to both.
std::string intent_workflow_id(std::int64_t workflow_id, std::int64_t revision) {
  return "workflow-" + std::to_string(workflow_id) + "-r" + std::to_string(revision);
}

// A generic reading of a stored or new document; a text that does not read counts as null.
Json generic(std::string_view text) {
  auto parsed = base::json::parse(text);
  return parsed ? std::move(*parsed) : Json();
}

// EXISTS yields exactly one row, 0 or 1, so the step needs no check for a missing row. NOCASE
// folds ASCII letters only: "Sales" equals "SALES", but "É" and "é" differ.
Result<bool> has_label(store::Connection& db, std::int64_t recording, const std::string& label) {
  auto select = TRY(db.prepare(
      "SELECT EXISTS(SELECT 1 FROM session_labels WHERE session_id=?1 AND label=?2 COLLATE NOCASE)"));
  TRY(select.bind_all(recording, label));
  TRY(select.step());
  return select.column_int64(0) != 0;
}

struct IntentRow {
  std::int64_t workflow_id = 0;
  std::int64_t revision = 0;
  std::string graph;
  std::string title_filter;
  std::string label_filter;
};

// The runs that the new suggestions of `next` ask for, queued inside the open transaction.
Result<void> queue_intent_runs(store::Connection& db, const Json& stored, const std::string& next_text) {
  const Json next = TRY(base::json::parse(next_text));
  // The rows are copied out first, and the inner block ends the SELECT before queue_run works on
  // the same connection.
  std::vector<IntentRow> rows;
  {
    auto select = TRY(
        db.prepare("SELECT workflow_id,revision,graph,intent_rule,title_filter,label_filter FROM "
                   "workflow_automation WHERE enabled=1 AND mode='intent'"));
    while (TRY(select.step())) {
      // Column 3 is intent_rule, so the two filters are read from columns 4 and 5.
      rows.push_back({select.column_int64(0), select.column_int64(1), select.column_text(2),
                      select.column_text(4), select.column_text(5)});
    }
  }
  const Json* before = stored.is_object() ? base::json::find_member(stored, "suggestions") : nullptr;
  // Suggestions are compared by id alone; changed text under a known id queues nothing. An absent
  // id is treated as null, so a suggestion without an id matches an old one that lacks it too. If
  // the stored document is not an object or has no suggestions array, every suggestion counts as
  // new.
  const auto existed = [&](const Json& suggestion) {
    if (!before || !before->is_array()) return false;
    const Json* id = base::json::find_member(suggestion, "id");
    const Json wanted = id ? *id : Json();
    for (const auto& old : *before) {
      const Json* old_id = base::json::find_member(old, "id");
      if (old.is_object() && (old_id ? *old_id : Json()) == wanted) return true;
    }
    return false;
  };
  const Json* suggestions = base::json::find_member(next, "suggestions");
  if (!suggestions || !suggestions->is_array() || rows.empty()) return ok();
  for (const auto& suggestion : *suggestions) {
    if (existed(suggestion)) continue;
    const Json* workflow = base::json::find_member(suggestion, "workflow_id");
    const Json* title = base::json::find_member(suggestion, "recording_title");
    const std::string title_text = title && title->is_string() ? title->get<std::string>() : std::string();
    for (const auto& row : rows) {
      if (!workflow || !workflow->is_string() ||
          workflow->get<std::string>() != intent_workflow_id(row.workflow_id, row.revision)) {
        continue;
      }
      if (!title_matches(title_text, row.title_filter)) continue;
      const Json* session = base::json::find_member(suggestion, "session_id");
      // The JSON library keeps non-negative integers as unsigned, so a value such as
      // 9223372036854775808 passes the integer test but does not fit the signed id below. Such a
      // value fails the whole save instead of skipping one suggestion. The check is reached only
      // after the workflow id and title have matched.
      if (!session || !session->is_number_integer() ||
          (session->is_number_unsigned() &&
           session->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
        return fail(uncoded, std::string(kInvalidMeeting));
      }
      const std::int64_t recording = session->get<std::int64_t>();
      if (!row.label_filter.empty() && !TRY(has_label(db, recording, row.label_filter))) continue;
      const Json* id = base::json::find_member(suggestion, "id");
      // For example, suggestion "ab12" of automation 7 at revision 3 gives "intent:7:3:ab12". An
      // id that is missing or not a string leaves the last part empty.
      const std::string key = "intent:" + std::to_string(row.workflow_id) + ":" + std::to_string(row.revision) +
                              ":" + (id && id->is_string() ? id->get<std::string>() : std::string());
      TRY(base::as_text(role_workflows::queue_run(db, role_workflows::QueuedRun{.workflow_id = row.workflow_id,
                                                                   .graph_text = row.graph,
                                                                   .meetings = {recording},
                                                                   .origin = "intent",
                                                                   .event_key = key,
                                                                   .input = base::json::to_compact_string(suggestion)})));
    }
  }
  return ok();
}

}  // namespace

bool title_matches(std::string_view title, std::string_view filter) {
  if (filter.empty()) return true;
  return base::lower_case(title).find(base::lower_case(filter)) != std::string::npos;
}

Result<void, WorkflowError> load_state(MeetingWorkflows::Data& data, store::StoreHandle& store) {
  if (data.cached) return ok();
  auto stored = store::load_setting(store, kStateKey);
  if (!stored) return storage_unavailable();
  // Nothing is cached on any error, so the next call reads again; the row is never written here.
  data.cached = *stored ? TRY(read_state(**stored)) : empty_state(0);
  // A detection that left items unchecked is offered again.
  const auto& last = data.cached->last_detection;
  // Cleared first, so a retry taken from a previously loaded document does not survive a reload
  // that has nothing unchecked.
  data.retry_job.reset();
  if (last && last->unchecked > 0) {
    // The three flags are force_followups, check_intents and intents_only: the retry looks for
    // follow-ups even when detection is off, and leaves the intent automations alone. It carries
    // the generation current at load time.
    data.retry_job = DetectionJob{last->session_id, data.generation, true, false, false};
  }
  return ok();
}

Result<void, WorkflowError> save_state(MeetingWorkflows::Data& data, store::StoreHandle& store,
                                       WorkflowState state) {
  const std::string text = state.serialize();
  // Checked before the transaction opens, so an oversized document touches nothing; a text of
  // exactly the limit is accepted.
  if (text.size() > kMaxDocumentBytes) return storage_unavailable();
  if (!store.is_open()) return storage_unavailable();
  auto db = TRY(store.connection());
  // IMMEDIATE takes SQLite's write lock at once, so no other connection can change the row between
  // the read below and the upsert.
  if (!db->execute_batch("BEGIN IMMEDIATE")) return storage_unavailable();
  // Every early return in this lambda, including those made by TRY, leaves only the lambda, so all
  // failures reach the single rollback after it.
  auto written = [&]() -> Result<void, WorkflowError> {
    std::string stored_text;
    {
      // The comparison uses the stored row rather than the cache. The coalesce always gives one
      // row; before the first save it is '{}', which makes every suggestion new.
      auto read = db->prepare("SELECT coalesce((SELECT value FROM settings WHERE key=?1),'{}')");
      if (!read || !read->bind(1, kStateKey) || !read->step()) return storage_unavailable();
      stored_text = read->column_text(0);
    }
    // The old text must be read before the upsert replaces it. Sharing the transaction means a run
    // is never committed without its suggestion, nor the suggestion without its run.
    TRY(queue_intent_runs(*db, generic(stored_text), text));
    auto upsert = db->prepare(
        "INSERT INTO settings(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value");
    if (!upsert || !upsert->bind_all(kStateKey, text) || !upsert->execute()) return storage_unavailable();
    if (!db->execute_batch("COMMIT")) return storage_unavailable();
    return ok();
  }();
  // A failed COMMIT also arrives here, since it can leave the transaction open.
  if (!written) {
    db->rollback_quietly();
    return written;
  }
  // Only after the commit, so the cache never runs ahead of the row.
  data.cached = std::move(state);
  return ok();
}

Result<void, WorkflowError> replace_settings(MeetingWorkflows::Data& data, store::StoreHandle& store,
                                             Settings settings, std::uint64_t expected_revision) {
  TRY(load_state(data, store));
  const std::uint64_t current = data.cached->config_revision;
  // With the document at revision 6, a caller who still holds 5 is refused, so settings saved in
  // between are not overwritten unseen.
  if (expected_revision != current) return workflow_failure(WorkflowFailure::settings_changed);
  // One more step would wrap to 0 and let old revisions match again.
  if (current == std::numeric_limits<std::uint64_t>::max()) return storage_unavailable();
  // Edited as a copy, so a failed save leaves the cached settings and revision as they were.
  WorkflowState next = *data.cached;
  next.settings = std::move(settings);
  next.config_revision = current + 1;
  TRY(save_state(data, store, std::move(next)));
  ++data.settings_generation;
  return ok();
}

Result<std::vector<Workflow>, WorkflowError> intent_automations_for_recording(
    store::StoreHandle& store, std::optional<std::int64_t> recording) {
  if (!store.is_open()) return storage_unavailable();
  auto db = TRY(store.connection());
  struct Row {
    std::int64_t workflow_id = 0;
    std::int64_t revision = 0;
    std::string condition, title_filter, label_filter, graph;
  };
  std::vector<Row> rows;
  {
    // The join leaves out automations whose definition no longer exists, and the trim those whose
    // condition is empty or only spaces.
    auto select = db->prepare(
        "SELECT a.workflow_id,a.revision,a.intent_condition,a.title_filter,a.label_filter,a.graph FROM "
        "workflow_automation a JOIN workflow_definitions d ON d.id=a.workflow_id WHERE a.enabled=1 AND "
        "a.mode='intent' AND trim(a.intent_condition)!=''");
    if (!select) return storage_unavailable();
    while (true) {
      auto more = select->step();
      if (!more) return storage_unavailable();
      if (!*more) break;
      rows.push_back({select->column_int64(0), select->column_int64(1), select->column_text(2),
                      select->column_text(3), select->column_text(4), select->column_text(5)});
    }
  }
  std::optional<std::string> title;
  std::vector<Workflow> workflows;
  for (const auto& row : rows) {
    if (recording) {
      // The title is read once, when the first automation needs it. Without automations the
      // sessions table is not queried, so an unknown recording gives an empty list; otherwise it
      // is an error.
      if (!title) {
        auto read = db->prepare("SELECT coalesce(title,calendar_title,'') FROM sessions WHERE id=?1");
        if (!read || !read->bind(1, *recording)) return storage_unavailable();
        auto found = read->step();
        if (!found || !*found) return storage_unavailable();
        title = read->column_text(0);
      }
      if (!title_matches(*title, row.title_filter)) continue;
      if (!row.label_filter.empty()) {
        auto labelled = has_label(*db, *recording, row.label_filter);
        if (!labelled) return storage_unavailable();
        if (!*labelled) continue;
      }
    }
    auto graph = base::json::parse(row.graph);
    // One graph that cannot be parsed fails the whole list, but only if its automation passed the
    // filters.
    if (!graph) return storage_unavailable();
    const Json* name = base::json::find_member(*graph, "name");
    workflows.push_back(Workflow{.id = intent_workflow_id(row.workflow_id, row.revision),
                                 .name = name && name->is_string() ? name->get<std::string>() : "Workflow",
                                 .instruction = row.condition,
                                 .enabled = true,
                                 .trigger = std::nullopt,
                                 .steps = {}});
  }
  return workflows;
}

// The cached switch is tested first and spares the query. A failed query counts as no automations,
// so the answer is then false.
bool detection_wanted(store::StoreHandle& store, const MeetingWorkflows::Data& data) {
  if (data.cached && data.cached->settings.detect_followups) return true;
  auto intents = intent_automations_for_recording(store, std::nullopt);
  return intents && !intents->empty();
}

void MeetingWorkflows::refresh_from_store(const base::Slot<store::StoreHandle>& slot) {
  auto store = slot.get();
  if (!store || !store->is_open()) return;
  auto locked = data_.lock();
  if (!locked) return;
  Data& data = **locked;
  // On a failed load work_pending keeps its previous value.
  if (auto loaded = load_state(data, *store); !loaded) {
    data.load_error = std::move(loaded).error().message();
    return;
  }
  work_pending.store(detection_wanted(*store, data), std::memory_order_release);
}

// The order matters. Cancelling takes the state lock itself, so it comes before the lock here, and
// the reload then sees the new generation. The cache must be emptied because load_state returns at
// once while one exists. The lock ends with the if statement, before refresh_from_store takes it
// again.
void MeetingWorkflows::forget_cached_state(const base::Slot<store::StoreHandle>& store) {
  cancel_pending_detection();
  if (auto locked = data_.lock()) (*locked)->cached.reset();
  refresh_from_store(store);
}

}  // namespace corvalune::workflows
