/*
 * Reads free-form replies into typed records and reduces span replies to one decision. Each
 * from_reply gives a reader a lambda that fills a record from the JSON found in the text; words
 * from a fixed vocabulary are first read as plain strings and then converted. The verdict
 * functions weigh the stated decision against the relationship, the counterfactual and the quotes.
 * Where these disagree or something needed is missing, the result is unknown, and a second rule
 * for certain answer kinds may still settle it.
 */
#include "discover/run/span_replies.h"

#include <array>
#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "discover/run/answer_text.h"
#include "discover/words/reply_extraction.h"
#include "discover/words/claim_vocabulary.h"
#include "discover/words/reply_fields.h"

namespace corvalune::discover {
namespace {

using reply_fields::Json;
using reply_fields::read_text_fields;
using reply_fields::read_tolerantly;


// A decomposition field: a string as written, an array's trimmed non-empty strings joined by "; ", any
// other value empty.
std::string decomposition_text(const Json* member) {
  // A missing member, a number, an object and null all end as empty text, so an odd field does not
  // fail the record.
  if (!member) return {};
  if (member->is_string()) return member->get<std::string>();
  if (!member->is_array()) return {};
  std::string out;
  // The array ["red", " ", 3, "blue "] gives "red; blue": the blank and the number are passed over
  // before a separator is written, so no stray "; " appears.
  for (const auto& item : *member) {
    if (!item.is_string()) continue;
    const auto piece = base::trim(item.get_ref<const std::string&>());
    if (piece.empty()) continue;
    if (!out.empty()) out += "; ";
    out += piece;
  }
  return out;
}

// The order matters as well as the names: a record may arrive as a bare array, which carries no
// names of its own.
constexpr std::array<std::string_view, 9> kEvidenceClaimFields = {
    "quote",     "evidence_claim", "identity_evidence", "subject",  "predicate",
    "object_or_value", "timeframe", "modality",          "precision"};

}  // namespace

// Text that yields no known word becomes unknown, which resolve_span_verdict passes on as unknown.
SpanDecision parse_span_decision(std::string_view decision) {
  return parse_word<kSpanDecisionWords, WordFold::first_word>(decision).value_or(SpanDecision::unknown);
}

Result<AnswerSpanReply> AnswerSpanReply::from_reply(std::string_view reply) {
  return read_tolerantly<AnswerSpanReply>(reply, [](const Json& value) -> Result<AnswerSpanReply> {
    AnswerSpanReply r;
    // The word-typed fields are read into plain strings first, because read_text_fields writes to
    // string targets; the moves below convert them.
    std::string decision, relationship, counterfactual, subject_alignment, predicate_alignment, value_role;
    TRY(read_text_fields(value, "AnswerSpanReply",
                         {{"decision", &decision},
                          {"span_id", &r.span_id},
                          {"quote", &r.quote},
                          {"quote_claim", &r.quote_claim},
                          {"relationship", &relationship},
                          {"counterfactual", &counterfactual},
                          {"subject_alignment", &subject_alignment},
                          {"predicate_alignment", &predicate_alignment},
                          {"value_role", &value_role},
                          {"quote_kind", &r.quote_kind},
                          {"reason", &r.reason}}));
    r.decision = std::move(decision);
    r.relationship = std::move(relationship);
    r.counterfactual = std::move(counterfactual);
    r.subject_alignment = std::move(subject_alignment);
    r.predicate_alignment = std::move(predicate_alignment);
    r.value_role = std::move(value_role);
    return r;
  });
}

// Gives a record for every reply. One that cannot be read is taken whole as the decision text,
// together with the given quote, so a bare word still leaves a decision. The claim stays empty in
// that case, so verdict() cannot confirm a keep from it.
AnswerSpanReply AnswerSpanReply::from_reply_or_fallback(std::string_view reply, std::string_view quote) {
  auto read = from_reply(reply);
  if (!read) {
    AnswerSpanReply fallback;
    fallback.decision = std::string(reply);
    fallback.quote = std::string(quote);
    return fallback;
  }
  // A keep without a quote means the proposed quote stands, so it is filled in. The other
  // decisions are left alone: a reject has to stay without a quote, since resolve_span_verdict
  // turns a reject that has one into unknown.
  if (base::trim(read->quote).empty() && read->decision == SpanDecision::keep)
    read->quote = std::string(quote);
  return std::move(*read);
}

SpanDecision AnswerSpanReply::verdict() const {
  return resolve_span_verdict(decision, quote, quote_claim, relationship, counterfactual);
}

// Starts from the plain verdict and only ever lifts an unknown, and only for answers of kind
// count. A keep, replace or reject from verdict() is returned unchanged, as is the verdict when
// the kind is absent or not recognised.
SpanDecision AnswerSpanReply::verdict_for_kind(std::optional<std::string_view> answer_kind) const {
  const SpanDecision first = verdict();
  if (first != SpanDecision::unknown || !answer_kind || kAnswerKindWords.parse(*answer_kind) != AnswerKind::count)
    return first;
  // The claim is tested for an approximation when it has text, and the quote only when the claim
  // is blank. An approximate quote beside an exact claim therefore does not count.
  const bool approximate = !base::trim(quote_claim).empty() ? mentions_approximation(quote_claim)
                                                            : mentions_approximation(quote);
  // The relaxed case: keep, a supporting relationship and a counterfactual that is still possible.
  // The plain verdict for that is unknown, but for a count such as "about 40", if recognised as
  // approximate, it becomes keep. A replace is not lifted.
  if (decision == SpanDecision::keep && supports(relationship.value()) &&
      counterfactual == Counterfactual::possible && approximate)
    return SpanDecision::keep;
  return SpanDecision::unknown;
}

// An unreadable reply gives no record at all, unlike AnswerSpanReply::from_reply_or_fallback,
// which builds one from the raw text.
std::optional<ClaimRoleReply> ClaimRoleReply::from_reply(std::string_view reply,
                                                         std::string_view proposed_quote) {
  auto read = read_tolerantly<ClaimRoleReply>(reply, [](const Json& value) -> Result<ClaimRoleReply> {
    ClaimRoleReply r;
    std::string decision, relationship, counterfactual, temporal_fit;
    TRY(read_text_fields(value, "ClaimRoleReply",
                         {{"decision", &decision},
                          {"quote", &r.quote},
                          {"quote_claim", &r.quote_claim},
                          {"relationship", &relationship},
                          {"counterfactual", &counterfactual},
                          {"temporal_fit", &temporal_fit},
                          {"reason", &r.reason}}));
    r.decision = std::move(decision);
    r.relationship = std::move(relationship);
    r.counterfactual = std::move(counterfactual);
    r.temporal_fit = std::move(temporal_fit);
    return r;
  });
  if (!read) return std::nullopt;
  // Only a keep takes over the proposed quote. A replace without a quote stays blank, and so
  // cannot be confirmed by either verdict rule.
  if (read->decision == SpanDecision::keep && base::trim(read->quote).empty())
    read->quote = std::string(proposed_quote);
  return std::move(*read);
}

Result<SubjectIdentityAlignmentReply> SubjectIdentityAlignmentReply::from_reply(std::string_view reply) {
  return read_tolerantly<SubjectIdentityAlignmentReply>(
      reply, [](const Json& value) -> Result<SubjectIdentityAlignmentReply> {
        SubjectIdentityAlignmentReply r;
        std::string decision;
        TRY(read_text_fields(value, "SubjectIdentityAlignmentReply",
                             {{"decision", &decision}, {"reason", &r.reason}}));
        r.decision = std::move(decision);
        return r;
      });
}

Result<EvidenceClaimReply> EvidenceClaimReply::from_reply(std::string_view reply) {
  // Named because it runs in two places: on the value that the tolerant reader finds, and on a
  // whole reply that is an array.
  const auto read_record = [](const Json& given) -> Result<EvidenceClaimReply> {
    // Brings the given value to named fields first, so the reads below work the same for an object
    // and for an array.
    const Json value = TRY(base::json::record_fields(given, kEvidenceClaimFields));
    EvidenceClaimReply r;
    std::string precision;
    TRY(read_text_fields(value, "EvidenceClaimReply",
                         {{"quote", &r.quote},
                          {"evidence_claim", &r.evidence_claim},
                          {"identity_evidence", &r.identity_evidence},
                          {"precision", &precision}}));
    r.precision = std::move(precision);
    // These five fields may come as a string or as a list of parts, so they bypass
    // read_text_fields and go through decomposition_text, which also covers a missing member.
    r.subject = decomposition_text(base::json::find_member(value, "subject"));
    r.predicate = decomposition_text(base::json::find_member(value, "predicate"));
    r.object_or_value = decomposition_text(base::json::find_member(value, "object_or_value"));
    r.timeframe = decomposition_text(base::json::find_member(value, "timeframe"));
    r.modality = decomposition_text(base::json::find_member(value, "modality"));
    return r;
  };
  auto read = read_tolerantly<EvidenceClaimReply>(reply, read_record);
  // The record may also come as the array of its fields, which holds no object to find.
  if (!read && base::trim(reply).starts_with('[')) {
    // The whole trimmed reply has to parse as JSON here; text after the closing bracket makes this
    // second attempt fail.
    if (auto value = base::json::parse(base::trim(reply))) {
      if (auto from_array = read_record(*value)) return from_array;
    }
  }
  // If the array attempt fails too, its error is dropped and the caller gets the one from the
  // first reading.
  return read;
}

// Reads the quote and the claim alone and leaves the other fields as constructed. Its errors carry
// a name of their own, which sets them apart from those of from_reply.
Result<EvidenceClaimReply> EvidenceClaimReply::minimal_from_reply(std::string_view reply) {
  return read_tolerantly<EvidenceClaimReply>(reply, [](const Json& value) -> Result<EvidenceClaimReply> {
    EvidenceClaimReply r;
    TRY(read_text_fields(value, "MinimalEvidenceClaimReply",
                         {{"quote", &r.quote}, {"evidence_claim", &r.evidence_claim}}));
    return r;
  });
}

// The identity evidence wins when it has visible text, and the subject stands in when it is blank.
// The result is trimmed and may be empty if both are.
std::string EvidenceClaimReply::identity_text() const {
  const auto identity = base::trim(identity_evidence);
  return std::string(identity.empty() ? base::trim(subject) : identity);
}

Result<EvidenceContextClaimReply> EvidenceContextClaimReply::from_reply(std::string_view reply) {
  return read_tolerantly<EvidenceContextClaimReply>(
      reply, [](const Json& value) -> Result<EvidenceContextClaimReply> {
        EvidenceContextClaimReply r;
        std::string relation;
        TRY(read_text_fields(value, "EvidenceContextClaimReply",
                             {{"quote", &r.quote},
                              {"antecedent_quote", &r.antecedent_quote},
                              {"relation", &relation},
                              {"contextual_claim", &r.contextual_claim}}));
        // Converted at once, and the text of the word is not kept, so the record cannot show which
        // unknown word was given.
        r.relation = kContextRelationWords.parse_folded(relation);
        return r;
      });
}

Result<ScalarValueSelection> ScalarValueSelection::from_reply(std::string_view reply) {
  return read_tolerantly<ScalarValueSelection>(reply, [](const Json& value) -> Result<ScalarValueSelection> {
    // Checked before the loop, so a reply of another shape gets this message and not one about a
    // missing field.
    if (!value.is_object()) return fail(uncoded, "ScalarValueSelection: invalid type: expected an object");
    ScalarValueSelection r;
    // Both word positions follow one rule, so a table of names and targets keeps their checks and
    // messages alike.
    for (auto [name, target] : {std::pair{"first_word", &r.first_word}, std::pair{"last_word", &r.last_word}}) {
      const Json* member = base::json::find_member(value, name);
      if (!member) return fail(uncoded, std::string("ScalarValueSelection: missing field `") + name + "`");
      // JSON parsing stores only non-negative whole numbers as unsigned, so -1, 2.0 and the string
      // "2" are all turned down here and not converted.
      if (!member->is_number_unsigned())
        return fail(uncoded, std::string("ScalarValueSelection: invalid type at `") + name +
                    "`: expected a non-negative integer");
      *target = member->get<std::uint64_t>();
    }
    TRY(read_text_fields(value, "ScalarValueSelection", {{"value_relation", &r.value_relation}}));
    return r;
  });
}

Result<FixedScalarVerdict> FixedScalarVerdict::from_reply(std::string_view reply) {
  return read_tolerantly<FixedScalarVerdict>(reply, [](const Json& value) -> Result<FixedScalarVerdict> {
    if (!value.is_object()) return fail(uncoded, "FixedScalarVerdict: invalid type: expected an object");
    // Reason and verdict have to be present, while meaning may be left out. The check comes before
    // the read so that the error names the missing field.
    for (const char* name : {"reason", "verdict"}) {
      if (!base::json::find_member(value, name))
        return fail(uncoded, std::string("FixedScalarVerdict: missing field `") + name + "`");
    }
    FixedScalarVerdict r;
    std::string verdict;
    TRY(read_text_fields(value, "FixedScalarVerdict",
                         {{"meaning", &r.meaning}, {"reason", &r.reason}, {"verdict", &verdict}}));
    r.verdict = dialogue_graph::kCheckVerdictWords.parse(verdict);
    return r;
  });
}

Result<VerifyReply> VerifyReply::from_reply(std::string_view reply) {
  return read_tolerantly<VerifyReply>(reply, [](const Json& value) -> Result<VerifyReply> {
    VerifyReply r;
    std::string verdict;
    TRY(read_text_fields(value, "VerifyReply",
                         {{"verdict", &verdict},
                          {"required_kind", &r.required_kind},
                          {"quote_kind", &r.quote_kind},
                          {"quote", &r.quote},
                          {"reason", &r.reason}}));
    r.verdict = std::move(verdict);
    return r;
  });
}

// The verdict word alone is not enough: a reply that says empty but still carries a quote is not
// treated as empty.
bool VerifyReply::is_empty() const {
  return verdict == ExtractionVerdict::empty && base::trim(quote).empty();
}

Result<StateReconciliationReply> StateReconciliationReply::from_reply(std::string_view reply) {
  return read_tolerantly<StateReconciliationReply>(
      reply, [](const Json& value) -> Result<StateReconciliationReply> {
        StateReconciliationReply r;
        std::string intent, decision;
        TRY(read_text_fields(value, "StateReconciliationReply",
                             {{"intent", &intent},
                              {"decision", &decision},
                              {"reason", &r.reason},
                              {"intent_quote", &r.intent_quote},
                              {"supersession_quote", &r.supersession_quote}}));
        r.intent = std::move(intent);
        r.decision = std::move(decision);
        // The evidence list is optional and is not a text field, so it is read apart from the
        // others; when absent, the list stays as constructed.
        if (const Json* evidence = base::json::find_member(value, "evidence"))
          r.evidence = deserialize_string_list(*evidence);
        return r;
      });
}

Result<RevisionPairReply> RevisionPairReply::from_reply(std::string_view reply) {
  return read_tolerantly<RevisionPairReply>(reply, [](const Json& value) -> Result<RevisionPairReply> {
    if (!value.is_object()) return fail(uncoded, "RevisionPairReply: invalid type: expected an object");
    // All four fields must be there, but only their presence is tested: a quote given as an empty
    // string passes this loop.
    for (const char* name : {"decision", "old_quote", "new_quote", "revision_quote"}) {
      if (!base::json::find_member(value, name))
        return fail(uncoded, std::string("RevisionPairReply: missing field `") + name + "`");
    }
    RevisionPairReply r;
    std::string decision;
    TRY(read_text_fields(value, "RevisionPairReply",
                         {{"decision", &decision},
                          {"old_quote", &r.old_quote},
                          {"new_quote", &r.new_quote},
                          {"revision_quote", &r.revision_quote}}));
    r.decision = std::move(decision);
    return r;
  });
}

Result<AtomicSpanSelectionReply> AtomicSpanSelectionReply::from_reply(std::string_view reply) {
  return read_tolerantly<AtomicSpanSelectionReply>(
      reply, [](const Json& value) -> Result<AtomicSpanSelectionReply> {
        AtomicSpanSelectionReply r;
        std::string decision;
        TRY(read_text_fields(value, "AtomicSpanSelectionReply",
                             {{"decision", &decision}, {"span_id", &r.span_id}, {"reason", &r.reason}}));
        r.decision = std::move(decision);
        return r;
      });
}

Result<std::string> parse_direct_scalar_reply(std::string_view reply) {
  return read_tolerantly<std::string>(reply, [](const Json& value) -> Result<std::string> {
    std::string quote;
    TRY(read_text_fields(value, "DirectScalarRecoveryQuoteReply", {{"quote", &quote}}));
    return quote;
  });
}

// Takes a different path from the other readers: the callback gets candidate text rather than a
// parsed value, and ClaimAlignmentReply does its own reading. On success only the record is passed
// on, taken out of the wrapper that read_reply_json returns.
Result<ClaimAlignmentReply> claim_alignment_from_reply(std::string_view reply) {
  auto found = read_reply_json<ClaimAlignmentReply>(
      reply, [](std::string_view candidate) { return ClaimAlignmentReply::deserialize(candidate); },
      ClosingRule::cut_off_only);
  if (!found) return std::unexpected(std::move(found.error()));
  return std::move(found->value);
}

// The strict rule shared by AnswerSpanReply and ClaimRoleReply. The stated decision is not taken
// at its word: a keep or a replace needs a counterfactual of impossible, a supporting
// relationship, a quote and a claim.
SpanDecision resolve_span_verdict(const SpanDecisionWord& decision, std::string_view quote,
                                  std::string_view quote_claim, const RelationshipWord& relationship,
                                  const CounterfactualWord& counterfactual) {
  const SpanDecision word = decision_of(decision);
  const bool quote_filled = !base::trim(quote).empty();
  // A reject that still carries a quote contradicts itself, so it counts as unknown. This is
  // tested first, so a clean reject needs neither a relationship nor a counterfactual.
  if (word == SpanDecision::reject) return quote_filled ? SpanDecision::unknown : SpanDecision::reject;
  if (word == SpanDecision::unknown || !counterfactual.value()) return SpanDecision::unknown;
  switch (*counterfactual.value()) {
    case Counterfactual::possible:
      // A possible counterfactual cannot confirm anything. It gives reject when the relationship
      // falls short, even if the stated decision was keep, and unknown in the other cases.
      return falls_short(relationship.value()) ? SpanDecision::reject : SpanDecision::unknown;
    case Counterfactual::impossible:
      // Returns the stated word itself, so a confirmed replace stays replace. A blank quote or
      // claim is enough to drop it to unknown.
      return supports(relationship.value()) && quote_filled && !base::trim(quote_claim).empty()
                 ? word
                 : SpanDecision::unknown;
  }
  // Both cases above return, so only a counterfactual value outside them gets here.
  return SpanDecision::unknown;
}

// Applies the strict rule first and then, for confirmation and date answers only, a looser one
// that also looks at the temporal fit. An outcome the strict rule has settled, including a reject,
// is final.
SpanDecision answer_span_reply_verdict(const ClaimRoleReply& reply,
                                       std::optional<std::string_view> answer_kind) {
  const SpanDecision first =
      resolve_span_verdict(reply.decision, reply.quote, reply.quote_claim, reply.relationship,
                           reply.counterfactual);
  if (first != SpanDecision::unknown) return first;
  // An absent or unknown kind leaves this empty. An empty optional differs from both kinds in the
  // next test, so the function then returns unknown.
  const auto kind = answer_kind ? kAnswerKindWords.parse(*answer_kind) : std::nullopt;
  if (kind != AnswerKind::confirmation && kind != AnswerKind::date) return SpanDecision::unknown;
  const SpanDecision word = decision_of(reply.decision);
  const bool fits = reply.temporal_fit == TemporalFit::partial || reply.temporal_fit == TemporalFit::answer;
  // A date answer with keep, a supporting relationship, counterfactual possible, temporal fit
  // partial and both texts filled is unknown under the strict rule and keep here. Without either
  // text or the fit it stays unknown. Replace is accepted too, unlike in verdict_for_kind.
  if ((word == SpanDecision::keep || word == SpanDecision::replace) && supports(reply.relationship.value()) &&
      reply.counterfactual == Counterfactual::possible && fits && !base::trim(reply.quote).empty() &&
      !base::trim(reply.quote_claim).empty())
    return word;
  return SpanDecision::unknown;
}

// Has no failure result: an unreadable reply comes back as the fallback record with the proposed
// quote, so the caller has to judge it by its verdict.
AnswerSpanReply read_span_reply(std::string reply, std::string_view proposed_quote) {
  const std::string taken = std::move(reply);
  return AnswerSpanReply::from_reply_or_fallback(taken, proposed_quote);
}

}  // namespace corvalune::discover
