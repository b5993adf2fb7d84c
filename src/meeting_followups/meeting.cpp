/*
 * Builds the snapshot in a fixed order: title, transcript rows, linked workflow runs, then the
 * suggestions kept in the settings. Each part is read into the context for the model and, in rawer
 * form, into JSON that is hashed at the end. Whatever enters that JSON decides which changes a
 * later load will notice, so the queries need a stable order. A meeting over one of the limits
 * fails as a whole and is never shortened.
 */
#include "meeting_followups/meeting.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/sha256.h"
#include "store/sqlite.h"

namespace corvalune::meeting_followups {
namespace {

using Json = nlohmann::json;

// The query asks for one row more than this, so a longer transcript is noticed and refused without
// reading all of it.
constexpr std::int64_t kMaxUtterances = 10000;
constexpr std::size_t kMaxTranscriptBytes = 200000;
constexpr std::int64_t kMaxLinkedRuns = 200;

// All five columns enter the fingerprint, so a new revision, status or steps text of a linked run
// counts as a change of the meeting.
struct RunRow {
  std::int64_t id = 0;
  std::int64_t revision = 0;
  std::string status;
  std::string steps;
  std::int64_t session_id = 0;
};

// Only JSON integers match: for recording 42, [7,42] holds it but ["42"] does not.
bool holds_recording(const Json& sessions, std::int64_t recording) {
  return std::any_of(sessions.begin(), sessions.end(), [&](const Json& entry) {
    return entry.is_number_integer() && entry.get<std::int64_t>() == recording;
  });
}

using base::json::text_member;

bool absent_or_null(const Json& object, std::string_view name) {
  const Json* value = base::json::find_member(object, name);
  return !value || value->is_null();
}

// The stored follow-up items of one linked run that belong to the recording, in node-id order.
Result<void> add_run_items(const RunRow& run, std::int64_t recording, std::vector<ExistingFollowUp>& existing) {
  // Steps that cannot be parsed end the whole load; the run is not skipped.
  const Json steps = TRY(base::json::parse(run.steps));
  if (!steps.is_object()) return fail(uncoded, std::string("the steps of a run must be an object at line 1 column 1"));
  // The JSON object iterates its keys in sorted text order, so node "10" comes before node "2".
  for (const auto& [node, step] : steps.items()) {
    const Json* output = step.is_object() ? base::json::find_member(step, "output") : nullptr;
    if (!output || !output->is_object()) continue;
    const Json* item = base::json::find_member(*output, "action_item");
    if (!item || item->is_null()) continue;
    const Json* sessions = base::json::find_member(*output, "sessions");
    const bool has_sessions = sessions && sessions->is_array();
    // A list of sessions decides alone when there is one; the run's own session counts only
    // without it. A run of recording 5 with sessions [7] therefore belongs to 7, not to 5.
    const bool belongs = has_sessions ? holds_recording(*sessions, recording) : run.session_id == recording;
    if (!belongs) continue;
    // An item shared by several recordings, such as sessions [5,7], is listed for both but is
    // editable from neither.
    const bool single = !has_sessions || (sessions->size() == 1 && holds_recording(*sessions, recording));
    const Json empty = Json::object();
    // An action item that is not an object is still listed, with empty texts and the status
    // "open", but fails the editable test below.
    const Json& fields = item->is_object() ? *item : empty;
    const Json* step_status = base::json::find_member(step, "status");
    // Editing needs a completed run and a completed step, one recording, and a task with no
    // provider, draft or delivery. A null in those last three fields counts as absent.
    const bool editable = run.status == "completed" && step_status && *step_status == "completed" && single &&
                          text_member(fields, "item_type") == "task" && absent_or_null(fields, "provider") &&
                          absent_or_null(fields, "draft") && absent_or_null(fields, "delivery");
    std::optional<std::string> binding;
    if (text_member(fields, "created_from") == "meeting_detection") {
      const Json* citations = base::json::find_member(*output, "citations");
      // Only the first citation is used. It must name this recording and have its start, text and
      // speaker in the expected types; otherwise the item stays without a binding.
      if (citations && citations->is_array() && !citations->empty() && (*citations)[0].is_object()) {
        const Json& first = (*citations)[0];
        const Json* session = base::json::find_member(first, "session_id");
        const Json* start = base::json::find_member(first, "start_ms");
        const auto text = text_member(first, "text");
        const auto speaker = text_member(first, "speaker");
        if (session && session->is_number_integer() && session->get<std::int64_t>() == recording && start &&
            start->is_number_integer() && text && speaker) {
          binding = evidence_fingerprint(start->get<std::int64_t>(), *text, *speaker);
        }
      }
    }
    existing.push_back(ExistingFollowUp{.id = "builder:" + std::to_string(run.id) + ":" + node,
                                        .title = text_member(fields, "title").value_or(""),
                                        .text = text_member(fields, "text").value_or(""),
                                        .local_status = text_member(fields, "local_status").value_or("open"),
                                        .node = node,
                                        .owner = text_member(fields, "owner"),
                                        .due = text_member(fields, "due"),
                                        .source_binding = binding,
                                        .run_id = run.id,
                                        .editable = editable});
  }
  return ok();
}

}  // namespace

Result<FollowUpContext> load_meeting(store::Connection& db, std::int64_t recording) {
  FollowUpContext context;
  {
    // Only a NULL title falls through to the calendar title and then to "Recording"; an empty
    // stored title is kept.
    auto title = TRY(db.prepare("SELECT coalesce(title,calendar_title,'Recording') FROM sessions WHERE id=?1"));
    TRY(title.bind(1, recording));
    if (!TRY(title.step())) return fail(uncoded, std::string("Query returned no rows"));
    context.title = title.column_text(0);
  }
  Json utterances = Json::array();
  {
    // Rows that start together are ordered by idx and then id, so the same transcript gives the
    // same JSON and the same fingerprint each time.
    auto select = TRY(
        db.prepare("SELECT id,source,speaker,text,start_ms,end_ms FROM utterances WHERE session_id=?1 ORDER BY "
                   "start_ms,idx,id LIMIT 10001"));
    TRY(select.bind(1, recording));
    std::size_t bytes = 0;
    while (TRY(select.step())) {
      const std::int64_t id = select.column_int64(0);
      std::string source = select.column_text(1);
      std::optional<std::string> speaker = select.column_optional_text(2);
      std::string text = select.column_text(3);
      const std::int64_t start_ms = select.column_int64(4);
      const std::int64_t end_ms = select.column_int64(5);
      bytes += text.size();
      // Tested before the row is added: row 10000 still fits and row 10001 fails. Exactly 200000
      // bytes of text pass, and only the text column is counted.
      if (static_cast<std::int64_t>(utterances.size()) >= kMaxUtterances || bytes > kMaxTranscriptBytes) {
        return fail(uncoded, std::string(kMeetingTooLong));
      }
      // This has to come before the source is built, which moves the text away. A missing speaker
      // stays null here, while the model source uses the source column as its name.
      utterances.push_back(Json::array({id, source, speaker ? Json(*speaker) : Json(), text, start_ms, end_ms}));
      context.sources.push_back(PromptSource{.key = fmt::format("T{}", id),
                                             .kind = "transcript",
                                             .name = speaker.value_or(source),
                                             .text = std::move(text),
                                             .start_ms = start_ms,
                                             .document_id = std::nullopt});
    }
  }
  std::vector<RunRow> runs;
  {
    // One query with OR returns a run once, even when it is linked both directly and through its
    // sources.
    auto select = TRY(
        db.prepare("SELECT id,revision,status,steps,session_id FROM workflow_runs WHERE session_id=?1 OR id IN(SELECT "
                   "run_id FROM workflow_run_sources WHERE session_id=?1) ORDER BY id LIMIT 201"));
    TRY(select.bind(1, recording));
    while (TRY(select.step())) {
      runs.push_back({select.column_int64(0), select.column_int64(1), select.column_text(2), select.column_text(3),
                      select.column_int64(4)});
    }
  }
  if (static_cast<std::int64_t>(runs.size()) > kMaxLinkedRuns) return fail(uncoded, std::string(kTooManyFollowUps));
  Json run_rows = Json::array();
  for (const auto& run : runs) {
    TRY(add_run_items(run, recording, context.existing));
    run_rows.push_back(Json::array({run.id, run.revision, run.status, run.steps, run.session_id}));
  }
  // Stays null when the settings hold no suggestions, and the null is hashed as well.
  Json suggestions;
  {
    auto select = TRY(db.prepare("SELECT coalesce((SELECT value FROM settings WHERE key='workflows.v1'),'{}')"));
    // The outer SELECT always yields one row, with "{}" when the setting is missing, so the result
    // of the step needs no test.
    TRY(select.step());
    base::json::ReadOptions options;
    options.duplicates = base::json::ReadOptions::Duplicates::last_wins;
    const Json state = TRY(base::json::parse(select.column_text(0), options));
    if (const Json* found = base::json::find_member(state, "suggestions")) suggestions = *found;
  }
  if (suggestions.is_array()) {
    for (const auto& suggestion : suggestions) {
      const Json* session =
          suggestion.is_object() ? base::json::find_member(suggestion, "session_id") : nullptr;
      if (!session || !session->is_number_integer() || session->get<std::int64_t>() != recording) continue;
      // Suggestions are listed so that they count as known follow-ups, but they have no run or
      // node and cannot be edited.
      context.existing.push_back(ExistingFollowUp{.id = "legacy:" + text_member(suggestion, "id").value_or(""),
                                                  .title = text_member(suggestion, "title").value_or(""),
                                                  .text = "",
                                                  .local_status = "service_review",
                                                  .node = "",
                                                  .owner = std::nullopt,
                                                  .due = std::nullopt,
                                                  .source_binding = std::nullopt,
                                                  .run_id = 0,
                                                  .editable = false});
    }
  }
  // The suggestions go in whole, other recordings' entries included. The order of these four parts
  // is part of the result: rearranging them changes each fingerprint, and with it the keys under
  // which detections are saved.
  const Json fingerprint = Json::array({context.title, utterances, run_rows, suggestions});
  base::Sha256 hash;
  hash.update(base::json::to_compact_string(fingerprint));
  context.fingerprint = base::to_hex(hash.finish());
  return context;
}

}  // namespace corvalune::meeting_followups
