#pragma once
// The closed vocabularies of the verification, qualification and answer-check replies. Each reply's word
// is read once into its value where the reply is read (ReplyWord keeps the word as written beside it, so
// a record writes back what it read); the stages switch on the values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/text.h"
#include "discover/words/vocabulary.h"

namespace corvalune::discover {

// ---- The claim's relation to a quotation (span review, claim role, claim alignment) ----

enum class Relationship : std::uint8_t { direct, entailed, related, opposite, insufficient, different_actor };
inline constexpr Vocabulary<Relationship, 6> kRelationshipWords{{{
    {Relationship::direct, "direct"},
    {Relationship::entailed, "entailed"},
    {Relationship::related, "related"},
    {Relationship::opposite, "opposite"},
    {Relationship::insufficient, "insufficient"},
    {Relationship::different_actor, "different_actor"},
}}};

enum class Counterfactual : std::uint8_t { possible, impossible };
inline constexpr Vocabulary<Counterfactual, 2> kCounterfactualWords{{{
    {Counterfactual::possible, "possible"},
    {Counterfactual::impossible, "impossible"},
}}};

enum class SubjectAlignment : std::uint8_t { same, different, unstated, not_applicable };
inline constexpr Vocabulary<SubjectAlignment, 4> kSubjectAlignmentWords{{{
    {SubjectAlignment::same, "same"},
    {SubjectAlignment::different, "different"},
    {SubjectAlignment::unstated, "unstated"},
    {SubjectAlignment::not_applicable, "not_applicable"},
}}};

enum class PredicateAlignment : std::uint8_t { same, entailed, different, unstated };
inline constexpr Vocabulary<PredicateAlignment, 4> kPredicateAlignmentWords{{{
    {PredicateAlignment::same, "same"},
    {PredicateAlignment::entailed, "entailed"},
    {PredicateAlignment::different, "different"},
    {PredicateAlignment::unstated, "unstated"},
}}};

enum class ValueRole : std::uint8_t { requested_slot, different_slot, unstated };
inline constexpr Vocabulary<ValueRole, 3> kValueRoleWords{{{
    {ValueRole::requested_slot, "requested_slot"},
    {ValueRole::different_slot, "different_slot"},
    {ValueRole::unstated, "unstated"},
}}};

enum class TemporalFit : std::uint8_t { answer, partial, not_temporal };
inline constexpr Vocabulary<TemporalFit, 3> kTemporalFitWords{{{
    {TemporalFit::answer, "answer"},
    {TemporalFit::partial, "partial"},
    {TemporalFit::not_temporal, "not_temporal"},
}}};

// An evidence claim's precision.
enum class ClaimPrecision : std::uint8_t { exact, approximate, range, unknown };
inline constexpr Vocabulary<ClaimPrecision, 4> kClaimPrecisionWords{{{
    {ClaimPrecision::exact, "exact"},
    {ClaimPrecision::approximate, "approximate"},
    {ClaimPrecision::range, "range"},
    {ClaimPrecision::unknown, "unknown"},
}}};

using RelationshipWord = ReplyWord<kRelationshipWords>;
using CounterfactualWord = ReplyWord<kCounterfactualWords>;
using SubjectAlignmentWord = ReplyWord<kSubjectAlignmentWords>;
using PredicateAlignmentWord = ReplyWord<kPredicateAlignmentWords>;
using ValueRoleWord = ReplyWord<kValueRoleWords>;
using TemporalFitWord = ReplyWord<kTemporalFitWords>;

// direct or entailed
inline bool supports(std::optional<Relationship> relationship) {
  return relationship == Relationship::direct || relationship == Relationship::entailed;
}
// related, opposite, insufficient or different_actor: the quotation does not carry the claim.
inline bool falls_short(std::optional<Relationship> relationship) {
  if (!relationship) return false;
  switch (*relationship) {
    case Relationship::related:
    case Relationship::opposite:
    case Relationship::insufficient:
    case Relationship::different_actor:
      return true;
    case Relationship::direct:
    case Relationship::entailed:
      return false;
  }
  return false;
}

// ---- Identity comparisons ("verify-subject-identity", "verify-contextual-referent", the recording subject) ----

enum class IdentityWord : std::uint8_t { same, different, unknown };
inline constexpr Vocabulary<IdentityWord, 3> kIdentityWords{{{
    {IdentityWord::same, "SAME"},
    {IdentityWord::different, "DIFFERENT"},
    {IdentityWord::unknown, "UNKNOWN"},
}}};
using IdentityDecisionWord = ReplyWord<kIdentityWords, WordFold::upper>;

// The recording-subject audit: the recording is about the anchor, about another subject, or cannot say.
enum class SubjectAuditWord : std::uint8_t { match, different, unknown };
inline constexpr Vocabulary<SubjectAuditWord, 3> kSubjectAuditWords{{{
    {SubjectAuditWord::match, "MATCH"},
    {SubjectAuditWord::different, "DIFFERENT"},
    {SubjectAuditWord::unknown, "UNKNOWN"},
}}};

// ---- The required-kind extraction ("verify", "verify-review") ----

// INVALID is the host's own: the record of an attempt whose reply had no content or no usable span.
enum class ExtractionVerdict : std::uint8_t { match, wrong_kind, empty, invalid };
inline constexpr Vocabulary<ExtractionVerdict, 4> kExtractionVerdictWords{{{
    {ExtractionVerdict::match, "MATCH"},
    {ExtractionVerdict::wrong_kind, "WRONG_KIND"},
    {ExtractionVerdict::empty, "EMPTY"},
    {ExtractionVerdict::invalid, "INVALID"},
}}};
using ExtractionVerdictWord = ReplyWord<kExtractionVerdictWords, WordFold::upper>;

// ---- Selections the host offers ("verify-atomic-span-selection", the recording coverage audit) ----

enum class SelectionWord : std::uint8_t { keep, reject };
inline constexpr Vocabulary<SelectionWord, 2> kSelectionWords{{{
    {SelectionWord::keep, "KEEP"},
    {SelectionWord::reject, "REJECT"},
}}};

enum class CoverageReview : std::uint8_t { keep, drop };
inline constexpr Vocabulary<CoverageReview, 2> kCoverageReviewWords{{{
    {CoverageReview::keep, "KEEP"},
    {CoverageReview::drop, "DROP"},
}}};

// The passage screen's answer per passage.
enum class ScreenWord : std::uint8_t { yes, no };
inline constexpr Vocabulary<ScreenWord, 2> kScreenWords{{{
    {ScreenWord::yes, "YES"},
    {ScreenWord::no, "NO"},
}}};

// ---- State reconciliation ("reconcile-state", "verify-revision-pair") ----

enum class StateIntent : std::uint8_t { current, historical, existential, change, atemporal };
inline constexpr Vocabulary<StateIntent, 5> kStateIntentWords{{{
    {StateIntent::current, "current"},
    {StateIntent::historical, "historical"},
    {StateIntent::existential, "existential"},
    {StateIntent::change, "change"},
    {StateIntent::atemporal, "atemporal"},
}}};

enum class ReconcileWord : std::uint8_t { keep, replace, conflict };
inline constexpr Vocabulary<ReconcileWord, 3> kReconcileWords{{{
    {ReconcileWord::keep, "KEEP"},
    {ReconcileWord::replace, "REPLACE"},
    {ReconcileWord::conflict, "CONFLICT"},
}}};

enum class RevisionWord : std::uint8_t { revised, unchanged, unrelated, unresolved };
inline constexpr Vocabulary<RevisionWord, 4> kRevisionWords{{{
    {RevisionWord::revised, "revised"},
    {RevisionWord::unchanged, "unchanged"},
    {RevisionWord::unrelated, "unrelated"},
    {RevisionWord::unresolved, "unresolved"},
}}};

// ---- The answer checks ("answer-focus", "answer-atom-verify") ----

enum class FocusVerdict : std::uint8_t { answered, refused, evaded };
inline constexpr Vocabulary<FocusVerdict, 3> kFocusVerdictWords{{{
    {FocusVerdict::answered, "ANSWERED"},
    {FocusVerdict::refused, "REFUSED"},
    {FocusVerdict::evaded, "EVADED"},
}}};

enum class Decomposition : std::uint8_t { complete, incomplete };
inline constexpr Vocabulary<Decomposition, 2> kDecompositionWords{{{
    {Decomposition::complete, "COMPLETE"},
    {Decomposition::incomplete, "INCOMPLETE"},
}}};

enum class AtomVerdict : std::uint8_t { support, refute, nei };
inline constexpr Vocabulary<AtomVerdict, 3> kAtomVerdictWords{{{
    {AtomVerdict::support, "SUPPORT"},
    {AtomVerdict::refute, "REFUTE"},
    {AtomVerdict::nei, "NEI"},
}}};

// ---- The language rewrite's review ("answer-language-review") ----

enum class RewriteReview : std::uint8_t { keep, reject };
inline constexpr Vocabulary<RewriteReview, 2> kRewriteReviewWords{{{
    {RewriteReview::keep, "KEEP"},
    {RewriteReview::reject, "REJECT"},
}}};

// Each meaning dimension the review compares.
enum class DimensionWord : std::uint8_t { same, changed };
inline constexpr Vocabulary<DimensionWord, 2> kDimensionWords{{{
    {DimensionWord::same, "same"},
    {DimensionWord::changed, "changed"},
}}};

}  // namespace corvalune::discover
