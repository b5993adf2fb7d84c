/*
 * Keeps the shape of the stage replies as rows of data, built once and then only read. A row
 * starts from a builder that sets path and kind, and wrappers such as at_most take that Field by
 * value, set a limit and hand it back, so a row reads from the inside out. stage_records gives the
 * table to reply_schema, which finds the record by its label and turns the rows into a JSON schema
 * in the order they stand here. fragment_labels names the stages whose schema is not made from
 * rows.
 */
#include "discover/run/reply_schema_tables.h"

namespace corvalune::discover::schema_tables {
namespace {

// The identifier patterns share one form: a letter, then a number without a leading zero, so "B1"
// and "B20" fit while "B0", "B07" and "b1" do not. matches_pattern in reply_schemas.cpp recognizes
// just this form and the one of kSearchWord; a pattern written in another way would make it refuse
// every value.
constexpr std::string_view kBranchId = "^B[1-9][0-9]*$";
constexpr std::string_view kEvidenceKey = "^E[1-9][0-9]*$";
constexpr std::string_view kLineId = "^L[1-9][0-9]*$";
constexpr std::string_view kAtomId = "^A[1-9][0-9]*$";
constexpr std::string_view kFindingId = "^F[1-9][0-9]*$";
constexpr std::string_view kRecordingId = "^R[1-9][0-9]*$";
constexpr std::string_view kTurnId = "^T[1-9][0-9]*$";
// At least one character and no white space, so a phrase of two words is refused as a single
// search term.
constexpr std::string_view kSearchWord = "^\\S+$";

using K = Kind;

// Field builders, so each row names only the constraints its field has.
Field text(std::string_view path) {
  // Kind stays at its default, string. With no limit set, an empty string fits, which is how a
  // reply can fill a required text that does not apply.
  return Field{.path = path};
}
// The values are compared exactly, case included: "KEEP" does not match "keep". An empty string is
// refused unless it is listed.
Field one_of(std::string_view path, std::vector<std::string_view> values) {
  return Field{.path = path, .one_of = std::move(values)};
}
Field matching(std::string_view path, std::string_view pattern) {
  return Field{.path = path, .pattern = pattern};
}
// Both bounds are inclusive, so 0 and 256 are themselves allowed for first_word. Nothing here
// relates one field to another, such as first_word to last_word.
Field integer(std::string_view path, std::int64_t minimum, std::int64_t maximum) {
  return Field{.path = path, .kind = K::integer, .minimum = minimum, .maximum = maximum};
}
Field strings(std::string_view path) {
  return Field{.path = path, .kind = K::strings};
}
// The items start as objects without members; later rows whose path begins with this one fill
// them. This row must therefore come before those rows, or it would replace what they had built.
Field records(std::string_view path) {
  return Field{.path = path, .kind = K::records};
}
// Sets no lower limit, so an empty list still fits.
Field at_most(Field field, std::int64_t max) {
  field.max_items = max;
  return field;
}
// Replaces both limits, whatever an inner wrapper had set; at_most and at_least each touch only
// their own.
Field between(Field field, std::int64_t min, std::int64_t max) {
  field.min_items = min;
  field.max_items = max;
  return field;
}
Field at_least(Field field, std::int64_t min) {
  field.min_items = min;
  return field;
}
// On a list the pattern goes to the schema of the items, so it tests each string and says nothing
// about how many there are.
Field each_matching(Field field, std::string_view pattern) {
  field.pattern = pattern;
  return field;
}
// On a list this asks for at least one character in each string, not for at least one string; the
// number of items needs at_least or between. query_terms uses both kinds of limit.
Field non_empty(Field field) {
  field.non_empty = true;
  return field;
}
// Leaves the name out of the required list only. When the field is sent, its value is still
// checked.
Field optional(Field field) {
  field.optional = true;
  return field;
}

// Labels that stand together in one record share the same fields. A slash in a path steps into the
// records of a list: "lines/atoms/id" is the id of each atom of each line, and needs the rows
// "lines" and "lines/atoms" above it. Fields are required unless wrapped in optional, so a
// controller reply that only abstains still has to send branch, query and the lists, empty if need
// be. When adding a label, also look at the length bounds at the top of reply_schema.
std::vector<StageRecord> build_stage_records() {
  return {
      // Controller.
      {{"controller"},
       {one_of("action", {"retrieve", "answer", "clarify", "abstain"}), text("branch"), text("missing"),
        text("query"), text("prompt"), at_most(strings("anchors"), 3), at_most(strings("recordings"), 1),
        at_most(records("choices"), 4), at_most(strings("choices/recordings"), 3)}},
      {{"controller-route"},
       {non_empty(each_matching(between(strings("query_terms"), 1, 3), kSearchWord)),
        at_most(strings("anchors"), 3), at_most(strings("recordings"), 1)}},

      // Evidence contract.
      {{"contract-timeframe", "contract-timeframe-retry"},
       {text("span"), one_of("kind", {"none", "recent", "relative", "month", "date", "range", "since"}),
        text("value")}},
      {{"contract-kind-audit"},
       {text("question_span"),
        one_of("answer_kind", {"person", "date", "duration", "price", "count", "setting", "cause", "effect",
                               "decision", "plan", "status", "confirmation", "other"})}},
      {{"contract-subject-audit", "contract-subject-audit-retry"},
       {records("branches"), matching("branches/id", kBranchId),
        one_of("branches/binding", {"identity", "referent", "none"}), text("branches/subject_anchor")}},
      {{"contract-speaker-audit", "contract-speaker-audit-retry"},
       {records("branches"), matching("branches/id", kBranchId),
        one_of("branches/binding", {"required", "none"}), text("branches/speaker_anchor")}},
      {{"contract-speaker-review", "contract-speaker-review-retry"},
       {records("branches"), matching("branches/id", kBranchId),
        one_of("branches/binding", {"required", "none"})}},
      {{"contract-status-breadth-audit"},
       {records("branches"), matching("branches/id", kBranchId),
        one_of("branches/scope", {"overall", "atomic"})}},

      // Passage qualification: the passage's own reason is the one optional field of every schema.
      {{"qualify-passages", "qualify-passages-retry", "qualify-passages-coverage-recovery",
        "qualify-passages-coverage-recovery-retry"},
       {strings("reviewed"), records("passages"), text("passages/id"),
        one_of("passages/decision", {"KEEP", "DROP"}), text("passages/quote"),
        optional(text("passages/reason")), text("reason")}},

      // Answer writing.
      {{"qualify-map-overview", "qualify-map-overview-retry"},
       {records("recordings"), matching("recordings/id", kRecordingId),
        each_matching(at_most(strings("recordings/turns"), 2), kTurnId)}},
      {{"reduce-threads"},
       {between(records("threads"), 1, 6), non_empty(text("threads/name")),
        each_matching(at_least(strings("threads/findings"), 1), kFindingId)}},
      {{"answer-atomize"},
       {at_most(records("lines"), 6), matching("lines/id", kLineId), between(records("lines/atoms"), 1, 8),
        matching("lines/atoms/id", kAtomId), non_empty(text("lines/atoms/claim"))}},
      {{"answer-atom-verify"},
       {at_most(records("lines"), 6), matching("lines/id", kLineId),
        one_of("lines/decomposition", {"COMPLETE", "INCOMPLETE"}), between(records("lines/atoms"), 1, 8),
        matching("lines/atoms/id", kAtomId), one_of("lines/atoms/verdict", {"SUPPORT", "REFUTE", "NEI"}),
        text("lines/atoms/reason")}},

      // Verification. reconcile-state gains "supersession_quote" while per-recording values are on.
      {{"reconcile-state"},
       {one_of("intent", {"current", "historical", "existential", "change", "atemporal"}),
        one_of("decision", {"KEEP", "REPLACE", "CONFLICT"}), each_matching(strings("evidence"), kEvidenceKey),
        text("reason"), text("intent_quote")}},
      {{"verify-revision-pair"},
       {one_of("decision", {"revised", "unchanged", "unrelated", "unresolved"}), text("old_quote"),
        text("new_quote"), text("revision_quote")}},
      {{"verify-evidence-claim", "verify-evidence-claim-review"},
       {text("quote"), text("evidence_claim"), text("identity_evidence"), text("subject"), text("predicate"),
        text("object_or_value"), text("timeframe"), text("modality"),
        one_of("precision", {"exact", "approximate", "range", "unknown"})}},
      {{"verify-subject-identity", "verify-subject-identity-retry", "verify-contextual-referent",
        "verify-contextual-referent-retry"},
       {one_of("decision", {"SAME", "DIFFERENT", "UNKNOWN"}), text("reason")}},
      {{"verify-evidence-claim-minimal"}, {text("quote"), text("evidence_claim")}},
      {{"verify-evidence-context-claim", "verify-evidence-context-claim-review"},
       {text("quote"), text("antecedent_quote"),
        one_of("relation", {"sentence_only", "question_answer", "explicit_assignment", "cause", "membership",
                            "mechanism", "other_explicit"}),
        text("contextual_claim")}},
      {{"verify-claim-alignment", "verify-claim-alignment-review", "verify-context-claim-alignment"},
       {one_of("decision", {"KEEP", "REJECT"}),
        one_of("relationship",
               {"direct", "entailed", "related", "different_actor", "opposite", "insufficient"}),
        one_of("counterfactual", {"possible", "impossible"}),
        one_of("subject_alignment", {"same", "different", "unstated", "not_applicable"}),
        one_of("predicate_alignment", {"same", "entailed", "different", "unstated"}),
        one_of("value_role", {"requested_slot", "different_slot", "unstated"}),
        one_of("temporal_fit", {"answer", "partial", "not_temporal"}), text("reason")}},
      {{"select-scalar-source-span"}, {integer("first_word", 0, 256), integer("last_word", 0, 256)}},
      {{"verify-scalar-fixed-value-role"},
       {text("meaning"), text("reason"), one_of("verdict", {"support", "refute", "unresolved"})}},
      {{"verify-direct-scalar-recovery-select", "prioritize-direct-scalar-candidate"}, {text("quote")}},

      // Dialogue verification built here (the other dialogue stages take whole fragments).
      {{"verify-dialogue-question-witness"},
       {each_matching(at_most(strings("question_turn_ids"), 4), kTurnId),
        each_matching(at_most(strings("confirmation_turn_ids"), 4), kTurnId)}},
      {{"verify-dialogue-reply-proposition"},
       {at_most(records("replies"), 4), text("replies/turn_id"), text("replies/quote"),
        text("replies/proposition"),
        one_of("replies/act", {"assertion", "affirmation", "denial", "question", "other", "unresolved"})}},
      {{"verify-dialogue-question-confirmation"},
       {text("question_turn_id"), text("reply_turn_id"), text("question_quote"), text("reply_quote"),
        one_of("relation", {"confirms", "contradicts", "different", "unresolved"})}},
  };
}

}  // namespace

const std::vector<StageRecord>& stage_records() {
  // Built on the first call, which C++ makes safe between threads, and handed out by reference
  // from then on. The views in the records point to string literals, so they stay valid as long as
  // the program runs.
  static const std::vector<StageRecord> records = build_stage_records();
  return records;
}

const std::vector<std::string_view>& fragment_labels() {
  // Has to name the same labels as fragment in reply_schemas.cpp. A label added only here would be
  // listed by reply_schema_labels but get no schema; one added only there would get a schema but
  // be absent from the list.
  static const std::vector<std::string_view> labels = {
      "contract-statement-time",         "contract-statement-state", "verify-dialogue-fact",
      "verify-dialogue-fact-review",     "verify-dialogue-relation", "verify-dialogue-question-relation",
      "verify-dialogue-source-events",   "verify-dialogue-timeline", "verify-dialogue-status",
      "verify-dialogue-question-request"};
  return labels;
}

}  // namespace corvalune::discover::schema_tables
