/*
 * Converts branch evidence between enum values or records and the JSON text they are stored as.
 * Each enum has one table of words: writing indexes it by the enum's number, reading searches it
 * and casts the position back. Relation lists pass through the shared JSON parser and then an
 * element reader that stops at the first bad member, and that error becomes the result for the
 * whole list. No state is kept between calls.
 */
#include "discover/run/branch_evidence.h"

#include <array>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"

namespace corvalune::discover {
namespace {

using Json = nlohmann::json;

// Position in these four tables is the enumerator's numeric value, so each must keep the order of
// its enum in the header. BranchStatus::partial is 2 and kStatusWords[2] is "partial"; swapping
// two entries would still compile but change what stored words mean.
constexpr std::array<std::string_view, 5> kStatusWords{"pending", "supported", "partial", "missing",
                                                       "conflicting"};
constexpr std::array<std::string_view, 4> kRelationWords{"support", "refute", "neutral", "unresolved"};
constexpr std::array<std::string_view, 6> kAvailabilityWords{"unsearched", "absent",  "unresolved",
                                                             "unrelated",  "related", "decisive"};
constexpr std::array<std::string_view, 6> kSufficiencyWords{"pending", "undetermined", "insufficient",
                                                            "partial", "sufficient",   "conflicting"};

// The matching position is cast to Enum, so the table must belong to that enum: "refute" sits at 1
// in kRelationWords and becomes ClaimRelation::refute. Nothing is trimmed or folded, so "Refute"
// fails.
template <class Enum, std::size_t N>
Result<Enum> parse_variant(const Json& value, const std::array<std::string_view, N>& words) {
  std::string word;
  if (value.is_string()) {
    word = value.get<std::string>();
  } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    // For {"neutral":null} the key is the word. The size test comes before begin() is
    // dereferenced, which an empty object would not allow.
    word = value.begin().key();
  } else {
    return std::unexpected(std::string("invalid type: expected a variant"));
  }
  for (std::size_t i = 0; i < N; ++i)
    if (words[i] == word) return static_cast<Enum>(i);
  return std::unexpected("unknown variant `" + word + "`");
}

// get<std::string>() throws on a non-string, so the type is tested first and a mismatch becomes an
// error naming the field. JSON null is a mismatch too, not empty text.
Result<std::string> string_member(const Json& value, std::string_view name) {
  if (!value.is_string())
    return std::unexpected("invalid type for `" + std::string(name) + "`: expected a string");
  return value.get<std::string>();
}

// Gives the array form its meaning: value i of an element is the member named at position i, so
// reordering the names would reassign the values of stored arrays.
constexpr std::array<std::string_view, 10> kRelationFields{"evidence",
                                                           "relation",
                                                           "quote",
                                                           "evidence_claim",
                                                           "relationship",
                                                           "counterfactual",
                                                           "subject_alignment",
                                                           "predicate_alignment",
                                                           "value_role",
                                                           "reason"};

// Brings both accepted shapes to one object and then reads by name. A missing evidence gives an
// empty list, and counterfactual, subject_alignment, predicate_alignment and value_role fall back
// to empty text; the other five must be present. The order of the reads decides which error is
// reported when several members are bad.
Result<ClaimEvidenceRelationView> read_relation(const Json& element) {
  // Repeated keys are refused by the reader itself; an array is taken field by field.
  Json fields = element;
  if (element.is_array()) {
    // The length must match before the copy loop, since element[i] on a const array does no bounds
    // check.
    if (element.size() != kRelationFields.size())
      return std::unexpected(std::string("invalid length: expected 10 values"));
    fields = Json::object();
    for (std::size_t i = 0; i < kRelationFields.size(); ++i)
      fields[std::string(kRelationFields[i])] = element[i];
  } else if (!element.is_object()) {
    return std::unexpected(std::string("invalid type: expected a relation record"));
  }
  ClaimEvidenceRelationView view;
  const auto find = [&](std::string_view name) -> const Json* {
    auto it = fields.find(std::string(name));
    return it == fields.end() ? nullptr : &*it;
  };
  const auto required = [&](std::string_view name, std::string& into) -> Result<void> {
    const Json* member = find(name);
    if (!member) return std::unexpected("missing field `" + std::string(name) + "`");
    into = TRY(string_member(*member, name));
    return {};
  };
  // Absent and wrong are different cases: without the member the target stays empty, while a
  // member holding null or a number fails.
  const auto optional = [&](std::string_view name, std::string& into) -> Result<void> {
    if (const Json* member = find(name)) into = TRY(string_member(*member, name));
    return {};
  };
  if (const Json* evidence = find("evidence")) {
    if (!evidence->is_array()) return std::unexpected(std::string("invalid type for `evidence`"));
    for (const auto& key : *evidence) view.evidence.push_back(TRY(string_member(key, "evidence")));
  }
  const Json* relation = find("relation");
  if (!relation) return std::unexpected(std::string("missing field `relation`"));
  view.relation = TRY(parse_claim_relation_json(*relation));
  TRY(required("quote", view.quote));
  TRY(required("evidence_claim", view.evidence_claim));
  // The two readers above fill a std::string, while these five members have word types, so the
  // text goes through locals first.
  std::string relationship, counterfactual, subject_alignment, predicate_alignment, value_role;
  TRY(required("relationship", relationship));
  TRY(optional("counterfactual", counterfactual));
  TRY(optional("subject_alignment", subject_alignment));
  TRY(optional("predicate_alignment", predicate_alignment));
  TRY(optional("value_role", value_role));
  view.relationship = std::move(relationship);
  view.counterfactual = std::move(counterfactual);
  view.subject_alignment = std::move(subject_alignment);
  view.predicate_alignment = std::move(predicate_alignment);
  view.value_role = std::move(value_role);
  TRY(required("reason", view.reason));
  return view;
}

}  // namespace

// A blank subject alignment is no obstacle, so a relation stored without that member can still be
// direct support.
bool ClaimEvidenceRelationView::is_direct_support() const {
  return relation == ClaimRelation::support && supports(relationship.value()) &&
         (base::trim(subject_alignment.text()).empty() || subject_alignment == SubjectAlignment::same ||
          subject_alignment == SubjectAlignment::not_applicable);
}

// This and the three overloads below index without a range check, so the value must be a declared
// enumerator. The returned view refers to a string literal and does not expire.
std::string_view to_text(BranchStatus value) {
  return kStatusWords[static_cast<std::size_t>(value)];
}
std::string_view to_text(ClaimRelation value) {
  return kRelationWords[static_cast<std::size_t>(value)];
}
std::string_view to_text(EvidenceAvailability value) {
  return kAvailabilityWords[static_cast<std::size_t>(value)];
}
std::string_view to_text(EvidenceSufficiency value) {
  return kSufficiencyWords[static_cast<std::size_t>(value)];
}

// " Partial " is trimmed and folded to "partial", found at position 2 and returned as
// BranchStatus::partial. The JSON readers below are stricter and want the exact word.
std::optional<BranchStatus> parse_branch_status(std::string_view text) {
  const auto trimmed = base::trim(text);
  if (trimmed.empty()) return std::nullopt;
  const std::string folded = base::ascii_lower(trimmed);
  for (std::size_t i = 0; i < kStatusWords.size(); ++i)
    if (kStatusWords[i] == folded) return static_cast<BranchStatus>(i);
  return std::nullopt;
}

Result<ClaimRelation> parse_claim_relation_json(const Json& value) {
  return parse_variant<ClaimRelation>(value, kRelationWords);
}
Result<EvidenceAvailability> parse_availability_json(const Json& value) {
  return parse_variant<EvidenceAvailability>(value, kAvailabilityWords);
}
Result<EvidenceSufficiency> parse_sufficiency_json(const Json& value) {
  return parse_variant<EvidenceSufficiency>(value, kSufficiencyWords);
}

// One bad element fails the whole list, so a caller never receives part of it; "[]" succeeds with
// an empty vector.
Result<std::vector<ClaimEvidenceRelationView>> ClaimEvidenceRelationView::parse_list(std::string_view text) {
  auto value = TRY(base::json::parse(text));
  if (!value.is_array()) return std::unexpected(std::string("invalid type: expected a sequence"));
  std::vector<ClaimEvidenceRelationView> views;
  for (const auto& element : value) views.push_back(TRY(read_relation(element)));
  return views;
}

// ordered_json keeps the insertion order, where plain nlohmann::json would sort the keys. Empty
// words are written as "" rather than left out.
std::string ClaimEvidenceRelationView::write_list(const std::vector<ClaimEvidenceRelationView>& views) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& view : views) {
    nlohmann::ordered_json object;
    object["evidence"] = view.evidence;
    object["relation"] = to_text(view.relation);
    object["quote"] = view.quote;
    object["evidence_claim"] = view.evidence_claim;
    object["relationship"] = view.relationship.text();
    object["counterfactual"] = view.counterfactual.text();
    object["subject_alignment"] = view.subject_alignment.text();
    object["predicate_alignment"] = view.predicate_alignment.text();
    object["value_role"] = view.value_role.text();
    object["reason"] = view.reason;
    list.push_back(std::move(object));
  }
  return base::json::to_compact_string(list);
}

Result<EvidenceAssessment> EvidenceAssessment::from_json(std::string_view text) {
  auto value = TRY(base::json::parse(text));
  static constexpr std::array<std::string_view, 2> kNames{"availability", "sufficiency"};
  if (value.is_array() && value.size() != 2)
    return std::unexpected(std::string("invalid length: expected 2 values"));
  auto record = TRY(base::json::record_fields(value, kNames));
  if (!record.is_object()) return std::unexpected(std::string("invalid type: expected an assessment"));
  // Presence is tested first because operator[] on a mutable JSON object inserts null for an
  // absent key, and the error would then speak of a variant instead of the missing field.
  for (const auto name : kNames)
    if (!record.contains(std::string(name)))
      return std::unexpected("missing field `" + std::string(name) + "`");
  EvidenceAssessment assessment;
  assessment.availability = TRY(parse_availability_json(record["availability"]));
  assessment.sufficiency = TRY(parse_sufficiency_json(record["sufficiency"]));
  return assessment;
}

// A default assessment gives {"availability":"unsearched","sufficiency":"pending"}, which
// from_json reads back as an equal value.
std::string EvidenceAssessment::to_json() const {
  nlohmann::ordered_json object;
  object["availability"] = to_text(availability);
  object["sufficiency"] = to_text(sufficiency);
  return base::json::to_compact_string(object);
}

}  // namespace corvalune::discover
