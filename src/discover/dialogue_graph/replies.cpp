/*
 * Turns the JSON text of a model reply into the typed records of the dialogue stages, or into a
 * failure. Most readers take the same path: parse the text, open the value as a named record with
 * its list of members, then copy the members out one at a time, with TRY ending the read at the
 * first failure. Nested records go through the helpers at the top, which open them under their own
 * names. Only the form is judged here: whether a turn id exists or a quote is literal is not
 * looked at. No state is kept between calls.
 */
#include "discover/dialogue_graph/replies.h"

#include <array>

#include "base/json.h"
#include "base/json_record.h"

namespace corvalune::discover::dialogue_graph {
namespace {

using Json = nlohmann::json;
using Reader = base::json::Record;

// A record given as a two-element array in field order becomes the object it stands for.
Result<Json> pair_record(const Json& value, std::string_view record, std::string_view first) {
  // Anything but an array passes through unchanged, be it an object, a string or a number, and
  // Reader::open in the caller then judges it. With first as "text", ["12 kg", ["T3"]] becomes
  // {"text": "12 kg", "turn_ids": ["T3"]}; the types of the two values are checked only when the
  // caller reads the members.
  if (!value.is_array()) return value;
  if (value.size() != 2) return Reader::fail(record, "invalid length: expected 2 values");
  return Json{{std::string(first), value[0]}, {"turn_ids", value[1]}};
}

Result<SelectedField> read_selected_field(const Json& value) {
  const Json object = TRY(pair_record(value, "SelectedField", "text"));
  auto record = TRY(Reader::open(object, "SelectedField", {"text", "turn_ids"}));
  SelectedField record_read;
  record_read.text = TRY(record.text("text"));
  record_read.turn_ids = TRY(record.texts("turn_ids"));
  return record_read;
}

// Standalone checks and the three inside a relation selection both come through here, so they keep
// the same rules. An unknown verdict word does not fail the read: "maybe" gives a check with no
// verdict and "maybe" in verdict_word, whereas a missing verdict is a failure.
Result<SelectedCheck> read_check(const Json& value) {
  auto record = TRY(Reader::open(value, "SelectedCheck", {"verdict", "turn_ids", "reason"}));
  auto word = TRY(record.text("verdict"));
  auto turn_ids = TRY(record.texts("turn_ids"));
  auto reason = TRY(record.text("reason"));
  return SelectedCheck::of(std::move(word), std::move(turn_ids), std::move(reason));
}

Result<QuantityCorrespondence> read_correspondence(const Json& value) {
  auto record =
      TRY(Reader::open(value, "QuantityCorrespondence",
                       {"relation", "source_property", "requested_property", "population", "turn_ids"}));
  QuantityCorrespondence record_read;
  // A relation outside the table, such as "similar", leaves this member none while the
  // correspondence itself is still present, which differs from a selection that has no
  // correspondence. The written word is not kept.
  record_read.relation = kCorrespondenceRelationWords.parse(TRY(record.text("relation")));
  record_read.source_property = TRY(record.text("source_property"));
  record_read.requested_property = TRY(record.text("requested_property"));
  record_read.population = TRY(record.text("population"));
  record_read.turn_ids = TRY(record.texts("turn_ids"));
  return record_read;
}

}  // namespace

Result<FactSelection> FactSelection::from_json(std::string_view text) {
  const Json value = TRY(base::json::parse(text));
  auto record = TRY(Reader::open(
      value, "FactSelection", {"assertion", "subject", "property", "value", "unit", "status", "timeframe"}));
  FactSelection selection;
  // A missing or null basis leaves assertion none. Once a basis is given it must read completely:
  // a malformed one fails the whole selection instead of being dropped.
  if (const Json* basis = record.present("assertion")) {
    const Json object = TRY(pair_record(*basis, "AssertionBasis", "kind"));
    auto reader = TRY(Reader::open(object, "AssertionBasis", {"kind", "turn_ids"}));
    AssertionBasis record_read;
    record_read.kind = TRY(reader.text("kind"));
    record_read.turn_ids = TRY(reader.texts("turn_ids"));
    selection.assertion = std::move(record_read);
  }
  // The inner TRY fails when the member is missing, the outer one when its content does not read.
  // The fields are read in this order, so with several bad ones the failure names the first.
  selection.subject = TRY(read_selected_field(*TRY(record.required("subject"))));
  selection.property = TRY(read_selected_field(*TRY(record.required("property"))));
  selection.value = TRY(read_selected_field(*TRY(record.required("value"))));
  selection.unit = TRY(read_selected_field(*TRY(record.required("unit"))));
  selection.status = TRY(read_selected_field(*TRY(record.required("status"))));
  selection.timeframe = TRY(read_selected_field(*TRY(record.required("timeframe"))));
  return selection;
}

Result<QuestionWitness> QuestionWitness::from_json(std::string_view text) {
  const Json value = TRY(base::json::parse(text));
  auto record = TRY(Reader::open(value, "QuestionWitness", {"question_turn_ids", "confirmation_turn_ids"}));
  QuestionWitness record_read;
  record_read.question_turn_ids = TRY(record.texts("question_turn_ids"));
  record_read.confirmation_turn_ids = TRY(record.texts("confirmation_turn_ids"));
  return record_read;
}

Result<ReplyPropositions> ReplyPropositions::from_json(std::string_view text) {
  const Json value = TRY(base::json::parse(text));
  auto record = TRY(Reader::open(value, "ReplyPropositions", {"replies"}));
  ReplyPropositions out;
  // Replies keep the order of the array and repeated turn ids stay as separate entries. An empty
  // array reads as a success with no replies, and one unreadable item fails the whole list.
  for (const auto& item : *TRY(record.array("replies"))) {
    auto reply = TRY(Reader::open(item, "ReplyProposition", {"turn_id", "quote", "proposition", "act"}));
    ReplyProposition record_read;
    record_read.turn_id = TRY(reply.text("turn_id"));
    record_read.quote = TRY(reply.text("quote"));
    record_read.proposition = TRY(reply.text("proposition"));
    record_read.act = TRY(reply.text("act"));
    out.replies.push_back(std::move(record_read));
  }
  return out;
}

Result<QuestionConfirmation> QuestionConfirmation::from_json(std::string_view text) {
  const Json value = TRY(base::json::parse(text));
  auto record =
      TRY(Reader::open(value, "QuestionConfirmation",
                       {"question_turn_id", "reply_turn_id", "question_quote", "reply_quote", "relation"}));
  QuestionConfirmation record_read;
  record_read.question_turn_id = TRY(record.text("question_turn_id"));
  record_read.reply_turn_id = TRY(record.text("reply_turn_id"));
  record_read.question_quote = TRY(record.text("question_quote"));
  record_read.reply_quote = TRY(record.text("reply_quote"));
  record_read.relation = TRY(record.text("relation"));
  return record_read;
}

Result<EventSelection> EventSelection::from_json(std::string_view text) {
  const Json value = TRY(base::json::parse(text));
  auto record = TRY(Reader::open(value, "Selection", {"events"}));
  EventSelection out;
  for (const auto& item : *TRY(record.array("events"))) {
    auto event = TRY(Reader::open(item, "Event", {"turn_id", "candidate_turn_id", "state", "quote"}));
    Event record_read;
    record_read.turn_id = TRY(event.text("turn_id"));
    record_read.candidate_turn_id = TRY(event.text("candidate_turn_id"));
    record_read.state = TRY(event.text("state"));
    // The only member of an event that may be missing. source_events_schema declares no quote, so
    // a reply that keeps to that schema ends up with an empty one.
    record_read.quote = TRY(event.text_or_empty("quote"));
    out.events.push_back(std::move(record_read));
  }
  return out;
}

SelectedCheck SelectedCheck::of(std::string word, std::vector<std::string> turn_ids, std::string reason) {
  // The verdict must be looked up before word is moved into verdict_word on the next line;
  // afterwards the string no longer reliably holds its text.
  const auto verdict = kCheckVerdictWords.parse(word);
  return SelectedCheck{verdict, std::move(word), std::move(turn_ids), std::move(reason)};
}

Result<SelectedCheck> SelectedCheck::from_json(std::string_view text) {
  return read_check(TRY(base::json::parse(text)));
}

Result<SelectedCheck> SelectedCheck::from_value(const nlohmann::json& value) {
  return read_check(value);
}

Result<RelationSelection> parse_relation_selection(std::string_view text) {
  const Json value = TRY(base::json::parse(text));
  auto record = TRY(Reader::open(
      value, "RelationSelection",
      {"answer_basis", "utterance_request_span", "subject", "predicate", "value", "correspondence"}));
  RelationSelection out;
  // An absent basis becomes an empty word, which is not in the table and so reads as none. This
  // lets the reduced stage's reply, which carries neither the basis nor the span, pass through the
  // same reader.
  out.answer_basis = kAnswerBasisWords.parse(TRY(record.text_or_empty("answer_basis")));
  out.utterance_request_span = TRY(record.text_or_empty("utterance_request_span"));
  out.subject = TRY(read_check(*TRY(record.required("subject"))));
  out.predicate = TRY(read_check(*TRY(record.required("predicate"))));
  out.value = TRY(read_check(*TRY(record.required("value"))));
  if (const Json* correspondence = record.present("correspondence"))
    out.correspondence = TRY(read_correspondence(*correspondence));
  return out;
}

Result<RequestWitness> parse_request_witness(std::string_view text) {
  const Json value = TRY(base::json::parse(text));
  auto record = TRY(Reader::open(value, "RequestWitness", {"utterance_request_span"}));
  RequestWitness record_read;
  record_read.utterance_request_span = TRY(record.text("utterance_request_span"));
  return record_read;
}

Result<ClaimAlignmentReply> ClaimAlignmentReply::deserialize(std::string_view text) {
  const Json value = TRY(base::json::parse(text));
  // Reader::open is not used because it would reject undeclared members, which this reply may
  // carry. The type test is therefore made by hand: find on an array or a string just returns end,
  // so without it a reply of [] would pass as eight empty texts.
  if (!value.is_object()) return Reader::fail("ClaimAlignmentReply", "invalid type: expected an object");
  ClaimAlignmentReply out;
  // Each row ties a key to the member of out that it fills. A new text needs its own row and a
  // larger array size; more rows than the size do not compile.
  const std::array<std::pair<std::string_view, std::string*>, 8> fields{{
      {"subject_alignment", &out.subject_alignment},
      {"predicate_alignment", &out.predicate_alignment},
      {"value_role", &out.value_role},
      {"temporal_fit", &out.temporal_fit},
      {"counterfactual", &out.counterfactual},
      {"relationship", &out.relationship},
      {"decision", &out.decision},
      {"reason", &out.reason},
  }};
  for (const auto& [name, target] : fields) {
    auto found = value.find(name);
    if (found == value.end()) continue;
    // A key that is present must hold a string. {} gives eight empty texts, but {"decision": null}
    // fails, since null is not treated as absent.
    if (!found->is_string())
      return Reader::fail("ClaimAlignmentReply",
                          "invalid type at `" + std::string(name) + "`: expected a string");
    *target = found->get<std::string>();
  }
  return out;
}

}  // namespace corvalune::discover::dialogue_graph
