/*
 * Turns a follow-up request, or a set of transcript excerpts, into a checked ProposalSet by asking
 * a model for changes and then screening each one. apply_edit_request picks one of three modes,
 * fills a Pass with the inputs and the running state, calls propose once and then screen for each
 * change in reply order. Screening mixes plain rules with further model calls and compares a new
 * follow-up with those accepted before it, so the order affects the outcome. A failed step ends
 * the whole request with an error and no partial set, while a dropped change only raises the
 * skipped or unsupported counters.
 */
#include "meeting_followups/engine.h"

#include <algorithm>
#include <array>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "base/json.h"
#include "base/text.h"
#include "meeting_followups/duplicates.h"
#include "meeting_followups/prompts.h"
#include "meeting_followups/reply.h"
#include "meeting_followups/save.h"
#include "meeting_followups/sources.h"
#include "meeting_followups/verify.h"
#include "source_validation/literal_span.h"
#include "store/speaker_label.h"

namespace corvalune::meeting_followups {
namespace {

using Json = nlohmann::json;

// The limit goes into the reply schemas and is checked again in propose, which fails a longer list
// instead of cutting it short.
constexpr std::size_t kMaxChanges = 6;
// Both limits count bytes of row text: this one for a single row, the next for all context rows of
// one excerpt together.
constexpr std::size_t kContextRowBytes = 1200;
constexpr std::size_t kContextBytes = 2400;
// The order is free, but the names are repeated in field_of, in the enum of identify_fields and in
// the required list of changes_schema, so a new field has to be added there too.
constexpr std::array<std::string_view, 5> kFieldNames = {"title", "text", "owner", "due", "status"};

// Detection and owner_create both make new follow-ups; owner_update changes existing ones and is
// the only mode with an EditContract. Detection alone adds transcript verification, merging and
// the model's comparison with known follow-ups.
enum class Mode { detection, owner_create, owner_update };

Json strings(const std::vector<std::string>& values) {
  Json out = Json::array();
  for (const auto& value : values) out.push_back(value);
  return out;
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// A name that matches none of the first four ends up at status, so pass only names from
// kFieldNames. The reference points into the given change.
std::optional<std::string>& field_of(Change& change, std::string_view name) {
  if (name == "title") return change.title;
  if (name == "text") return change.text;
  if (name == "owner") return change.owner;
  if (name == "due") return change.due;
  return change.status;
}

// A speaker name that names a person rather than a channel or a numbered label.
bool personal_name(std::string_view name) {
  return !store::is_generic_speaker_label(name) && name != "microphone" && name != "system";
}

Json excerpts_json(const std::vector<PromptSource>& sources) {
  Json out = Json::array();
  for (const auto& source : sources) out.push_back(to_json_value(source));
  return out;
}

Json editable_items_json(const std::vector<ExistingFollowUp>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(write_editable_item_json(item));
  return out;
}

// Sends the changes alone; the verification data kept beside each one stays out of the prompt.
Json accepted_json(const std::vector<AcceptedChange>& accepted) {
  std::vector<Change> changes;
  changes.reserve(accepted.size());
  for (const auto& entry : accepted) changes.push_back(entry.change);
  return write_changes_json(changes);
}

// The enum ties each proposal to an excerpt that was really sent. Owner, due and status have no
// place in this reply: propose sets the status itself and leaves the other two unset.
Json proposals_schema(const std::vector<PromptSource>& excerpts) {
  Json keys = Json::array();
  for (const auto& excerpt : excerpts) keys.push_back(excerpt.key);
  const Json item{{"type", "object"},
                  {"properties",
                   {{"title", {{"type", "string"}}},
                    {"text", {{"type", "string"}}},
                    {"source_key", {{"type", "string"}, {"enum", keys}}}}},
                  {"required", {"title", "text", "source_key"}},
                  {"additionalProperties", false}};
  return Json{{"type", "object"},
              {"properties",
               {{"changes", {{"type", "array"}, {"maxItems", kMaxChanges}, {"items", item}}},
                {"has_more", {{"type", "boolean"}}}}},
              {"required", {"changes", "has_more"}},
              {"additionalProperties", false}};
}

Json two_flag_schema() {
  return Json{{"type", "object"},
              {"properties", {{"authorized", {{"type", "boolean"}}}, {"duplicate", {{"type", "boolean"}}}}},
              {"required", {"authorized", "duplicate"}},
              {"additionalProperties", false}};
}

// The field-identification stage of an owner update.
Result<EditContract> identify_fields(std::string_view request, const ModelHandle& model) {
  const Json schema{
      {"type", "object"},
      {"properties",
       {{"fields",
         {{"type", "array"},
          {"maxItems", 5},
          {"items", {{"type", "string"}, {"enum", {"title", "text", "owner", "due", "status"}}}}}},
        {"clears", {{"type", "array"}, {"maxItems", 2}, {"items", {{"type", "string"}, {"enum", {"owner", "due"}}}}}},
        {"single_item", {{"type", "boolean"}}}}},
      {"required", {"fields", "clears", "single_item"}},
      {"additionalProperties", false}};
  const std::string reply = TRY(request_model_reply(
      model, prompts::kIdentifyFields, base::json::to_compact_string(Json{{"request", std::string(request)}}), schema));
  // The reply is checked again in code because the schema neither forbids repeated names nor links
  // clears to fields.
  auto contract = read_typed_reply<EditContract>(reply, [](std::string_view t) { return read_edit_contract(t); });
  if (!contract) return fail(uncoded, std::string(kFieldsUnidentified));
  auto valid_list = [](const std::vector<std::string>& list, std::size_t min, std::size_t max, auto allowed) {
    if (list.size() < min || list.size() > max) return false;
    std::set<std::string> seen;
    for (const auto& name : list) {
      if (!allowed(name) || !seen.insert(name).second) return false;
    }
    return true;
  };
  const bool fields_ok = valid_list(contract->fields, 1, 5, [](const std::string& name) {
    return std::find(kFieldNames.begin(), kFieldNames.end(), name) != kFieldNames.end();
  });
  // A field can be removed only if it is also a requested field: fields {title, due} with clears
  // {due} passes, while fields {title} with clears {due} fails.
  const bool clears_ok = valid_list(contract->clears, 0, 2, [&](const std::string& name) {
    return (name == "owner" || name == "due") && contains(contract->fields, name);
  });
  if (!fields_ok || !clears_ok) return fail(uncoded, std::string(kFieldsUnidentified));
  return std::move(*contract);
}

// Holds the state of one apply_edit_request call. The references and the request view are not
// owned and must outlive it. In owner_update the contract has to be set before propose and screen
// run, as both read it without a check. Since result, seen_ids and touched grow with each screened
// change, a Pass serves one request only.
struct Pass {
  const FollowUpContext& context;
  const std::vector<PromptSource>& sources;
  std::string_view request;
  Mode mode;
  bool requires_spoken_evidence;
  const ModelHandle& model;
  std::optional<EditContract> contract = {};
  std::map<std::string, std::vector<PromptSource>> context_rows = {};
  ProposalSet result = {};
  std::set<std::string> seen_ids = {};
  std::set<std::string> touched = {};

  // Also true for detection, so every check guarded by create() runs in that mode as well.
  bool create() const { return mode != Mode::owner_update; }

  // Gives null for a change without an id and for an id that is not among the existing follow-ups.
  // The pointer refers to an element of context.existing.
  const ExistingFollowUp* find_target(const Change& change) const {
    if (!change.id) return nullptr;
    for (const auto& item : context.existing) {
      if (item.id == *change.id) return &item;
    }
    return nullptr;
  }

  // Sends the change stage and reads its changes.
  Result<std::vector<Change>> propose() {
    // Values that do not apply are sent as null instead of being left out, so the payload keeps
    // one shape whether or not there is a contract.
    Json payload{{"request", std::string(request)},
                 {"requested_fields", contract ? strings(contract->fields) : Json()},
                 {"fields_to_remove", contract ? strings(contract->clears) : Json()},
                 {"operation", create() ? "create" : "update"},
                 {"requires_spoken_evidence", requires_spoken_evidence && create()},
                 {"existing_followups", editable_items_json(context.existing)},
                 {"transcript_excerpts", excerpts_json(sources)}};
    if (mode == Mode::detection) {
      Json by_source = Json::object();
      for (const auto& [key, rows] : context_rows) by_source[key] = excerpts_json(rows);
      payload["context_by_source"] = std::move(by_source);
    }
    const std::string text = base::json::to_compact_string(payload);
    // Measured before the call, so an oversized payload ends with its own message and is never
    // sent.
    if (text.size() > window_budget(model.context_window())) return fail(uncoded, std::string(kPayloadExceedsWindow));

    std::vector<Change> changes;
    bool has_more = false;
    if (mode == Mode::detection) {
      const std::string reply =
          TRY(request_model_reply(model, prompts::kDetectionChanges, text, proposals_schema(sources)));
      auto read = read_typed_reply<Proposals>(reply, [](std::string_view t) { return read_proposals(t); });
      if (!read) return fail(uncoded, std::string(kInvalidChanges));
      has_more = read->has_more;
      for (auto& task : read->changes) {
        // A detected follow-up starts open, with no id, owner or due. Its source_key leads step 6
        // of screen to the excerpt, where the quote is filled in.
        changes.push_back(Change{.title = std::move(task.title),
                                 .text = std::move(task.text),
                                 .status = "open",
                                 .source_key = std::move(task.source_key)});
      }
    } else {
      // An empty list tells changes_schema to allow only null. So owner_create cannot name an
      // existing follow-up, and it gets source keys only when spoken evidence is required. An
      // update is offered the ids of editable items only.
      std::vector<std::string> ids;
      std::vector<std::string> keys;
      if (mode == Mode::owner_update) {
        for (const auto& item : context.existing) {
          if (item.editable) ids.push_back(item.id);
        }
      } else if (requires_spoken_evidence) {
        for (const auto& source : sources) keys.push_back(source.key);
      }
      const Json schema = changes_schema(ids, keys, contract ? contract->fields : std::vector<std::string>{},
                                         contract ? contract->clears : std::vector<std::string>{},
                                         contract && contract->single_item);
      const std::string reply = TRY(request_model_reply(
          model, mode == Mode::owner_update ? prompts::kOwnerUpdate : prompts::kOwnerCreate, text, schema));
      auto read = read_typed_reply<Plan>(reply, [](std::string_view t) { return read_plan(t); });
      if (!read) return fail(uncoded, std::string(kInvalidChanges));
      has_more = read->has_more;
      changes = std::move(read->changes);
    }
    // has_more means the reply is not the full list, so the request fails even if the list is
    // short: three changes with has_more true are refused, and so are seven with it false.
    if (has_more || changes.size() > kMaxChanges) return fail(uncoded, std::string(kTooManyChanges));
    if (mode == Mode::owner_update && changes.empty()) return fail(uncoded, std::string(kNoTarget));
    // The mode test must come first, because contract is empty in the other modes.
    if (mode == Mode::owner_update && contract->single_item && changes.size() > 1) {
      return fail(uncoded, std::string(kFieldsMismatch));
    }
    return changes;
  }

  // An owner or due value passes when the request or the cited text holds it, or (owner) it is the
  // cited row's personal speaker name.
  bool supplied(const std::string& value, const std::optional<PromptSource>& cited, bool as_owner) const {
    using source_validation::normalize_text;
    // An empty value carries no name or date that would need a source. Other values are compared
    // after normalizing both sides, except for the speaker name below, which must match exactly.
    if (value.empty()) return true;
    const std::string needle = normalize_text(value);
    if (normalize_text(request).find(needle) != std::string::npos) return true;
    if (!cited) return false;
    if (normalize_text(cited->text).find(needle) != std::string::npos) return true;
    return as_owner && cited->name == value && personal_name(value);
  }

  // Only detection yields unsupported and only owner_create yields duplicate. An owner request
  // that is not authorized is an error, not a verdict.
  enum class Verdict { keep, unsupported, duplicate };

  // The audit stage: one independent model judgement of the change.
  Result<Verdict> audit(const Change& change, const std::optional<PromptSource>& cited,
                        const ExistingFollowUp* target, const std::vector<PromptSource>& rows,
                        const VerifiedAction* verified) {
    Json payload;
    std::string_view instruction;
    Json schema;
    if (mode == Mode::detection) {
      // Detection needs a non-null verified here; screen passes one because verification runs
      // before the audit.
      Json cited_keys = Json::array();
      for (const auto& row : verified->context) cited_keys.push_back(row.key);
      payload = Json{{"action_evidence", base::json::text_or_null<Json>(verified->evidence)},
                     {"cited_context_keys", std::move(cited_keys)},
                     {"context", excerpts_json(rows)},
                     {"proposed",
                      {{"text", base::json::text_or_null<Json>(change.text)},
                       {"title", base::json::text_or_null<Json>(change.title)}}},
                     {"requires_spoken_evidence", requires_spoken_evidence},
                     {"source", cited ? to_json_value(*cited) : Json()}};
      instruction = prompts::kDetectionAudit;
      schema = Json{{"type", "object"},
                    {"properties", {{"relation", {{"type", "string"}, {"enum", {"supported", "unsupported"}}}}}},
                    {"required", {"relation"}},
                    {"additionalProperties", false}};
    } else {
      // The changes accepted so far go along with the existing follow-ups, so the model can also
      // spot a repeat within the same request.
      payload = Json{{"request", std::string(request)},
                     {"requires_spoken_evidence", requires_spoken_evidence && create()},
                     {"proposed", write_change_json(change)},
                     {"source", cited ? to_json_value(*cited) : Json()},
                     {"existing_target", target ? write_editable_item_json(*target) : Json()},
                     {"existing_followups", editable_items_json(context.existing)},
                     {"accepted_changes", accepted_json(result.accepted)}};
      instruction = mode == Mode::owner_create ? prompts::kOwnerCreateAudit : prompts::kOwnerUpdateAudit;
      schema = two_flag_schema();
    }
    const std::string text = base::json::to_compact_string(payload);
    if (text.size() > window_budget(model.context_window())) return fail(uncoded, std::string(kAuditExceedsWindow));
    const std::string reply = TRY(request_model_reply(model, instruction, text, schema));
    if (mode == Mode::detection) {
      auto relation = read_typed_reply<std::string>(reply, [](std::string_view t) { return read_support_relation(t); });
      if (!relation) return fail(uncoded, std::string(kAuditUnreadable));
      return *relation == "supported" ? Verdict::keep : Verdict::unsupported;
    }
    auto verdict = read_typed_reply<RequestAudit>(reply, [](std::string_view t) { return read_request_audit(t); });
    if (!verdict) return fail(uncoded, std::string(kAuditUnreadable));
    // Missing authorization ends the whole request, unlike an unsupported detection, which drops
    // one change. The duplicate flag counts only when creating; for an update it is ignored.
    if (!verdict->authorized) return fail(uncoded, std::string(kNotAuthorized));
    if (mode == Mode::owner_create && verdict->duplicate) return Verdict::duplicate;
    return Verdict::keep;
  }

  // The steps of one change; ok without adding when it is dropped.
  Result<void> screen(Change change) {
    // 1. An update is reduced to what it really changes on its target.
    if (mode == Mode::owner_update) {
      // Values equal to the stored ones are taken out. If the target is open and titled "Send
      // report", a change with that title and status done keeps only the status. An empty owner
      // for a target without an owner stays, as a removal.
      if (const ExistingFollowUp* target = find_target(change)) {
        if (change.title == target->title) change.title.reset();
        if (change.text == target->text) change.text.reset();
        if (change.status == target->local_status) change.status.reset();
        if (target->owner && change.owner == target->owner) change.owner.reset();
        if (target->due && change.due == target->due) change.due.reset();
      }
    }
    // 2. The stored form's own checks.
    TRY(check_change(change, create(), context.existing));
    // 3. An update sets only requested fields, and a removal only as a removal.
    if (mode == Mode::owner_update) {
      // With fields {owner} and clears {owner}, an empty owner passes, a filled one fails, and so
      // does any title. Only fields that survived step 1 enter touched, which apply_edit_request
      // reads at the end.
      for (const auto name : kFieldNames) {
        const auto& value = field_of(change, name);
        if (!value) continue;
        if (!contains(contract->fields, name)) return fail(uncoded, std::string(kFieldsMismatch));
        if (contains(contract->clears, name) && !value->empty()) return fail(uncoded, std::string(kFieldsMismatch));
        touched.insert(std::string(name));
      }
    }
    // 4. One change per follow-up.
    if (change.id && !seen_ids.insert(*change.id).second) return fail(uncoded, std::string(kRepeatedChange));
    // 5. A title already known is a duplicate.
    if (create()) {
      using source_validation::normalize_text;
      // Both titles are normalized before they are compared. Doing this ahead of verification and
      // audit saves those model calls for a known title. Titles accepted earlier in this request
      // are left to step 14.
      const std::string title = normalize_text(change.title.value_or(""));
      if (std::any_of(context.existing.begin(), context.existing.end(),
                      [&](const ExistingFollowUp& item) { return normalize_text(item.title) == title; })) {
        ++result.skipped;
        return ok();
      }
    }
    // 6. The transcript excerpt the change cites.
    std::optional<PromptSource> cited;
    if (create() && requires_spoken_evidence) {
      for (const auto& source : sources) {
        if (!change.source_key || source.key != *change.source_key) continue;
        // An owner's new follow-up must quote its excerpt character for character, and a missing
        // or blank quote does not count. Detection has no quote in its reply, so there the key is
        // enough.
        if (mode == Mode::owner_create &&
            (!change.quote || base::is_blank(*change.quote) || source.text.find(*change.quote) == std::string::npos)) {
          continue;
        }
        cited = source;
        break;
      }
      if (!cited) return fail(uncoded, std::string(kNoCitation));
      if (mode == Mode::detection) {
        change.quote = cited->text;
      } else {
        // Narrows the excerpt to the quoted words, so the owner and due checks and the audit see
        // those words and not the rest of the turn. cited is a copy, so sources keeps the full
        // text.
        cited->text = *change.quote;
      }
    }
    // 7. Owner and deadline come from the request or the cited transcript.
    if (change.owner && !supplied(*change.owner, cited, true)) return fail(uncoded, std::string(kUnsuppliedField));
    if (change.due && !supplied(*change.due, cited, false)) return fail(uncoded, std::string(kUnsuppliedField));
    // 8., 9. The target and the cited excerpt's context rows.
    const ExistingFollowUp* target = find_target(change);
    std::vector<PromptSource> rows;
    // context_rows is filled only for detection, so rows stays empty in the other modes.
    if (cited) {
      if (auto found = context_rows.find(cited->key); found != context_rows.end()) rows = found->second;
    }
    // 10. Detection: verification against the transcript.
    std::optional<VerifiedAction> verified;
    if (mode == Mode::detection) {
      // Reads the citation from step 6, which is looked up only when requires_spoken_evidence is
      // true. A failed verification ends the request; an unsupported one drops just this change.
      Verification verification = verify_against_transcript(change, *cited, rows, model);
      if (verification.kind == Verification::Kind::failed) return fail(uncoded, std::move(verification.message));
      if (verification.kind == Verification::Kind::unsupported) {
        ++result.unsupported;
        return ok();
      }
      verified = std::move(verification.action);
    }
    // 11. The audit.
    const Verdict verdict = TRY(audit(change, cited, target, rows, verified ? &*verified : nullptr));
    if (verdict == Verdict::unsupported) {
      ++result.unsupported;
      return ok();
    }
    if (verdict == Verdict::duplicate) {
      ++result.skipped;
      return ok();
    }
    // 12. Detection: a request and its acceptance become one follow-up.
    if (mode == Mode::detection) {
      // The accepted list is passed as modifiable because a merge takes place inside it. The
      // candidate is therefore not added again afterwards.
      const MergeResult merged = TRY(merge_request_and_acceptance(result.accepted, change, *verified, model));
      if (merged == MergeResult::merged) {
        ++result.skipped;
        return ok();
      }
      // A rejected merge raises both counters, so one change adds 1 to skipped and 1 to
      // unsupported, and their sum can exceed the number of dropped changes.
      if (merged == MergeResult::rejected) {
        ++result.skipped;
        ++result.unsupported;
        return ok();
      }
    }
    // 13., 14. Duplicates of existing and accepted follow-ups.
    if (create()) {
      std::optional<std::string> fingerprint;
      // Only detection has a verified action, so owner_create passes an empty fingerprint and has
      // text comparison switched off.
      if (verified) fingerprint = evidence_fingerprint(verified->source.start_ms, verified->source.text, verified->source.name);
      const bool texts = mode == Mode::detection;
      if (duplicates_existing(change, fingerprint, texts, context.existing) ||
          duplicates_accepted(change, fingerprint, texts, result.accepted)) {
        ++result.skipped;
        return ok();
      }
      // Comes after the plain rules because it costs a model call. The mode test on the left keeps
      // owner_create from making that call.
      if (mode == Mode::detection && TRY(compare_with_existing(change, context.existing, result.accepted, model))) {
        ++result.skipped;
        return ok();
      }
    }
    // 15. Accepted.
    result.accepted.push_back(AcceptedChange{std::move(change), std::move(verified)});
    return ok();
  }
};

}  // namespace

std::vector<PromptSource> context_rows_for(const std::vector<PromptSource>& turns, const PromptSource& excerpt) {
  std::vector<PromptSource> rows;
  std::size_t j = 0;
  // An excerpt key is its turn's key plus a colon and a suffix. The colon matters: "T12:0" finds
  // turn "T12" but not "T1". A key without a suffix finds no turn and gives no rows.
  for (; j < turns.size(); ++j) {
    if (excerpt.key.starts_with(turns[j].key + ":")) break;
  }
  if (j == turns.size()) return rows;
  std::size_t bytes = 0;
  // Takes up to two turns before and one after: j = 5 covers 3 to 6, and the turn itself is left
  // out below. The test on j keeps the unsigned subtraction from wrapping at the start of the
  // list.
  for (std::size_t i = j >= 2 ? j - 2 : 0; i < std::min(turns.size(), j + 2); ++i) {
    if (turns[i].key == turns[j].key) continue;
    // A row that does not fit is skipped, not cut, and the loop goes on, so a shorter later row
    // can still get in. With rows of 1000, 900 and 600 bytes the third is left out, as 2500 is
    // over 2400.
    if (turns[i].text.size() > kContextRowBytes || bytes + turns[i].text.size() > kContextBytes) continue;
    bytes += turns[i].text.size();
    rows.push_back(turns[i]);
  }
  return rows;
}

Json changes_schema(const std::vector<std::string>& ids, const std::vector<std::string>& source_keys,
                    const std::vector<std::string>& fields, const std::vector<std::string>& clears, bool single_item) {
  const Json nullable_string{{"type", Json::array({"string", "null"})}};
  Json id_enum = Json::array();
  // With no ids the enum holds only null. With ids null is missing from it, so the model must pick
  // one of them although the type would allow null.
  if (ids.empty()) id_enum.push_back(nullptr);
  for (const auto& id : ids) id_enum.push_back(id);
  Json key_enum = Json::array();
  if (source_keys.empty()) key_enum.push_back(nullptr);
  for (const auto& key : source_keys) key_enum.push_back(key);
  Json properties{{"id", {{"type", Json::array({"string", "null"})}, {"enum", id_enum}}},
                  {"source_key",
                   {{"type", source_keys.empty() ? Json::array({"string", "null"}) : Json("string")}, {"enum", key_enum}}},
                  {"quote", nullable_string}};
  // A field that is not requested stays nullable here and is refused later by screen if it is set.
  // For a single item with fields {owner, due} and clears {due}, due must be "" and owner must be
  // a string, while title may be null. With several items the requested fields stay nullable too,
  // as each change may cover only some of them.
  for (const auto name : kFieldNames) {
    const std::string key(name);
    Json schema = nullable_string;
    if (name == "status") schema["enum"] = Json::array({"open", "done", "cancelled", nullptr});
    if (contains(clears, name)) {
      schema = single_item ? Json{{"type", "string"}, {"enum", {""}}}
                           : Json{{"type", Json::array({"string", "null"})}, {"enum", Json::array({"", nullptr})}};
    } else if (contains(fields, name) && single_item) {
      schema = name == "status" ? Json{{"type", "string"}, {"enum", {"open", "done", "cancelled"}}}
                                : Json{{"type", "string"}};
    }
    properties[key] = std::move(schema);
  }
  // Every property is required, so a field that a change leaves alone arrives as null and not as a
  // missing key.
  const Json item{{"type", "object"},
                  {"properties", properties},
                  {"required", {"id", "title", "text", "owner", "due", "status", "source_key", "quote"}},
                  {"additionalProperties", false}};
  return Json{{"type", "object"},
              {"properties",
               {{"changes", {{"type", "array"}, {"maxItems", single_item ? 1 : kMaxChanges}, {"items", item}}},
                {"has_more", {{"type", "boolean"}}}}},
              {"required", {"changes", "has_more"}},
              {"additionalProperties", false}};
}

Result<ProposalSet> apply_edit_request(const FollowUpContext& context, const std::vector<PromptSource>& sources,
                                       std::string_view request, bool create, bool requires_spoken_evidence,
                                       bool detection, const ModelHandle& model) {
  // The detection flag takes precedence over create.
  const Mode mode = detection ? Mode::detection : create ? Mode::owner_create : Mode::owner_update;
  Pass pass{.context = context,
            .sources = sources,
            .request = request,
            .mode = mode,
            .requires_spoken_evidence = requires_spoken_evidence,
            .model = model};
  pass.result.fingerprint = context.fingerprint;
  pass.result.create = create;

  // 1. Entry checks.
  if (mode == Mode::owner_update) {
    // Checked before the first model call. It also makes sure that propose has at least one id to
    // offer; an empty list would allow only null.
    if (std::none_of(context.existing.begin(), context.existing.end(),
                     [](const ExistingFollowUp& item) { return item.editable; })) {
      return fail(uncoded, std::string(kNoEditable));
    }
    pass.contract = TRY(identify_fields(request, model));
  }
  // Without excerpts nothing could be cited, so the result is a successful empty set and no model
  // is asked.
  if (create && requires_spoken_evidence && sources.empty()) return std::move(pass.result);
  // 2. The neighbouring turns of each excerpt (detection).
  if (mode == Mode::detection) {
    // The neighbours come from the turns in context.sources, not from the excerpts. They are
    // needed before propose, which sends them, and again in screen.
    for (const auto& excerpt : sources) pass.context_rows[excerpt.key] = context_rows_for(context.sources, excerpt);
  }
  // 3.-7. The change stage and its list checks.
  std::vector<Change> changes = TRY(pass.propose());
  // 8. Each change in reply order.
  for (auto& change : changes) TRY(pass.screen(std::move(change)));
  // 9. An update implements every requested field.
  if (mode == Mode::owner_update) {
    // Fields count across all changes: one change setting the owner and another the due date
    // together cover both. A value that only repeats the stored one was removed in screen and does
    // not count.
    for (const auto& name : pass.contract->fields) {
      if (!pass.touched.contains(name)) return fail(uncoded, std::string(kFieldsMismatch));
    }
  }
  return std::move(pass.result);
}

}  // namespace corvalune::meeting_followups
