#pragma once
// The reply records of the dialogue stages and their readers. Each reader takes the JSON text of one
// object (the reply reading has already cut it out of the model's reply) and reads it strictly: a member
// the record does not declare, a missing required member or one of the wrong JSON type makes the reply
// unreadable. Enumerated words are kept as written and the checks that use them compare them, save those
// read into an enum here (one word table each): a word outside its table reads as none, and where a
// stored record writes the reply back, the word as written is kept beside its value.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "discover/words/vocabulary.h"

namespace corvalune::discover::dialogue_graph {

namespace source_status {
// The state of a statement's terms, and of a source event's speech act.
enum class StatementState : std::uint8_t {
  asserted,
  estimated,
  proposed,
  accepted,
  conditional,
  refused,
  disputed,
  corrected,
  cancelled,
  unknown
};
inline constexpr Vocabulary<StatementState, 10> kStatementStateWords{{{
    {StatementState::asserted, "asserted"},
    {StatementState::estimated, "estimated"},
    {StatementState::proposed, "proposed"},
    {StatementState::accepted, "accepted"},
    {StatementState::conditional, "conditional"},
    {StatementState::refused, "refused"},
    {StatementState::disputed, "disputed"},
    {StatementState::corrected, "corrected"},
    {StatementState::cancelled, "cancelled"},
    {StatementState::unknown, "unknown"},
}}};
}  // namespace source_status

// --- Fact description ("verify-dialogue-fact", "-review") ---
struct SelectedField {
  std::string text;
  std::vector<std::string> turn_ids;
  bool operator==(const SelectedField&) const = default;
};
struct AssertionBasis {
  std::string kind;
  std::vector<std::string> turn_ids;
  bool operator==(const AssertionBasis&) const = default;
};
// The six fields are required; `assertion` may be absent or null. A field or the basis may also be a
// two-element array (text or kind, then turn ids).
struct FactSelection {
  std::optional<AssertionBasis> assertion;
  SelectedField subject, property, value, unit, status, timeframe;
  bool operator==(const FactSelection&) const = default;

  static Result<FactSelection> from_json(std::string_view text);
};

// --- Question road ---
struct QuestionWitness {  // "verify-dialogue-question-witness"
  std::vector<std::string> question_turn_ids;
  std::vector<std::string> confirmation_turn_ids;
  bool operator==(const QuestionWitness&) const = default;

  static Result<QuestionWitness> from_json(std::string_view text);
};
// What a reply turn does with the question's proposition.
enum class ReplyAct : std::uint8_t { assertion, affirmation, denial, question, other, unresolved };
inline constexpr Vocabulary<ReplyAct, 6> kReplyActWords{{{
    {ReplyAct::assertion, "assertion"},
    {ReplyAct::affirmation, "affirmation"},
    {ReplyAct::denial, "denial"},
    {ReplyAct::question, "question"},
    {ReplyAct::other, "other"},
    {ReplyAct::unresolved, "unresolved"},
}}};
struct ReplyProposition {
  std::string turn_id, quote, proposition;
  VocabularyWord<kReplyActWords> act;  // kept as written
  bool operator==(const ReplyProposition&) const = default;
};
struct ReplyPropositions {  // "verify-dialogue-reply-proposition"
  std::vector<ReplyProposition> replies;
  bool operator==(const ReplyPropositions&) const = default;

  static Result<ReplyPropositions> from_json(std::string_view text);
};
// How a reply relates to the question it answers.
enum class ConfirmationRelation : std::uint8_t { confirms, contradicts, different, unresolved };
inline constexpr Vocabulary<ConfirmationRelation, 4> kConfirmationRelationWords{{{
    {ConfirmationRelation::confirms, "confirms"},
    {ConfirmationRelation::contradicts, "contradicts"},
    {ConfirmationRelation::different, "different"},
    {ConfirmationRelation::unresolved, "unresolved"},
}}};
struct QuestionConfirmation {  // "verify-dialogue-question-confirmation"
  std::string question_turn_id, reply_turn_id, question_quote, reply_quote;
  VocabularyWord<kConfirmationRelationWords> relation;  // kept as written
  bool operator==(const QuestionConfirmation&) const = default;

  static Result<QuestionConfirmation> from_json(std::string_view text);
};

// --- Source events ("verify-dialogue-source-events") ---
struct Event {
  std::string turn_id, candidate_turn_id;
  VocabularyWord<source_status::kStatementStateWords> state;  // kept as written
  std::string quote;  // optional in the reply, empty when absent
  bool operator==(const Event&) const = default;
};
struct EventSelection {
  std::vector<Event> events;
  bool operator==(const EventSelection&) const = default;

  static Result<EventSelection> from_json(std::string_view text);
};

// --- Fact correspondence ("verify-dialogue-relation", "verify-dialogue-question-relation",
// "verify-dialogue-question-request") ---
// A check's verdict.
enum class CheckVerdict : std::uint8_t { support, refute, unresolved };
inline constexpr Vocabulary<CheckVerdict, 3> kCheckVerdictWords{{{
    {CheckVerdict::support, "support"},
    {CheckVerdict::refute, "refute"},
    {CheckVerdict::unresolved, "unresolved"},
}}};

struct SelectedCheck {
  std::optional<CheckVerdict> verdict;  // none: a word outside the table
  std::string verdict_word;             // as written: the records that keep the reply store it word for word
  std::vector<std::string> turn_ids;
  std::string reason;
  bool operator==(const SelectedCheck&) const = default;

  // A check whose verdict is read from `word` as a reply's is.
  static SelectedCheck of(std::string word, std::vector<std::string> turn_ids, std::string reason);

  static Result<SelectedCheck> from_json(std::string_view text);
  // From a value already read (the status stages copy the check out of a larger reply).
  static Result<SelectedCheck> from_value(const nlohmann::json& value);
};
// How the fact's property corresponds to the requested one.
enum class CorrespondenceRelation : std::uint8_t { direct, equivalent, different, unresolved };
inline constexpr Vocabulary<CorrespondenceRelation, 4> kCorrespondenceRelationWords{{{
    {CorrespondenceRelation::direct, "direct"},
    {CorrespondenceRelation::equivalent, "equivalent"},
    {CorrespondenceRelation::different, "different"},
    {CorrespondenceRelation::unresolved, "unresolved"},
}}};
// What the answer of the question stage rests on.
enum class AnswerBasis : std::uint8_t { establish_fact, report_utterance, unresolved };
inline constexpr Vocabulary<AnswerBasis, 3> kAnswerBasisWords{{{
    {AnswerBasis::establish_fact, "establish_fact"},
    {AnswerBasis::report_utterance, "report_utterance"},
    {AnswerBasis::unresolved, "unresolved"},
}}};

struct QuantityCorrespondence {
  std::optional<CorrespondenceRelation> relation;  // none: a word outside the table
  std::string source_property, requested_property, population;
  std::vector<std::string> turn_ids;
  bool operator==(const QuantityCorrespondence&) const = default;
};
// One record for both relation stages: the reduced stage's reply leaves the basis none and the span empty.
struct RelationSelection {
  std::optional<AnswerBasis> answer_basis;  // none: absent, or a word outside the table
  std::string utterance_request_span;
  SelectedCheck subject, predicate, value;
  std::optional<QuantityCorrespondence> correspondence;  // absent or null: none
  bool operator==(const RelationSelection&) const = default;
};
struct RequestWitness {
  std::string utterance_request_span;
  bool operator==(const RequestWitness&) const = default;
};
Result<RelationSelection> parse_relation_selection(std::string_view text);
Result<RequestWitness> parse_request_witness(std::string_view text);

// --- Claim alignment (the alignment stages of answer verification) ---
// Eight texts, each empty when its key is absent; other keys are skipped whatever their value, a key
// given twice or text after the object fails.
struct ClaimAlignmentReply {
  std::string subject_alignment, predicate_alignment, value_role, temporal_fit, counterfactual, relationship,
      decision, reason;
  bool operator==(const ClaimAlignmentReply&) const = default;

  static Result<ClaimAlignmentReply> deserialize(std::string_view text);
};

}  // namespace corvalune::discover::dialogue_graph
