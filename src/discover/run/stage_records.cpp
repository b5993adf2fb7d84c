/*
 * Turns a stage's reply text into a typed record, and records back into JSON. read_stage_record
 * has read_stage_reply read the text for the label and switches, then nlohmann finds the record's
 * from_json by argument-dependent lookup and fills a default-made record from it. The library
 * macro writes the pairs whose keys are all required; the handwritten pairs deal with a member
 * that may be missing or null. Conversions must stand above the code that uses them, so the
 * explicit instantiations come last.
 */
#include "discover/run/stage_records.h"

#include <nlohmann/json.hpp>

#include "discover/run/reply_schemas.h"

namespace corvalune::discover {

// The records with a member that may be absent (or null).
void to_json(nlohmann::json& json, const PassageDecisionRecord& record) {
  // The assignment replaces the whole JSON value, so the optional key can only be added after it.
  // An unset reason leaves the key out instead of writing null; a reason that is set but empty is
  // still written, as "".
  json = {{"id", record.id}, {"decision", record.decision}, {"quote", record.quote}};
  if (record.reason) json["reason"] = *record.reason;
}
// at() throws when the key is missing, which makes these three required; keys not named here are
// ignored.
void from_json(const nlohmann::json& json, PassageDecisionRecord& record) {
  json.at("id").get_to(record.id);
  json.at("decision").get_to(record.decision);
  json.at("quote").get_to(record.quote);
  // Only a missing key leaves the member unset. A key that is present must hold a string, because
  // get<std::string> throws on null or a number.
  if (auto reason = json.find("reason"); reason != json.end()) record.reason = reason->get<std::string>();
}
// Same scheme as the passage decision: five keys are written each time, and supersession_quote
// follows only when it is set.
void to_json(nlohmann::json& json, const ReconcileStateRecord& record) {
  json = {{"intent", record.intent},
          {"decision", record.decision},
          {"evidence", record.evidence},
          {"reason", record.reason},
          {"intent_quote", record.intent_quote}};
  if (record.supersession_quote) json["supersession_quote"] = *record.supersession_quote;
}
// Members are filled one after another, so a throw halfway leaves the record partly filled.
// read_stage_record never hands such a record out, since get returns by value and the exception
// discards it.
void from_json(const nlohmann::json& json, ReconcileStateRecord& record) {
  json.at("intent").get_to(record.intent);
  json.at("decision").get_to(record.decision);
  json.at("evidence").get_to(record.evidence);
  json.at("reason").get_to(record.reason);
  json.at("intent_quote").get_to(record.intent_quote);
  if (auto quote = json.find("supersession_quote"); quote != json.end())
    record.supersession_quote = quote->get<std::string>();
}
// Each macro line generates a to_json and from_json pair that uses the member names as JSON keys,
// so renaming a member changes the key that is read and written. Reading goes through at(): a
// listed member that is absent from the JSON throws and does not fall back to a default. The pairs
// must stay in the records' namespace to be found, and an inner record's pair must come before its
// first use, as WitnessRecord's does before the ClaimRecord functions below.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(ControllerChoiceRecord, recordings)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(ControllerRecord, action, branch, missing, query, prompt, anchors,
                                   recordings, choices)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(RouteRecord, query_terms, anchors, recordings)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(TimeframeRecord, span, kind, value)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(KindAuditRecord, question_span, answer_kind)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(SubjectBindingRecord, id, binding, subject_anchor)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(SubjectAuditRecord, branches)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(SpeakerBindingRecord, id, binding, speaker_anchor)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(SpeakerAuditRecord, branches)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(SpeakerReviewBranch, id, binding)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(SpeakerReviewRecord, branches)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(BreadthBranch, id, scope)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(StatusBreadthRecord, branches)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(StatementTimeRecord, requested_time, time_span, time_scope)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(StatementStateRecord, requested_state, state_span)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(QualifyPassagesRecord, reviewed, passages, reason)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(MapRecordingRecord, id, turns)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(MapOverviewRecord, recordings)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(ThreadRecord, name, findings)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(ReduceThreadsRecord, threads)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(AtomRecord, id, claim)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(AtomizedLineRecord, id, atoms)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(AtomizeRecord, lines)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(AtomVerdictRecord, id, verdict, reason)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(VerifiedLineRecord, id, decomposition, atoms)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(AtomVerifyRecord, lines)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(RevisionPairRecord, decision, old_quote, new_quote, revision_quote)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(EvidenceClaimRecord, quote, evidence_claim, identity_evidence, subject,
                                   predicate, object_or_value, timeframe, modality, precision)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(IdentityDecisionRecord, decision, reason)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(EvidenceClaimMinimalRecord, quote, evidence_claim)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(ContextClaimRecord, quote, antecedent_quote, relation, contextual_claim)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(ClaimAlignmentRecord, decision, relationship, counterfactual,
                                   subject_alignment, predicate_alignment, value_role, temporal_fit, reason)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(ScalarSpanRecord, first_word, last_word)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(ScalarRoleRecord, meaning, reason, verdict)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(ScalarQuoteRecord, quote)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(QuestionWitnessRecord, question_turn_ids, confirmation_turn_ids)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(ReplyPropositionItem, turn_id, quote, proposition, act)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(ReplyPropositionRecord, replies)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(QuestionConfirmationRecord, question_turn_id, reply_turn_id,
                                   question_quote, reply_quote, relation)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(SourceEventRecord, turn_id, candidate_turn_id, state)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(SourceEventsRecord, events)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(QuestionRequestRecord, utterance_request_span)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(WitnessRecord, turn_id, quote)
// A claim's valid time may be null.
void to_json(nlohmann::json& json, const ClaimRecord& record) {
  // Unlike the optional texts above, this key is always written: null first, then overwritten with
  // the witness object when there is one. A claim without a time therefore reads {"source": ...,
  // "valid_time": null}.
  json = {{"source", record.source}, {"valid_time", nullptr}};
  if (record.valid_time) json["valid_time"] = *record.valid_time;
}
// Accepts what to_json writes, null included, and also a claim with no valid_time key; both leave
// the member unset.
void from_json(const nlohmann::json& json, ClaimRecord& record) {
  json.at("source").get_to(record.source);
  // The end() test has to come first, because the iterator may not be dereferenced when the key is
  // missing.
  if (auto time = json.find("valid_time"); time != json.end() && !time->is_null()) {
    // A value that is not null must be a full witness: {"turn_id": ...} without quote throws in
    // WitnessRecord's from_json and fails the whole claim.
    record.valid_time = time->get<WitnessRecord>();
  }
}

// A checked reply has every required member with its type, so these conversions cannot fail on it.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(TimelineRecord, claims)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(CheckRecord, verdict, turn_ids, reason)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(DatedStatementRecord, turn_id, state, valid_time_quote)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(StatementLinkRecord, from, to, kind, turn_id, quote)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(PeriodRecord, check, later_effect, witnesses)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(DatedStatusRecord, status, statements, links, period)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(FactPartRecord, text, turn_ids)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(FactsRecord, subject, property, value, unit, status, timeframe)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(CorrespondencePartRecord, relation, source_property, requested_property,
                                   population, turn_ids)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(CorrespondenceRecord, correspondence, subject, predicate, value)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(CorrespondenceItemRecord, answer_basis, utterance_request_span,
                                   correspondence, subject, predicate, value)

template <class Record>
Result<Record> read_stage_record(std::string_view label, std::string_view reply, const Switches& switches,
                                 WholeReply whole) {
  // An unreadable reply leaves here with read_stage_reply's own error, before any conversion is
  // tried.
  auto value = TRY(read_stage_reply(label, reply, switches, whole));
  try {
    // Needs a default-constructible Record. The catch covers nlohmann's exceptions, such as
    // out_of_range for a missing key and type_error for a wrong type, and turns them into a failed
    // Result. For example, {"quote": "x"} converted to EvidenceClaimMinimalRecord throws at
    // evidence_claim and comes back as a "read stage record: " failure.
    return value.get<Record>();
  } catch (const nlohmann::json::exception& error) {
    // Only a record that does not belong to the label's schema gets here.
    return fail(uncoded, std::string("read stage record: ") + error.what());
  }
}

// The template's body lives in this source file, so other source files can link only against the
// record types instantiated here. A new top-level record needs its conversions above and a line in
// this list; without the line, a call from elsewhere compiles but fails to link.
#define CORVALUNE_STAGE_RECORD(Record)                                                              \
  template Result<Record> read_stage_record<Record>(std::string_view label, std::string_view reply, \
                                                    const Switches& switches, WholeReply whole);
// Only records read as a whole reply are listed. Inner ones such as WitnessRecord need just their
// conversions, as they are reached through the record that holds them.
CORVALUNE_STAGE_RECORD(ControllerRecord)
CORVALUNE_STAGE_RECORD(RouteRecord)
CORVALUNE_STAGE_RECORD(TimeframeRecord)
CORVALUNE_STAGE_RECORD(KindAuditRecord)
CORVALUNE_STAGE_RECORD(SubjectAuditRecord)
CORVALUNE_STAGE_RECORD(SpeakerAuditRecord)
CORVALUNE_STAGE_RECORD(SpeakerReviewRecord)
CORVALUNE_STAGE_RECORD(StatusBreadthRecord)
CORVALUNE_STAGE_RECORD(StatementTimeRecord)
CORVALUNE_STAGE_RECORD(StatementStateRecord)
CORVALUNE_STAGE_RECORD(QualifyPassagesRecord)
CORVALUNE_STAGE_RECORD(MapOverviewRecord)
CORVALUNE_STAGE_RECORD(ReduceThreadsRecord)
CORVALUNE_STAGE_RECORD(AtomizeRecord)
CORVALUNE_STAGE_RECORD(AtomVerifyRecord)
CORVALUNE_STAGE_RECORD(ReconcileStateRecord)
CORVALUNE_STAGE_RECORD(RevisionPairRecord)
CORVALUNE_STAGE_RECORD(EvidenceClaimRecord)
CORVALUNE_STAGE_RECORD(EvidenceClaimMinimalRecord)
CORVALUNE_STAGE_RECORD(IdentityDecisionRecord)
CORVALUNE_STAGE_RECORD(ContextClaimRecord)
CORVALUNE_STAGE_RECORD(ClaimAlignmentRecord)
CORVALUNE_STAGE_RECORD(ScalarSpanRecord)
CORVALUNE_STAGE_RECORD(ScalarRoleRecord)
CORVALUNE_STAGE_RECORD(ScalarQuoteRecord)
CORVALUNE_STAGE_RECORD(QuestionWitnessRecord)
CORVALUNE_STAGE_RECORD(ReplyPropositionRecord)
CORVALUNE_STAGE_RECORD(QuestionConfirmationRecord)
CORVALUNE_STAGE_RECORD(SourceEventsRecord)
CORVALUNE_STAGE_RECORD(QuestionRequestRecord)
CORVALUNE_STAGE_RECORD(TimelineRecord)
CORVALUNE_STAGE_RECORD(DatedStatusRecord)
CORVALUNE_STAGE_RECORD(FactsRecord)
CORVALUNE_STAGE_RECORD(CorrespondenceRecord)
CORVALUNE_STAGE_RECORD(CorrespondenceItemRecord)
#undef CORVALUNE_STAGE_RECORD

}  // namespace corvalune::discover
