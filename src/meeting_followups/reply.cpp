/*
 * Reads a candidate text into one typed record per stage. Each reader names its members in a
 * table, has read_record normalize the object or array form, and then pulls the members out with a
 * type check. The first failure ends the read through TRY, so callers get a complete record or an
 * error, not a half-filled one. That failure also drives read_typed_reply, which tries a repaired
 * or unescaped candidate after it, so a reader that quietly filled in a default would stop the
 * recovery.
 */
#include "meeting_followups/reply.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <span>
#include <utility>

#include "base/json_record.h"

namespace corvalune::meeting_followups {
namespace {

using Json = nlohmann::json;

using Record = base::json::Record;

// A reply record, read from its object form or, in order, from its array form; a closed one (extra
// members not allowed) refuses any member outside `names`.
Result<Record> read_record(std::string_view text, std::span<const std::string_view> names, bool extra_allowed) {
  Json value = TRY(base::json::parse(text));
  // The array form depends on the order of the names table: for title, text and source_key, ["Send
  // notes","Send the notes","s1"] becomes an object with those three members. Reordering a table
  // therefore changes what an array reply means.
  if (value.is_array()) {
    // Indexing a mutable JSON array past its end pads it with nulls, and the loop below would
    // ignore surplus values, so without this check a short or long array would pass as a record.
    // The length must match even when extra members are allowed.
    if (value.size() != names.size()) return fail(uncoded, std::string("a record array of the wrong length"));
    Json object = Json::object();
    for (std::size_t i = 0; i < names.size(); ++i) object[std::string(names[i])] = value[i];
    value = std::move(object);
  }
  // Passing no list of names switches off the check for unknown members. With the list,
  // {"sources":["s1"],"note":"x"} is refused by read_selected.
  return Record::own(std::move(value), {}, extra_allowed ? std::nullopt : std::optional(names));
}

Result<std::string> choice(const Record& record, std::string_view name, std::span<const std::string_view> allowed) {
  std::string value = TRY(record.text(name));
  // The match is exact, including case, so "Supported" is refused where "supported" is allowed.
  if (std::find(allowed.begin(), allowed.end(), value) == allowed.end()) return fail(uncoded, "unknown variant `" + value + "`");
  return value;
}

// The value of a word of a closed table; any other word fails as choice() does.
template <class Value, std::size_t N>
Result<Value> word(const Record& record, std::string_view name, const base::Vocabulary<Value, N>& table) {
  std::string value = TRY(record.text(name));
  if (const auto parsed = table.parse(value)) return *parsed;
  return fail(uncoded, "unknown variant `" + value + "`");
}

}  // namespace

Result<Selected> read_selected(std::string_view text) {
  static constexpr std::array<std::string_view, 1> kNames = {"sources"};
  const auto fields = TRY(read_record(text, kNames, false));
  return Selected{TRY(fields.texts("sources"))};
}

// Each record is filled in member by member: a TRY that returns from inside a braced initializer leaves
// the members it had already built undestroyed, so a reply failing at its second field leaked the first.
Result<Extract> read_extract(std::string_view text) {
  static constexpr std::array<std::string_view, 1> kNames = {"excerpts"};
  static constexpr std::array<std::string_view, 2> kExcerpt = {"key", "quote"};
  // Extra members are tolerated here and in each excerpt, unlike in the other readers.
  const auto fields = TRY(read_record(text, kNames, true));
  const Json* excerpts = TRY(fields.required("excerpts"));
  // The member is fetched without a type, so the list check has to be made here.
  if (!excerpts->is_array()) return fail(uncoded, std::string("`excerpts` must be a list"));
  Extract extract;
  for (const auto& entry : *excerpts) {
    // An entry goes back to text because read_record takes text; this lets an entry use the array
    // form too, such as ["s1","we ship Friday"]. One unreadable entry fails the whole reply.
    const auto excerpt = TRY(read_record(base::json::to_compact_string(entry), kExcerpt, true));
    Excerpt read;
    read.key = TRY(excerpt.text("key"));
    read.quote = TRY(excerpt.text("quote"));
    extract.excerpts.push_back(std::move(read));
  }
  return extract;
}

Result<Binding> read_binding(std::string_view text) {
  static constexpr std::array<std::string_view, 2> kNames = {"action_quote", "context_keys"};
  const auto fields = TRY(read_record(text, kNames, false));
  Binding binding;
  binding.action_quote = TRY(fields.optional_text("action_quote"));
  binding.context_keys = TRY(fields.texts("context_keys"));
  return binding;
}

Result<Clause> read_clause(std::string_view text) {
  static constexpr std::array<std::string_view, 1> kNames = {"action_quote"};
  const auto fields = TRY(read_record(text, kNames, false));
  return Clause{TRY(fields.optional_text("action_quote"))};
}

Result<Intent> read_intent(std::string_view text) {
  static constexpr std::array<std::string_view, 2> kNames = {"speech_act", "reference"};
  const auto fields = TRY(read_record(text, kNames, false));
  // The defaults in the struct do not survive a successful read, since both words must be present
  // and known.
  Intent intent;
  intent.speech_act = TRY(word(fields, "speech_act", kSpeechActWords));
  intent.reference = TRY(word(fields, "reference", kReferenceWords));
  return intent;
}

Result<Actor> read_actor(std::string_view text) {
  static constexpr std::array<std::string_view, 2> kNames = {"actor_kind", "actor_name"};
  const auto fields = TRY(read_record(text, kNames, false));
  Actor actor;
  actor.actor_kind = TRY(word(fields, "actor_kind", kActorKindWords));
  actor.actor_name = TRY(fields.optional_text("actor_name"));
  return actor;
}

Result<Timing> read_timing(std::string_view text) {
  static constexpr std::array<std::string_view, 1> kNames = {"due_quote"};
  const auto fields = TRY(read_record(text, kNames, false));
  return Timing{TRY(fields.optional_text("due_quote"))};
}

Result<Time> read_time(std::string_view text) {
  static constexpr std::array<std::string_view, 2> kNames = {"start_token", "end_token"};
  const auto fields = TRY(read_record(text, kNames, false));
  // The two positions are read independently and their order is not compared here: [3,5] gives
  // start 3 and end 5.
  Time time;
  time.start_token = TRY(fields.optional_unsigned("start_token"));
  time.end_token = TRY(fields.optional_unsigned("end_token"));
  return time;
}

Result<FieldAudit> read_field_audit(std::string_view text) {
  static constexpr std::array<std::string_view, 2> kNames = {"performer_relation", "timing_relation"};
  const auto fields = TRY(read_record(text, kNames, false));
  FieldAudit audit;
  audit.performer_relation = TRY(word(fields, "performer_relation", kRelationWords));
  audit.timing_relation = TRY(word(fields, "timing_relation", kRelationWords));
  return audit;
}

Result<Change> read_change(std::string_view text) {
  // This order is also the array form's order, and an array needs all eight values, nulls
  // included. Status is read as free text here, not checked against a closed set of words.
  static constexpr std::array<std::string_view, 8> kNames = {"id",  "title",  "text",       "owner",
                                                             "due", "status", "source_key", "quote"};
  const auto fields = TRY(read_record(text, kNames, false));
  Change change;
  change.id = TRY(fields.optional_text("id"));
  change.title = TRY(fields.optional_text("title"));
  change.text = TRY(fields.optional_text("text"));
  change.owner = TRY(fields.optional_text("owner"));
  change.due = TRY(fields.optional_text("due"));
  change.status = TRY(fields.optional_text("status"));
  change.source_key = TRY(fields.optional_text("source_key"));
  change.quote = TRY(fields.optional_text("quote"));
  return change;
}

Result<Proposals> read_proposals(std::string_view text) {
  static constexpr std::array<std::string_view, 2> kNames = {"changes", "has_more"};
  static constexpr std::array<std::string_view, 3> kTask = {"title", "text", "source_key"};
  const auto fields = TRY(read_record(text, kNames, false));
  Proposals proposals;
  for (const auto& entry : *TRY(fields.array("changes"))) {
    // Task entries are closed and their three members are required strings, so a null title fails
    // the whole reply instead of dropping one task.
    const auto task = TRY(read_record(base::json::to_compact_string(entry), kTask, false));
    ProposedTask proposed;
    proposed.title = TRY(task.text("title"));
    proposed.text = TRY(task.text("text"));
    proposed.source_key = TRY(task.text("source_key"));
    proposals.changes.push_back(std::move(proposed));
  }
  // Read after the list, from the outer record: a reply cut off before has_more does not pass as a
  // complete answer, even if its list could be closed.
  proposals.has_more = TRY(fields.boolean("has_more"));
  return proposals;
}

Result<Plan> read_plan(std::string_view text) {
  static constexpr std::array<std::string_view, 2> kNames = {"changes", "has_more"};
  const auto fields = TRY(read_record(text, kNames, false));
  Plan plan;
  for (const auto& entry : *TRY(fields.array("changes"))) {
    // Sharing read_change gives plan entries the same names, order and null handling as a change
    // read alone.
    plan.changes.push_back(TRY(read_change(base::json::to_compact_string(entry))));
  }
  plan.has_more = TRY(fields.boolean("has_more"));
  return plan;
}

Result<EditContract> read_edit_contract(std::string_view text) {
  static constexpr std::array<std::string_view, 3> kNames = {"fields", "clears", "single_item"};
  const auto fields = TRY(read_record(text, kNames, false));
  EditContract contract;
  // The words in both lists are kept as written; nothing here checks that they name known fields
  // or that clears is contained in fields.
  contract.fields = TRY(fields.texts("fields"));
  contract.clears = TRY(fields.texts("clears"));
  contract.single_item = TRY(fields.boolean("single_item"));
  return contract;
}

Result<bool> read_equivalence(std::string_view text) {
  static constexpr std::array<std::string_view, 1> kNames = {"same_action"};
  // The inner result is returned as it is, so a wrong type reaches the caller as a failure.
  // {"same_action":false} is a successful read holding false; testing the result itself tells
  // whether the read worked, not what was answered.
  return TRY(read_record(text, kNames, false)).boolean("same_action");
}

Result<bool> read_merge_audit(std::string_view text) {
  static constexpr std::array<std::string_view, 1> kNames = {"authorized"};
  return TRY(read_record(text, kNames, false)).boolean("authorized");
}

Result<std::string> read_duplicate(std::string_view text) {
  static constexpr std::array<std::string_view, 1> kNames = {"relation"};
  static constexpr std::array<std::string_view, 2> kValues = {"same_action", "different_action"};
  // The answer stays a string, but choice limits it to the two words in kValues.
  return choice(TRY(read_record(text, kNames, false)), "relation", kValues);
}

Result<std::string> read_support_relation(std::string_view text) {
  static constexpr std::array<std::string_view, 1> kNames = {"relation"};
  static constexpr std::array<std::string_view, 2> kValues = {"supported", "unsupported"};
  return choice(TRY(read_record(text, kNames, false)), "relation", kValues);
}

Result<RequestAudit> read_request_audit(std::string_view text) {
  static constexpr std::array<std::string_view, 2> kNames = {"authorized", "duplicate"};
  const auto fields = TRY(read_record(text, kNames, false));
  RequestAudit audit;
  // Both members are read even when authorized is false, so a refusal without duplicate is still a
  // failed read.
  audit.authorized = TRY(fields.boolean("authorized"));
  audit.duplicate = TRY(fields.boolean("duplicate"));
  return audit;
}

Json closed_object_schema(Json properties) {
  // The names must be collected before properties is moved into the result below. Sorted JSON
  // objects give them in byte order: title and has_more yield ["has_more","title"].
  Json required = Json::array();
  for (const auto& [key, value] : properties.items()) required.push_back(key);
  // Forbidding additional properties asks the model for the same closed form that read_record
  // enforces when extras are not allowed.
  return Json{{"type", "object"},
              {"properties", std::move(properties)},
              {"required", std::move(required)},
              {"additionalProperties", false}};
}

}  // namespace corvalune::meeting_followups
