/*
 * Gives stage replies a typed, comparable form made of plain structs without behaviour. Item
 * structs are declared before the reply structs that hold them in vectors, so a reply is read from
 * the outer struct down to its items. Equality is defaulted member by member: strings must match
 * exactly, and lists must match in order and length. Some answers are ReplyWord fields bound to a
 * word table, while others stay plain strings that the consumer has to interpret. The reading
 * template is declared without its body, so a record used with it must be instantiated where the
 * body is visible.
 */
#pragma once
// The typed records of the stage replies, one per reply schema (reply_schemas.h): a reply is read with
// read_stage_record<Record>(label, text, switches), which reads it with the strict JSON reader, checks it
// against the label's schema and fills the record. Enumerated fields keep the schema's words.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "discover/dialogue_graph/state_contract.h"
#include "discover/words/reply_extraction.h"
#include "discover/words/verification_words.h"
#include "discover/run/switches.h"

namespace corvalune::discover {

// --- Controller ---
struct ControllerChoiceRecord {
  // A choice has its own recordings list, independent of the top-level recordings of the
  // ControllerRecord that holds it; nothing here keeps the two lists in agreement.
  std::vector<std::string> recordings;
  bool operator==(const ControllerChoiceRecord&) const = default;
};
struct ControllerRecord {  // "controller"
  // No member is optional, so the struct cannot show whether a field was absent or empty; both
  // would appear as an empty string.
  std::string action, branch, missing, query, prompt;
  std::vector<std::string> anchors, recordings;
  std::vector<ControllerChoiceRecord> choices;
  bool operator==(const ControllerRecord&) const = default;
};
struct RouteRecord {  // "controller-route"
  // Here the query is a list of separate terms, unlike the single query string of
  // ControllerRecord, so the two are not interchangeable even though anchors and recordings have
  // the same types.
  std::vector<std::string> query_terms, anchors, recordings;
  bool operator==(const RouteRecord&) const = default;
};

// --- Evidence contract ---
struct TimeframeRecord {  // "contract-timeframe", "-retry"
  // Value is text whatever the kind is, so equality compares spelling: "2024-1-5" and "2024-01-05"
  // count as different values until something parses them.
  std::string span, kind, value;
  bool operator==(const TimeframeRecord&) const = default;
};
struct KindAuditRecord {  // "contract-kind-audit"
  std::string question_span, answer_kind;
  bool operator==(const KindAuditRecord&) const = default;
};
struct SubjectBindingRecord {
  std::string id, binding, subject_anchor;
  bool operator==(const SubjectBindingRecord&) const = default;
};
struct SubjectAuditRecord {  // "contract-subject-audit", "-retry"
  // The vector keeps the reply's order and would also keep a repeated id; uniqueness is not a
  // property of this type.
  std::vector<SubjectBindingRecord> branches;
  bool operator==(const SubjectAuditRecord&) const = default;
};
struct SpeakerBindingRecord {
  // The id is text, while run state such as speaker_anchors is keyed by an unsigned integer, so an
  // id must be resolved to a branch index before it can serve as such a key.
  std::string id, binding, speaker_anchor;
  bool operator==(const SpeakerBindingRecord&) const = default;
};
struct SpeakerAuditRecord {  // "contract-speaker-audit", "-retry"
  std::vector<SpeakerBindingRecord> branches;
  bool operator==(const SpeakerAuditRecord&) const = default;
};
// Carries a binding but no anchor, unlike SpeakerBindingRecord, so the anchor text has to come
// from somewhere other than the review reply.
struct SpeakerReviewBranch {
  std::string id, binding;
  bool operator==(const SpeakerReviewBranch&) const = default;
};
struct SpeakerReviewRecord {  // "contract-speaker-review", "-retry"
  std::vector<SpeakerReviewBranch> branches;
  bool operator==(const SpeakerReviewRecord&) const = default;
};
struct BreadthBranch {
  std::string id, scope;
  bool operator==(const BreadthBranch&) const = default;
};
struct StatusBreadthRecord {  // "contract-status-breadth-audit"
  std::vector<BreadthBranch> branches;
  bool operator==(const StatusBreadthRecord&) const = default;
};
struct StatementTimeRecord {  // "contract-statement-time"
  // The word table and the folding mode are template arguments, so this field and time_scope have
  // different types although each holds one word.
  ReplyWord<dialogue_graph::kRequestedTimeWords, WordFold::exact> requested_time;
  std::string time_span;
  ReplyWord<dialogue_graph::kTimeScopeWords, WordFold::exact> time_scope;
  bool operator==(const StatementTimeRecord&) const = default;
};
struct StatementStateRecord {  // "contract-statement-state"
  ReplyWord<dialogue_graph::kRequestedStateWords, WordFold::exact> requested_state;
  std::string state_span;
  bool operator==(const StatementStateRecord&) const = default;
};

// --- Passage qualification ---
struct PassageDecisionRecord {
  std::string id, decision, quote;
  // Under the defaulted comparison an absent reason differs from a present but empty one, so a
  // decision without a reason is not equal to one whose reason is "".
  std::optional<std::string> reason;
  bool operator==(const PassageDecisionRecord&) const = default;
};
struct QualifyPassagesRecord {  // "qualify-passages" and its three twins
  // Kept apart from passages: an id can stand in one list and not in the other, and the struct
  // does not tie them together.
  std::vector<std::string> reviewed;
  std::vector<PassageDecisionRecord> passages;
  std::string reason;
  bool operator==(const QualifyPassagesRecord&) const = default;
};

// --- Answer writing ---
struct MapRecordingRecord {
  std::string id;
  std::vector<std::string> turns;
  bool operator==(const MapRecordingRecord&) const = default;
};
struct MapOverviewRecord {  // "qualify-map-overview", "-retry"
  std::vector<MapRecordingRecord> recordings;
  bool operator==(const MapOverviewRecord&) const = default;
};
struct ThreadRecord {
  std::string name;
  std::vector<std::string> findings;
  bool operator==(const ThreadRecord&) const = default;
};
struct ReduceThreadsRecord {  // "reduce-threads"
  std::vector<ThreadRecord> threads;
  bool operator==(const ReduceThreadsRecord&) const = default;
};
struct AtomRecord {
  std::string id, claim;
  bool operator==(const AtomRecord&) const = default;
};
// The middle level of a nested reply: an answer line split into two claims is one of these with
// two AtomRecords, each having its own id beneath the line's id.
struct AtomizedLineRecord {
  std::string id;
  std::vector<AtomRecord> atoms;
  bool operator==(const AtomizedLineRecord&) const = default;
};
struct AtomizeRecord {  // "answer-atomize"
  std::vector<AtomizedLineRecord> lines;
  bool operator==(const AtomizeRecord&) const = default;
};
// Does not repeat the claim text, so a verdict has to be joined to its AtomRecord through the ids
// of the line and the atom.
struct AtomVerdictRecord {
  std::string id;
  ReplyWord<kAtomVerdictWords, WordFold::upper> verdict;
  std::string reason;
  bool operator==(const AtomVerdictRecord&) const = default;
};
struct VerifiedLineRecord {
  std::string id;
  // Judges the line as a whole and is separate from the verdicts on its atoms; reading one does
  // not give the other.
  ReplyWord<kDecompositionWords, WordFold::upper> decomposition;
  std::vector<AtomVerdictRecord> atoms;
  bool operator==(const VerifiedLineRecord&) const = default;
};
struct AtomVerifyRecord {  // "answer-atom-verify"
  std::vector<VerifiedLineRecord> lines;
  bool operator==(const AtomVerifyRecord&) const = default;
};

// --- Verification ---
struct ReconcileStateRecord {  // "reconcile-state"
  std::string intent, decision;
  std::vector<std::string> evidence;
  std::string reason, intent_quote;
  std::optional<std::string> supersession_quote;  // only while per-recording values are on
  bool operator==(const ReconcileStateRecord&) const = default;
};
struct RevisionPairRecord {  // "verify-revision-pair"
  // The old wording, the new wording and the revision itself are three separate quotes, so each
  // can be checked against its source on its own.
  std::string decision, old_quote, new_quote, revision_quote;
  bool operator==(const RevisionPairRecord&) const = default;
};
// The nine members share one type, so in a positional initialiser two swapped values still
// compile; keep the declaration order stable or name the members when filling it.
struct EvidenceClaimRecord {  // "verify-evidence-claim", "-review"
  std::string quote, evidence_claim, identity_evidence, subject, predicate, object_or_value, timeframe,
      modality, precision;
  bool operator==(const EvidenceClaimRecord&) const = default;
};
struct IdentityDecisionRecord {  // "verify-subject-identity", "verify-contextual-referent" and retries
  std::string decision, reason;
  bool operator==(const IdentityDecisionRecord&) const = default;
};
// Has just the first two members of EvidenceClaimRecord; the other seven cannot be derived from
// it.
struct EvidenceClaimMinimalRecord {  // "verify-evidence-claim-minimal"
  std::string quote, evidence_claim;
  bool operator==(const EvidenceClaimMinimalRecord&) const = default;
};
struct ContextClaimRecord {  // "verify-evidence-context-claim", "-review"
  std::string quote, antecedent_quote, relation, contextual_claim;
  bool operator==(const ContextClaimRecord&) const = default;
};
// Holds the alignment words as text, whereas is_coherent and confirms_kind in the matching code
// compare enumerators such as Counterfactual and ValueRole. The words must therefore be converted
// before those rules can apply.
struct ClaimAlignmentRecord {  // "verify-claim-alignment", "-review", "verify-context-claim-alignment"
  std::string decision, relationship, counterfactual, subject_alignment, predicate_alignment, value_role,
      temporal_fit, reason;
  bool operator==(const ClaimAlignmentRecord&) const = default;
};
struct ScalarSpanRecord {  // "select-scalar-source-span"
  // The initialisers keep a default-constructed record from holding indeterminate integers. They
  // also make it equal to a reply that gives 0 and 0. The type is signed, so a negative number is
  // representable and the range has to be checked before indexing.
  std::int64_t first_word = 0, last_word = 0;
  bool operator==(const ScalarSpanRecord&) const = default;
};
struct ScalarRoleRecord {  // "verify-scalar-fixed-value-role"
  std::string meaning, reason, verdict;
  bool operator==(const ScalarRoleRecord&) const = default;
};
// Two stages share this one-field shape, so the type alone does not say which of them produced the
// quote.
struct ScalarQuoteRecord {  // "verify-direct-scalar-recovery-select", "prioritize-direct-scalar-candidate"
  std::string quote;
  bool operator==(const ScalarQuoteRecord&) const = default;
};

// --- Dialogue verification ---
struct QuestionWitnessRecord {  // "verify-dialogue-question-witness"
  std::vector<std::string> question_turn_ids, confirmation_turn_ids;
  bool operator==(const QuestionWitnessRecord&) const = default;
};
struct ReplyPropositionItem {
  std::string turn_id, quote, proposition, act;
  bool operator==(const ReplyPropositionItem&) const = default;
};
struct ReplyPropositionRecord {  // "verify-dialogue-reply-proposition"
  std::vector<ReplyPropositionItem> replies;
  bool operator==(const ReplyPropositionRecord&) const = default;
};
// Ties exactly one question turn to one reply turn, with a quote from each, where
// QuestionWitnessRecord holds open lists of turn ids and no quotes.
struct QuestionConfirmationRecord {  // "verify-dialogue-question-confirmation"
  std::string question_turn_id, reply_turn_id, question_quote, reply_quote, relation;
  bool operator==(const QuestionConfirmationRecord&) const = default;
};
struct SourceEventRecord {
  std::string turn_id, candidate_turn_id, state;
  bool operator==(const SourceEventRecord&) const = default;
};
struct SourceEventsRecord {  // "verify-dialogue-source-events"
  std::vector<SourceEventRecord> events;
  bool operator==(const SourceEventsRecord&) const = default;
};
struct QuestionRequestRecord {  // "verify-dialogue-question-request"
  std::string utterance_request_span;
  bool operator==(const QuestionRequestRecord&) const = default;
};
struct WitnessRecord {
  std::string turn_id, quote;
  bool operator==(const WitnessRecord&) const = default;
};
struct ClaimRecord {
  WitnessRecord source;
  // The witness is optional as a whole, so a turn id and its quote come or go together. A claim
  // without a valid time still has its source.
  std::optional<WitnessRecord> valid_time;  // null reads as none
  bool operator==(const ClaimRecord&) const = default;
};
struct TimelineRecord {  // "verify-dialogue-timeline"
  std::vector<ClaimRecord> claims;
  bool operator==(const TimelineRecord&) const = default;
};
// The common shape of a judged point: a verdict, the turns it rests on and a reason. The status
// and correspondence records embed it, so a change here alters those replies too.
struct CheckRecord {
  std::string verdict;
  std::vector<std::string> turn_ids;
  std::string reason;
  bool operator==(const CheckRecord&) const = default;
};
struct DatedStatementRecord {
  std::string turn_id, state, valid_time_quote;
  bool operator==(const DatedStatementRecord&) const = default;
};
struct StatementLinkRecord {
  // The ends of a link are integers, not turn ids, which are text. Zero is the default as well as
  // a possible value, so an unfilled link looks like one from 0 to 0.
  std::int64_t from = 0, to = 0;
  std::string kind, turn_id, quote;
  bool operator==(const StatementLinkRecord&) const = default;
};
struct PeriodRecord {
  CheckRecord check;
  std::string later_effect;
  std::vector<WitnessRecord> witnesses;
  bool operator==(const PeriodRecord&) const = default;
};
struct DatedStatusRecord {  // "verify-dialogue-status"
  CheckRecord status;
  std::vector<DatedStatementRecord> statements;
  std::vector<StatementLinkRecord> links;
  PeriodRecord period;
  bool operator==(const DatedStatusRecord&) const = default;
};
struct FactPartRecord {
  std::string text;
  std::vector<std::string> turn_ids;
  bool operator==(const FactPartRecord&) const = default;
};
struct FactsRecord {  // "verify-dialogue-fact", "-review"
  // Every part has its own turn list, so a value and its unit, for example, may rest on different
  // turns.
  FactPartRecord subject, property, value, unit, status, timeframe;
  bool operator==(const FactsRecord&) const = default;
};
struct CorrespondencePartRecord {
  std::string relation, source_property, requested_property, population;
  std::vector<std::string> turn_ids;
  bool operator==(const CorrespondencePartRecord&) const = default;
};
struct CorrespondenceRecord {  // "verify-dialogue-relation"
  CorrespondencePartRecord correspondence;
  CheckRecord subject, predicate, value;
  bool operator==(const CorrespondenceRecord&) const = default;
};
// Repeats the four members of CorrespondenceRecord next to two strings of its own. There is no
// common base, so a change to the shared part has to be made in both structs.
struct CorrespondenceItemRecord {  // "verify-dialogue-question-relation"
  std::string answer_basis, utterance_request_span;
  CorrespondencePartRecord correspondence;
  CheckRecord subject, predicate, value;
  bool operator==(const CorrespondenceItemRecord&) const = default;
};

// Reads a reply of the stage `label` into `Record` (the record of that label's schema): the errors are
// those of read_stage_reply, which also refuses a cut-off reply where `whole` requires it.
template <class Record>
Result<Record> read_stage_record(std::string_view label, std::string_view reply, const Switches& switches,
                                 WholeReply whole = WholeReply::repaired_allowed);

}  // namespace corvalune::discover
