#pragma once
// What a branch stores about its evidence: its status word, the claim relations of its accepted
// quotations (column claim_relations, a JSON array) and its evidence assessment (column
// evidence_assessment, a JSON object), with their readers and writers. The enumeration words written
// here are the ones the run view shows.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "discover/words/verification_words.h"

namespace corvalune::discover {

enum class BranchStatus : std::uint8_t { pending, supported, partial, missing, conflicting };
enum class ClaimRelation : std::uint8_t { support, refute, neutral, unresolved };
enum class EvidenceAvailability : std::uint8_t {
  unsearched,
  absent,
  unresolved,
  unrelated,
  related,
  decisive
};
enum class EvidenceSufficiency : std::uint8_t {
  pending,
  undetermined,
  insufficient,
  partial,
  sufficient,
  conflicting
};

std::string_view to_text(BranchStatus value);
std::string_view to_text(ClaimRelation value);
std::string_view to_text(EvidenceAvailability value);
std::string_view to_text(EvidenceSufficiency value);

// Trimmed, ASCII-lower-cased status word; none for anything else (the empty text included).
std::optional<BranchStatus> parse_branch_status(std::string_view text);

// An enumeration inside a record: its exact word (case matters), or an object whose one key is the word
// and whose value is null. Anything else fails as an unknown variant.
Result<ClaimRelation> parse_claim_relation_json(const nlohmann::json& value);
Result<EvidenceAvailability> parse_availability_json(const nlohmann::json& value);
Result<EvidenceSufficiency> parse_sufficiency_json(const nlohmann::json& value);

// One verified relation between a quotation and the branch's frozen claim.
struct ClaimEvidenceRelationView {
  std::vector<std::string> evidence;
  ClaimRelation relation = ClaimRelation::unresolved;
  std::string quote;
  std::string evidence_claim;
  // The alignment words as stored (trimmed and lower-cased when recorded), each read once into its value.
  RelationshipWord relationship;
  CounterfactualWord counterfactual;
  SubjectAlignmentWord subject_alignment;
  PredicateAlignmentWord predicate_alignment;
  ValueRoleWord value_role;
  std::string reason;
  bool operator==(const ClaimEvidenceRelationView&) const = default;

  // Support whose relationship is direct or entailed and whose subject alignment is empty, same or
  // not_applicable.
  bool is_direct_support() const;

  // A JSON array of relation objects (or of ten-value arrays in field order); unknown members skipped,
  // a repeated member fails, as does anything after the array but white space.
  static Result<std::vector<ClaimEvidenceRelationView>> parse_list(std::string_view text);
  // The compact array as branch saving writes it: ten members in field order.
  static std::string write_list(const std::vector<ClaimEvidenceRelationView>& views);
};

struct EvidenceAssessment {
  EvidenceAvailability availability = EvidenceAvailability::unsearched;
  EvidenceSufficiency sufficiency = EvidenceSufficiency::pending;
  bool operator==(const EvidenceAssessment&) const = default;

  // An object with both members (others skipped, a repeated one fails) or a two-value array.
  static Result<EvidenceAssessment> from_json(std::string_view text);
  // {"availability":"…","sufficiency":"…"}
  std::string to_json() const;
};

}  // namespace corvalune::discover
