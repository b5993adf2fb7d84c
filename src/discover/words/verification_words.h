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

// How a reply's word is folded before it is looked up in its table.
enum class WordFold : std::uint8_t {
  exact,  // as written
  lower,  // trimmed (Unicode white space), ASCII-lower-cased
  upper,  // trimmed (Unicode white space), ASCII-upper-cased
  // The first white-space separated word, ASCII punctuation taken off its ends, ASCII-upper-cased
  // ("**keep** because" reads as KEEP).
  first_word,
};

// The first word of `text` as WordFold::first_word takes it.
inline std::string first_reply_word_upper(std::string_view text) {
  const std::u32string scalars = base::decode_utf8(base::trim(text));
  std::size_t end = 0;
  while (end < scalars.size() && !base::is_white_space(scalars[end])) ++end;
  std::string word = base::encode_utf8(std::u32string_view(scalars).substr(0, end));
  const auto punctuation = [](char c) { return c >= 0x21 && c <= 0x7E && !base::is_ascii_alnum(c); };
  std::size_t first = 0, last = word.size();
  while (first < last && punctuation(word[first])) ++first;
  while (last > first && punctuation(word[last - 1])) --last;
  std::string upper = word.substr(first, last - first);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return upper;
}

template <const auto& Table, WordFold Fold>
std::optional<typename std::remove_cvref_t<decltype(Table)>::value_type> parse_word(std::string_view text) {
  if constexpr (Fold == WordFold::exact) {
    return Table.parse(text);
  } else if constexpr (Fold == WordFold::first_word) {
    const std::string word = first_reply_word_upper(text);
    if (word.empty()) return std::nullopt;
    return Table.parse(word);
  } else {
    std::string folded(base::trim(text));
    for (char& c : folded) {
      if constexpr (Fold == WordFold::lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      } else {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
    }
    if (folded.empty()) return std::nullopt;
    return Table.parse(folded);
  }
}

// A reply's word of a closed vocabulary: the text as the reply wrote it, kept so that a record writes
// back what it read (a word outside the table and its letter case included), and its value, read once
// (after folding) whenever the text is set. A word outside the table has no value and equals no value.
template <const auto& Table, WordFold Fold = WordFold::lower>
class ReplyWord {
 public:
  using Value = typename std::remove_cvref_t<decltype(Table)>::value_type;

  ReplyWord() = default;
  ReplyWord(std::string text) : text_(std::move(text)), value_(parse_word<Table, Fold>(text_)) {}
  ReplyWord(std::string_view text) : ReplyWord(std::string(text)) {}
  ReplyWord(const char* text) : ReplyWord(std::string(text)) {}
  ReplyWord(Value value) : text_(Table.word(value)), value_(value) {}

  const std::string& text() const { return text_; }
  std::optional<Value> value() const { return value_; }
  // The text as written, for the readers that show or copy it.
  operator std::string_view() const { return text_; }

  bool operator==(Value value) const { return value_ == value; }
  bool operator==(const ReplyWord&) const = default;
  // A word is told apart by its value, never by its text.
  bool operator==(const char*) const = delete;

  template <class Json>
  friend void to_json(Json& json, const ReplyWord& word) {
    json = word.text_;
  }
  template <class Json>
  friend void from_json(const Json& json, ReplyWord& word) {
    word = ReplyWord(json.template get<std::string>());
  }

 private:
  std::string text_;
  std::optional<Value> value_;
};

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
