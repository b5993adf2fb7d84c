/*
 * Converts the workflows state between its stored JSON text and typed values. Writing builds one
 * ordered object from the small writers; reading goes through a matching reader for each nested
 * record, and the first bad field fails the whole document. `read_state` is the stricter entry: it
 * adds size, version and count limits, validates the settings and upgrades an old built-in
 * instruction. Readers and writers must agree on field names, since nothing else links them.
 */
#include "workflows/state.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <fmt/format.h>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/json.h"
#include "base/json_record.h"

namespace corvalune::workflows {
namespace {

using Ordered = nlohmann::ordered_json;


// The values allowed for a draft's `action`. A stored draft of a kind not listed here makes the
// whole state unreadable, so removing an entry also affects documents already saved.
constexpr std::array<std::string_view, 11> kDraftKinds = {
    "teams_message", "google_chat_message", "crm_activity", "slack_message", "telegram_message", "jira_create",
    "jira_comment",  "calendar_create",     "gmail_send",   "docs_create",   "whatsapp_template"};

std::unexpected<Failure> bad(std::string why) {
  return fail(uncoded, std::move(why));
}

using Record = base::json::OrderedRecord;

// Only `speaker` is read as optional; its absence is kept apart from an empty name, and
// `write_suggestion` writes it back as null.
Result<Evidence> read_evidence(const Ordered& value) {
  const Record f = TRY(Record::open(value, "evidence"));
  Evidence evidence;
  evidence.stable_id = TRY(f.text("stable_id"));
  evidence.fingerprint = TRY(f.text("fingerprint"));
  evidence.source = TRY(f.text("source"));
  evidence.start_ms = TRY(f.integer("start_ms"));
  evidence.speaker = TRY(f.optional_text("speaker"));
  evidence.quote = TRY(f.text("quote"));
  return evidence;
}

// Describes how a prepared step was sent. `reference` and `label` may be absent, while the other
// fields are required.
Result<SentOutcome> read_sent(const Ordered& value) {
  const Record f = TRY(Record::open(value, "sent"));
  SentOutcome sent;
  sent.action_id = TRY(f.text("action_id"));
  sent.outcome = TRY(f.text("outcome"));
  sent.reference = TRY(f.optional_text("reference"));
  sent.label = TRY(f.optional_text("label"));
  sent.time_ms = TRY(f.integer("time_ms"));
  return sent;
}

// Checks the provider and the kind of the draft separately; whether the two belong together is not
// tested.
Result<SuggestedStep> read_step(const Ordered& value) {
  const Record f = TRY(Record::open(value, "step"));
  SuggestedStep step;
  step.provider = TRY(f.text("provider"));
  if (!is_provider(step.provider)) return bad("unknown provider `" + step.provider + "`");
  const Ordered* draft = TRY(f.required("draft"));
  if (!draft->is_object()) return bad("a draft must be an object");
  auto action = draft->find("action");
  // The type test must come before `get<std::string>()`, which throws on a JSON value that is not
  // a string.
  if (action == draft->end() || !action->is_string() ||
      std::find(kDraftKinds.begin(), kDraftKinds.end(), action->get<std::string>()) == kDraftKinds.end()) {
    return bad("a draft of an unknown kind");
  }
  // The draft is stored whole, so members that this reader does not look at survive the next save.
  step.draft = *draft;
  step.opened = TRY(f.boolean("opened"));
  // A step that was not sent has no `sent` member when written by `write_step`; an explicit null
  // is read the same way.
  if (const Ordered* sent = f.get("sent"); sent && !sent->is_null()) step.sent = TRY(read_sent(*sent));
  return step;
}

Result<Suggestion> read_suggestion(const Ordered& value) {
  const Record f = TRY(Record::open(value, "suggestion"));
  Suggestion suggestion;
  suggestion.id = TRY(f.text("id"));
  suggestion.workflow_id = TRY(f.text("workflow_id"));
  suggestion.workflow_name = TRY(f.text("workflow_name"));
  suggestion.session_id = TRY(f.integer("session_id"));
  suggestion.recording_title = TRY(f.text("recording_title"));
  suggestion.created_ms = TRY(f.integer("created_ms"));
  suggestion.title = TRY(f.text("title"));
  suggestion.evidence = TRY(read_evidence(*TRY(f.required("evidence"))));
  // Steps keep their stored order, and one unreadable step fails the suggestion.
  for (const auto& step : *TRY(f.array("steps"))) suggestion.steps.push_back(TRY(read_step(step)));
  return suggestion;
}

Result<FollowupDetection> read_detection(const Ordered& value) {
  const Record f = TRY(Record::open(value, "last_detection"));
  FollowupDetection detection;
  detection.session_id = TRY(f.integer("session_id"));
  detection.title = TRY(f.text("title"));
  detection.created = TRY(f.unsigned_integer("created"));
  // Documents without this field still load and count as having nothing unchecked.
  detection.unchecked = TRY(f.unsigned_integer_or("unchecked", 0));
  return detection;
}

// JSON object keys are text, so the id is parsed back from its decimal form. The whole key must be
// a number that fits 64 bits: "42" gives 42, while "42x" stops before the end and is refused, as
// are an empty key, a leading space and an overflowing number.
Result<std::int64_t> recording_key(std::string_view key) {
  std::int64_t id = 0;
  const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), id);
  if (key.empty() || error != std::errc() || end != key.data() + key.size()) {
    return bad("a `followups_seen` key must be a recording id");
  }
  return id;
}

Ordered write_step(const SuggestedStep& step) {
  Ordered out = Ordered::object();
  out["provider"] = step.provider;
  out["draft"] = step.draft;
  out["opened"] = step.opened;
  if (step.sent) {
    Ordered sent = Ordered::object();
    sent["action_id"] = step.sent->action_id;
    sent["outcome"] = step.sent->outcome;
    // A default-constructed value is JSON null, so the member is present even when there is no
    // reference.
    sent["reference"] = step.sent->reference ? Ordered(*step.sent->reference) : Ordered();
    sent["label"] = step.sent->label ? Ordered(*step.sent->label) : Ordered();
    sent["time_ms"] = step.sent->time_ms;
    out["sent"] = std::move(sent);
  }
  return out;
}

}  // namespace

// Fields are written in a fixed order, which the ordered JSON type keeps. `read_suggestion`
// requires the same names.
Ordered write_suggestion(const Suggestion& s) {
  Ordered evidence = Ordered::object();
  evidence["stable_id"] = s.evidence.stable_id;
  evidence["fingerprint"] = s.evidence.fingerprint;
  evidence["source"] = s.evidence.source;
  evidence["start_ms"] = s.evidence.start_ms;
  evidence["speaker"] = s.evidence.speaker ? Ordered(*s.evidence.speaker) : Ordered();
  evidence["quote"] = s.evidence.quote;
  Ordered steps = Ordered::array();
  for (const auto& step : s.steps) steps.push_back(write_step(step));
  Ordered out = Ordered::object();
  out["id"] = s.id;
  out["workflow_id"] = s.workflow_id;
  out["workflow_name"] = s.workflow_name;
  out["session_id"] = s.session_id;
  out["recording_title"] = s.recording_title;
  out["created_ms"] = s.created_ms;
  out["title"] = s.title;
  out["evidence"] = std::move(evidence);
  out["steps"] = std::move(steps);
  return out;
}

Ordered serialize_suggestions(const std::vector<Suggestion>& suggestions) {
  Ordered out = Ordered::array();
  for (const auto& suggestion : suggestions) out.push_back(write_suggestion(suggestion));
  return out;
}

// Writes null when no detection has been recorded, which `deserialize` reads back as an empty
// optional.
Ordered write_last_detection(const std::optional<FollowupDetection>& detection) {
  if (!detection) return nullptr;
  Ordered out = Ordered::object();
  out["session_id"] = detection->session_id;
  out["title"] = detection->title;
  out["created"] = detection->created;
  out["unchecked"] = detection->unchecked;
  return out;
}

std::string WorkflowState::serialize() const {
  Ordered seen_out = Ordered::object();
  for (const auto& [key, value] : seen) seen_out[key] = value;
  Ordered followups = Ordered::object();
  // Recording 42 is stored under the key "42", the form `recording_key` expects.
  for (const auto& [recording, fingerprint] : followups_seen) followups[std::to_string(recording)] = fingerprint;
  Ordered out = Ordered::object();
  out["version"] = version;
  out["config_revision"] = config_revision;
  out["settings"] = write_settings(settings);
  out["suggestions"] = serialize_suggestions(suggestions);
  out["seen"] = std::move(seen_out);
  out["handled"] = handled;
  out["set_aside"] = set_aside;
  out["drafted"] = drafted;
  out["followups_seen"] = std::move(followups);
  out["last_detection"] = write_last_detection(last_detection);
  return base::json::to_compact_string(out);
}

// Each top-level member may be absent and then keeps its default, so documents saved before a
// member was added still load. A member that is present must have the right type, and only
// `last_detection` has an explicit null check here.
Result<WorkflowState> WorkflowState::deserialize(std::string_view text) {
  static constexpr std::array<std::string_view, 2> kMaps = {"seen", "followups_seen"};
  base::json::ReadOptions options;
  options.max_depth = 127;  // 128 levels, the top-level object counting as the first, are too deep
  // Names the two maps to which the parser's last-wins rule applies; other top-level members are
  // not listed.
  options.last_wins_top_members = kMaps;
  const Ordered document = TRY(base::json::parse_ordered(text, options));
  const Record f = TRY(Record::open(document, "the workflows state"));
  WorkflowState state;
  if (const Ordered* version = f.get("version")) {
    // The range is tested before the cast to 8 bits. Otherwise 257 would wrap to 1 and pass the
    // version check in `read_state`.
    if (!version->is_number_unsigned() || version->get<std::uint64_t>() > 255) {
      return bad("`version` must be an unsigned 8-bit integer");
    }
    state.version = static_cast<std::uint8_t>(version->get<std::uint64_t>());
  }
  state.config_revision = TRY(f.unsigned_integer_or("config_revision", 0));
  if (const Ordered* settings = f.get("settings")) {
    // The settings are copied into the sorted JSON type, which selects the other overload; both
    // run the same reader, so the result does not depend on member order.
    auto read = read_settings(nlohmann::json(*settings));
    if (!read) return bad(read.error().text());
    state.settings = std::move(*read);
  }
  if (const Ordered* suggestions = f.get("suggestions")) {
    if (!suggestions->is_array()) return bad("`suggestions` must be a list");
    for (const auto& suggestion : *suggestions) state.suggestions.push_back(TRY(read_suggestion(suggestion)));
  }
  if (const Ordered* seen = f.get("seen")) {
    if (!seen->is_object()) return bad("`seen` must be an object");
    for (const auto& [key, value] : seen->items()) state.seen[key] = TRY(Record::text_of(value, "seen"));
  }
  if (const Ordered* handled = f.get("handled")) state.handled = TRY(Record::texts_of(*handled, "handled"));
  state.set_aside = TRY(f.unsigned_integer_or("set_aside", 0));
  if (const Ordered* drafted = f.get("drafted")) state.drafted = TRY(Record::texts_of(*drafted, "drafted"));
  if (const Ordered* followups = f.get("followups_seen")) {
    if (!followups->is_object()) return bad("`followups_seen` must be an object");
    for (const auto& [key, value] : followups->items()) {
      // Two spellings of one id, such as "7" and "07", end up in the same entry, and the later one
      // wins.
      state.followups_seen[TRY(recording_key(key))] = TRY(Record::text_of(value, "followups_seen"));
    }
  }
  if (const Ordered* last = f.get("last_detection"); last && !last->is_null()) {
    state.last_detection = TRY(read_detection(*last));
  }
  return state;
}

// Lets the caller choose the configuration revision of an otherwise default state. The number
// matters because settings can be imported only while it is 0.
WorkflowState empty_state(std::uint64_t config_revision) {
  WorkflowState state;
  state.config_revision = config_revision;
  return state;
}

// Entry point for stored text, with two kinds of failure. Text that is too large, unreadable, of
// another version or over a count limit is reported as unavailable storage; settings that parse
// but break a rule return the validation error itself.
Result<WorkflowState, WorkflowError> read_state(std::string_view text) {
  const auto unavailable = [] { return storage_unavailable(); };
  // Tested before parsing, so an oversized document costs no parsing work.
  if (text.size() > kMaxDocumentBytes) return unavailable();
  auto read = WorkflowState::deserialize(text);
  if (!read) return unavailable();
  WorkflowState state = std::move(*read);
  if (state.version != 1 || state.suggestions.size() > kMaxSuggestions || state.seen.size() > kMaxBookkeeping ||
      state.handled.size() > kMaxBookkeeping || state.followups_seen.size() > kMaxBookkeeping) {
    return unavailable();
  }
  TRY(validate_settings(state.settings.workflows));
  // Changes only the state in memory; the upgraded instruction reaches the store when the state is
  // next saved.
  builtin_workflows(state.settings.workflows);
  return state;
}

}  // namespace corvalune::workflows
